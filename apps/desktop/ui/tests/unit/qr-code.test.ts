// The QR path decodes back to its text, and local date-time texts.
import jsQR from "jsqr";
import { describe, expect, it } from "vitest";
import { qrPath } from "../../src/components/ui/qr-code";
import { toLocalInput } from "../../src/lib/local-time";

// Draws the path's unit squares with a quiet zone of 3 modules, 4 px each.
function pixels(size: number, d: string) {
  const scale = 4;
  const side = (size + 6) * scale;
  const data = new Uint8ClampedArray(side * side * 4).fill(255);
  for (const [, c, r] of d.matchAll(/M(\d+) (\d+)h1v1h-1z/g))
    for (let y = 0; y < scale; y++)
      for (let x = 0; x < scale; x++) {
        const at = (((Number(r) + 3) * scale + y) * side + (Number(c) + 3) * scale + x) * 4;
        data[at] = data[at + 1] = data[at + 2] = 0;
      }
  return { data, side };
}

describe("qrPath", () => {
  it("draws a code that reads back as the address, one square per dark module", () => {
    for (const text of ["http://192.168.1.5:8421/s/AbCdEfGhIjKlMnOpQrStUv", "https://korvexa.example/p#pair=123456"]) {
      const { size, d } = qrPath(text);
      expect(d).toMatch(/^(M\d+ \d+h1v1h-1z)+$/);
      const { data, side } = pixels(size, d);
      expect(jsQR(data, side, side)?.data).toBe(text);
    }
    // Level M, smallest version: a short link fits version 2 (25 modules).
    expect(qrPath("http://10.0.0.2:8421/s/x").size).toBe(25);
  });
});

describe("toLocalInput", () => {
  it("writes the local wall-clock minute, dropping the seconds", () => {
    const ms = new Date(2030, 2, 10, 16, 15, 59, 999).getTime();
    expect(toLocalInput(ms)).toBe("2030-03-10T16:15");
    expect(new Date(toLocalInput(ms)).getTime()).toBe(new Date(2030, 2, 10, 16, 15).getTime());
  });
});
