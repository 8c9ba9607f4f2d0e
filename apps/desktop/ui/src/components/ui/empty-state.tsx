import type { ComponentChildren } from "preact";

export function EmptyState(props: { icon: ComponentChildren; title: string; hint?: string; action?: ComponentChildren }) {
  return (
    <div class="flex flex-col items-center gap-2 py-6 text-center">
      <div class="grid size-14 place-items-center rounded-2xl bg-sunk text-blue">{props.icon}</div>
      <p class="font-bold">{props.title}</p>
      {props.hint && <p class="max-w-xs text-sm text-soft">{props.hint}</p>}
      {props.action && <div class="mt-2">{props.action}</div>}
    </div>
  );
}
