export function Switch(props: { label: string; hint?: string; on: boolean; set: (on: boolean) => void; disabled?: boolean }) {
  const { label, hint, on, set, disabled } = props;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      disabled={disabled}
      onClick={() => set(!on)}
      class={`flex w-full items-center justify-between gap-4 py-2 text-left ${disabled ? "opacity-50" : ""}`}
    >
      <span class="min-w-0">
        <span class="block font-semibold">{label}</span>
        {hint && <span class="block text-sm text-soft">{hint}</span>}
      </span>
      <span
        aria-hidden="true"
        class="relative h-7 w-12 flex-none rounded-full transition-colors"
        style={{ background: on ? "linear-gradient(100deg,#1f4fff,#6d2ff2)" : "var(--line)" }}
      >
        <span
          class="absolute top-1 size-5 rounded-full bg-white shadow transition-[left]"
          style={{ left: on ? "1.5rem" : "0.25rem" }}
        />
      </span>
    </button>
  );
}
