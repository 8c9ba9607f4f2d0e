import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

/** A native modal dialog; Escape asks the owner through onClose instead of
 *  closing it, so only the owner decides when it goes. */
export function Sheet(props: { children: ComponentChildren; onClose: () => void; label: string }) {
  const ref = useRef<HTMLDialogElement>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  useEffect(() => {
    const d = ref.current!;
    const cancel = (e: Event) => {
      e.preventDefault();
      onClose.current();
    };
    d.addEventListener("cancel", cancel);
    if (!d.open) d.showModal();
    return () => {
      d.removeEventListener("cancel", cancel);
      if (d.open) d.close();
    };
  }, []);
  return (
    <dialog ref={ref} class="sheet" aria-label={props.label}>
      {props.children}
    </dialog>
  );
}
