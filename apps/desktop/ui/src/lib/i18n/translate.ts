import { en } from "./en";
import { id, type Key } from "./id";

export type { Key };
export type Vars = Record<string, string | number>;
export type Translate = (key: Key, vars?: Vars) => string;

const tables: Record<string, Record<string, string>> = { en, id };

/** The dictionary of a language setting: English only for exactly "en". */
export function dictionary(language: string): Record<string, string> {
  return language === "en" ? tables.en : tables.id;
}

/** The text of a key, its placeholders replaced; the key itself when no
 *  dictionary has it. A placeholder without a value vanishes. */
export function translate(language: string, key: string, vars: Vars = {}): string {
  const table = dictionary(language);
  const text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
  return text.replace(/\{(\w+)\}/g, (_, name: string) =>
    Object.prototype.hasOwnProperty.call(vars, name) && vars[name] != null ? String(vars[name]) : "",
  );
}

const has = (key: string) => Object.prototype.hasOwnProperty.call(id, key);

/** A transfer's error code as text; codes without a text of their own read
 *  as the general failure. */
export function transferErrorText(language: string, code: string): string {
  return translate(language, has("e_" + code) ? "e_" + code : "e_other");
}

/** A toast or command-error code as text; unknown codes show the general
 *  error with the code (or the given detail) after it. */
export function toastText(language: string, code: string, detail = ""): string {
  if (has("x_" + code)) return translate(language, "x_" + code, { detail });
  return translate(language, "x_error", { detail: detail === "" ? code : detail });
}

const pairingKeys: Record<string, Key> = {
  offline: "peOffline",
  unreachable: "peOffline",
  "pair-invalid": "peInvalid",
  expired: "peExpired",
  "pair-rate": "peRate",
  rejected: "peRejected",
  declined: "peDeclined",
  "bad-code": "peBadCode",
  connection: "peConnection",
  "pair-gone": "peConnection",
  busy: "peConnection",
};

/** A failed pairing's code as text; every code not listed is a failed
 *  security check. */
export function pairingErrorText(language: string, code: string): string {
  const key = Object.prototype.hasOwnProperty.call(pairingKeys, code) ? pairingKeys[code] : "peSecurity";
  return translate(language, key);
}
