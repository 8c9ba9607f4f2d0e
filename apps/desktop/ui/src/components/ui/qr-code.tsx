import { useMemo } from "preact/hooks";
import { create } from "qrcode";

/** The path of a QR code's dark modules, one unit square each, rows first.
 *  Level M, byte mode: each UTF-16 code unit is one byte, its low 8 bits. */
export function qrPath(text: string): { size: number; d: string } {
  const bytes = Uint8Array.from({ length: text.length }, (_, i) => text.charCodeAt(i) & 0xff);
  const { modules } = create([{ data: bytes, mode: "byte" }], { errorCorrectionLevel: "M" });
  let d = "";
  for (let r = 0; r < modules.size; r++)
    for (let c = 0; c < modules.size; c++) if (modules.get(r, c)) d += `M${c} ${r}h1v1h-1z`;
  return { size: modules.size, d };
}

export function QrCode(props: { text: string }) {
  const { size, d } = useMemo(() => qrPath(props.text), [props.text]);
  return (
    <svg
      role="img"
      aria-label="QR"
      data-text={props.text}
      viewBox={`-3 -3 ${size + 6} ${size + 6}`}
      shape-rendering="crispEdges"
      class="mx-auto block w-52 rounded-2xl bg-white"
    >
      <path fill="#081238" d={d} />
    </svg>
  );
}
