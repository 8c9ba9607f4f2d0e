import { LoaderCircle } from "lucide-preact";

/** A centred line with a spinning loader before its text. */
export function BusyLine(props: { text: string }) {
  return (
    <p class="flex items-center justify-center gap-2 py-2 text-sm font-semibold text-soft">
      <LoaderCircle size={18} class="animate-spin text-blue" aria-hidden="true" />
      {props.text}
    </p>
  );
}
