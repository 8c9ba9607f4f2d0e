import { describe, expect, it } from "vitest";
import { fileTypeOf, formatDate, formatDuration, formatSize } from "../../src/lib/format";

describe("formatSize", () => {
  it.each([
    [0, "en", "0 B"],
    [1023, "id", "1.023 B"],
    [1023, "en", "1,023 B"],
    [1024, "en", "1 KB"],
    [1536, "en", "1.5 KB"],
    [1536, "id", "1,5 KB"],
    [102400, "en", "100 KB"],
    [101376, "en", "99 KB"],
    [1048576, "en", "1 MB"],
    [1.25 * 2 ** 30, "en", "1.3 GB"],
    [2 ** 40, "en", "1 TB"],
    [2048 * 2 ** 40, "en", "2,048 TB"],
    [2048 * 2 ** 40, "id", "2.048 TB"],
  ])("%d bytes in %s", (bytes, lang, want) => {
    expect(formatSize(bytes, lang)).toBe(want);
  });

  it("writes Indonesian by default and for any language but English", () => {
    expect(formatSize(1536)).toBe("1,5 KB");
    // A language that is no locale tag at all must not throw and blank the page.
    expect(formatSize(1536, "")).toBe("1,5 KB");
    expect(formatSize(1536, "de")).toBe("1,5 KB");
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "en", "0 s"],
    [-5, "en", "0 s"],
    [59.4, "en", "59 s"],
    [59.6, "en", "1 min 0 s"],
    [125, "en", "2 min 5 s"],
    [3599, "id", "59 mnt 59 dtk"],
    [3660, "id", "1 jam 1 mnt"],
    [3661, "en", "1 h 1 min"],
    [90000, "en", "25 h 0 min"],
    [Number.NaN, "en", "0 s"],
  ])("%d s in %s", (seconds, lang, want) => {
    expect(formatDuration(seconds, lang)).toBe(want);
  });
});

describe("formatDate", () => {
  // Local time: pin the instant to the machine's zone so the text is fixed.
  const at = new Date(2026, 2, 7, 9, 5).getTime();
  it.each([
    ["en", "7 Mar 2026, 09:05"],
    ["id", "7 Mar 2026, 09.05"],
  ])("%s", (lang, want) => {
    expect(formatDate(at, lang)).toBe(want);
  });
});

describe("fileTypeOf", () => {
  it.each([
    ["Photo.JPG", "image"],
    ["clip.webm", "video"],
    ["song.opus", "audio"],
    ["notes.md", "document"],
    ["archive.tar.gz", "archive"],
    ["tool.AppImage", "app"],
    ["README", "other"],
    ["trailing.", "other"],
    [".bashrc", "other"],
    ["weird.xyz", "other"],
    ["a.pdf.exe", "app"],
  ])("%s", (name, want) => {
    expect(fileTypeOf(name)).toBe(want);
  });
});
