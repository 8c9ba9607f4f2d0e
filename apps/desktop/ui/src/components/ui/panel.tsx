import type { ComponentChildren } from "preact";

export function Panel(props: { title?: ComponentChildren; action?: ComponentChildren; children?: ComponentChildren; className?: string }) {
  const { title, action, children, className = "" } = props;
  return (
    <section class={`panel p-5 ${className}`}>
      {(title || action) && (
        <div class="mb-4 flex min-h-8 flex-wrap items-center justify-between gap-2">
          {title && <h2 class="text-lg font-bold">{title}</h2>}
          {action}
        </div>
      )}
      {children}
    </section>
  );
}
