import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { en } from "../../src/lib/i18n/en";
import { id } from "../../src/lib/i18n/id";
import { pairingErrorText, toastText, transferErrorText, translate } from "../../src/lib/i18n/translate";

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("dictionaries", () => {
  it("hold the same keys in the same order", () => {
    expect(Object.keys(en)).toEqual(Object.keys(id));
    expect(Object.keys(id)).toHaveLength(344);
  });

  it("use the same placeholders for each key", () => {
    const differ = Object.keys(id).filter(
      (k) => placeholders(id[k as keyof typeof id]).join() !== placeholders(en[k as keyof typeof en]).join(),
    );
    expect(differ).toEqual([]);
  });

  it("have no empty text", () => {
    expect(Object.entries(id).filter(([, v]) => v.trim() === "")).toEqual([]);
    expect(Object.entries(en).filter(([, v]) => v.trim() === "")).toEqual([]);
  });

  it("hold every key the interface looks up", () => {
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name) && !path.includes("i18n")) files.push(path);
      }
    };
    walk(join(__dirname, "../../src"));
    const used = new Set<string>();
    for (const f of files) {
      const src = readFileSync(f, "utf8");
      for (const m of src.matchAll(/\bt\(\s*"([^"]+)"/g)) used.add(m[1]);
      for (const m of src.matchAll(/title="([^"]+)"/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(20);
    expect([...used].filter((k) => !(k in id))).toEqual([]);
  });
});

describe("translate", () => {
  it.each([
    ["en", "home", {}, "Home"],
    ["id", "home", {}, "Beranda"],
    ["de", "home", {}, "Beranda"],
    ["", "home", {}, "Beranda"],
    ["en", "no-such-key", {}, "no-such-key"],
    ["id", "no-such-key", {}, "no-such-key"],
    ["en", "x_cleared", {}, " cleared"],
    ["en", "files", { a: 3, b: 10 }, "3 of 10 files"],
    ["id", "approveTitle", { peer: "Laptop" }, "Laptop ingin mengirim"],
    ["en", "version", { v: "1.4.1", extra: "x" }, "Version 1.4.1"],
    ["en", "items", { n: 0 }, "0 files"],
  ] as const)("%s %s %o", (lang, key, vars, want) => {
    expect(translate(lang, key, vars)).toBe(want);
  });

  it("leaves braces around anything but a name", () => {
    // A key missing from the tables is its own text, placeholders and all.
    expect(translate("en", "{a-b} {} {x}", { x: 1 })).toBe("{a-b} {} 1");
  });
});

describe("code texts", () => {
  it.each([
    ["en", "no-space", "", "Not enough space for the incoming files"],
    ["id", "paired", "", "Perangkat dipasangkan"],
    ["en", "busy", "", "Something went wrong: busy"],
    // "error" has a text of its own, so nothing follows the colon.
    ["en", "error", "", "Something went wrong: "],
    ["en", "cleared", "Temporary data", "Temporary data cleared"],
    ["en", "whatever", "disk full", "Something went wrong: disk full"],
    ["id", "unknown", "", "Terjadi kesalahan: unknown"],
  ])("toastText %s %s %s", (lang, code, detail, want) => {
    expect(toastText(lang, code, detail)).toBe(want);
  });

  it.each([
    ["en", "peer-error", "The transfer failed."],
    ["en", "integrity", "SHA-256 verification failed. The file was not saved."],
    ["id", "other", "Transfer gagal."],
    ["en", "", "The transfer failed."],
  ])("transferErrorText %s %s", (lang, code, want) => {
    expect(transferErrorText(lang, code)).toBe(want);
  });

  it.each([
    ["offline", "peOffline"],
    ["unreachable", "peOffline"],
    ["pair-invalid", "peInvalid"],
    ["expired", "peExpired"],
    ["pair-rate", "peRate"],
    ["rejected", "peRejected"],
    ["declined", "peDeclined"],
    ["bad-code", "peBadCode"],
    ["connection", "peConnection"],
    ["pair-gone", "peConnection"],
    ["busy", "peConnection"],
    ["commitment", "peSecurity"],
    ["qr-mismatch", "peSecurity"],
    ["toString", "peSecurity"],
  ])("pairingErrorText %s", (code, key) => {
    expect(pairingErrorText("en", code)).toBe(en[key as keyof typeof en]);
    expect(pairingErrorText("id", code)).toBe(id[key as keyof typeof id]);
  });
});
