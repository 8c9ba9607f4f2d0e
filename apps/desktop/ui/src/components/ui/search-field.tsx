import { Search } from "lucide-preact";

export function SearchField(props: { v: string; set: (v: string) => void; label: string }) {
  return (
    <label class="relative block min-w-0 flex-1">
      <Search size={18} aria-hidden="true" class="pointer-events-none absolute top-1/2 left-3 -translate-y-1/2 text-soft" />
      <input
        type="search"
        class="field pl-10"
        aria-label={props.label}
        placeholder={props.label}
        value={props.v}
        onInput={(e) => props.set((e.target as HTMLInputElement).value)}
      />
    </label>
  );
}
