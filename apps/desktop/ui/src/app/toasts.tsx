import { useLayoutEffect, useRef } from "preact/hooks";

export interface ToastItem {
  id: number;
  level: string;
  text: string;
}

const dot = (level: string) => (level === "error" ? "#ff6b81" : level === "success" ? "#4fd69a" : "#f3b93a");

/** The toasts, above everything: an open modal dialog sits in the top layer,
 *  so the region is a popover raised to the top whenever its list changes. */
export function ToastRegion(props: { toasts: ToastItem[] }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof el.showPopover !== "function") return;
    if (el.matches(":popover-open")) el.hidePopover();
    el.showPopover();
  }, [props.toasts]);
  return (
    <div
      ref={ref}
      popover="manual"
      role="status"
      aria-live="polite"
      class="pointer-events-none fixed inset-x-4 top-auto bottom-24 z-[60] mx-auto flex h-auto w-auto max-w-md flex-col gap-2 overflow-visible border-0 bg-transparent p-0 text-inherit lg:bottom-6"
    >
      {props.toasts.map((toast) => (
        <div
          key={toast.id}
          data-toast={toast.level}
          class="flex items-center gap-3 rounded-2xl bg-[#0a1440] px-4 py-3 text-sm font-semibold text-white shadow-2xl ring-1 ring-white/20"
        >
          <span class="size-2.5 flex-none rounded-full" style={{ background: dot(toast.level) }} />
          {toast.text}
        </div>
      ))}
    </div>
  );
}
