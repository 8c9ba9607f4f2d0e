import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { DragContext } from "../../components/ui/drag-context";
import { useApp } from "../../lib/app-context";

const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");

/** Watches drags over the whole window: the web view's own drag events and the
 *  "korvexa-drag" events the backend client raises for native drags. */
export function DropTarget(props: { children: ComponentChildren }) {
  const { b, run, go } = useApp();
  const [over, setOver] = useState(false);
  const depth = useRef(0);
  const latest = useRef({ b, run, go });
  latest.current = { b, run, go };
  useEffect(() => {
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth.current++;
      setOver(true);
    };
    const dragover = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
    };
    const leave = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      if (--depth.current <= 0) {
        depth.current = 0;
        setOver(false);
      }
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth.current = 0;
      setOver(false);
      latest.current.run(latest.current.b.addDropped(e.dataTransfer));
      latest.current.go("send");
    };
    const native = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      setOver(detail === "over");
      if (detail === "drop") latest.current.go("send");
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragover", dragover);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    window.addEventListener("korvexa-drag", native);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragover", dragover);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
      window.removeEventListener("korvexa-drag", native);
    };
  }, []);
  return (
    <DragContext.Provider value={over}>
      {props.children}
      {over && (
        <div
          aria-hidden="true"
          data-testid="drag-overlay"
          class="pointer-events-none fixed inset-2 z-50 rounded-3xl border-4 border-dashed border-[#f3b93a]"
        />
      )}
    </DragContext.Provider>
  );
}
