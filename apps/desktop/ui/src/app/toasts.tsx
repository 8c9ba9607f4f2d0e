export interface ToastItem {
  id: number;
  level: string;
  text: string;
}

const dot = (level: string) => (level === "error" ? "#ff6b81" : level === "success" ? "#4fd69a" : "#f3b93a");

export function ToastRegion(props: { toasts: ToastItem[] }) {
  return (
    <div
      role="status"
      aria-live="polite"
      class="pointer-events-none fixed inset-x-4 bottom-24 z-[60] mx-auto flex max-w-md flex-col gap-2 lg:bottom-6"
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
