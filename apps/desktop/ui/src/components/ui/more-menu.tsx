import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { Ellipsis } from "lucide-preact";
import { useApp } from "../../lib/app-context";

export interface MoreItem {
  icon: ComponentChildren;
  text: string;
  on: () => void;
  bad?: boolean;
}

export function MoreMenu(props: { items: MoreItem[] }) {
  const { t } = useApp();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  // Listening from the moment the menu shows, not a frame later: an Escape
  // or an outside press right after opening closes it too.
  useLayoutEffect(() => {
    if (!open) return;
    const press = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("pointerdown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", press);
      document.removeEventListener("keydown", key);
    };
  }, [open]);
  return (
    <div class="relative" ref={box}>
      <button type="button" class="btn-icon" aria-label={t("more")} title={t("more")} aria-expanded={open} onClick={() => setOpen(!open)}>
        <Ellipsis size={20} />
      </button>
      {open && (
        <div class="menu" role="menu">
          {props.items.map((item) => (
            <button
              type="button"
              role="menuitem"
              class={item.bad ? "text-bad" : ""}
              onClick={() => {
                setOpen(false);
                item.on();
              }}
            >
              {item.icon}
              {item.text}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
