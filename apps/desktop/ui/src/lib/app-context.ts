import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Backend } from "./backend";
import type { Translate } from "./i18n/translate";
import type { StateView } from "./state";

/** The pages in navigation order; each is reached as "#/" + its name. */
export const pages = ["home", "send", "receive", "devices", "transfers", "history", "settings", "about"] as const;
export type Page = (typeof pages)[number];
export type PairMode = "show" | "enter" | null;

export interface AskRequest {
  title: string;
  body?: string;
  yes: string;
  bad?: boolean;
}
export interface PromptRequest {
  title: string;
  label: string;
  value?: string;
}
/** The one dialog request the provider holds at a time. */
export interface DialogRequest {
  title: string;
  body?: string;
  label?: string;
  value?: string;
  yes: string;
  bad?: boolean;
  done: (answer: string | true | null) => void;
}

export interface AppCtx {
  b: Backend;
  s: StateView;
  t: Translate;
  page: Page;
  go: (page: Page) => void;
  run: (promise: Promise<unknown>) => void;
  pair: (mode: PairMode) => void;
  ask: (req: AskRequest) => Promise<boolean>;
  prompt: (req: PromptRequest) => Promise<string | null>;
}

export const AppContext = createContext<AppCtx | null>(null);

export function useApp(): AppCtx {
  const ctx = useContext(AppContext);
  if (!ctx) throw new Error("no app");
  return ctx;
}
