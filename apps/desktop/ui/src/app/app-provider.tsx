import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { AskDialog } from "../components/ui/ask-dialog";
import { PairingDialogHost } from "../features/pairing/pairing-dialog-host";
import { AppContext, type AppCtx, type DialogRequest, type Page, type PairMode } from "../lib/app-context";
import type { Backend } from "../lib/backend";
import { toastText, translate, type Key, type Vars } from "../lib/i18n/translate";
import { route } from "./navigation";
import { ToastRegion, type ToastItem } from "./toasts";

const darkQuery = () => window.matchMedia("(prefers-color-scheme: dark)");

export function AppProvider(props: { backend: Backend; children: ComponentChildren }) {
  const b = props.backend;
  const [s, setS] = useState(b.getState());
  const [page, setPage] = useState<Page>("home");
  const [toasts, setToasts] = useState<ToastItem[]>([]);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const [pairMode, setPairMode] = useState<PairMode>(null);
  const [pendingLink, setPendingLink] = useState<string | null>(null);
  const nextId = useRef(0);
  const lang = s.settings.language;
  const langRef = useRef(lang);
  langRef.current = lang;

  useEffect(() => b.subscribe(() => setS(b.getState())), [b]);

  const showToast = useCallback((level: string, text: string) => {
    const id = nextId.current++;
    setToasts((list) => [...list.slice(-2), { id, level, text }]);
    setTimeout(() => setToasts((list) => list.filter((x) => x.id !== id)), level === "error" ? 8000 : 4000);
  }, []);

  useEffect(
    () => b.onToast((toast) => showToast(toast.level, toastText(langRef.current, toast.code, toast.detail ?? ""))),
    [b, showToast],
  );

  const run = useCallback(
    (promise: Promise<unknown>) => {
      promise.catch((e: unknown) => showToast("error", toastText(langRef.current, e instanceof Error ? e.message : String(e))));
    },
    [showToast],
  );

  // Navigation follows the hash; a pairing link opened in the window waits on
  // the devices page, with the dialog open, until it can be joined.
  useEffect(() => {
    const follow = () => {
      const r = route(location.hash, location.href);
      if ("pair" in r) {
        setPendingLink(r.pair);
        history.replaceState(history.state, "", `${location.pathname}${location.search}#/devices`);
        setPage("devices");
        setPairMode("enter");
        return;
      }
      setPage(r.page);
      window.scrollTo(0, 0);
    };
    follow();
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);

  useEffect(() => {
    if (pendingLink === null || s.signaling !== "online") return;
    setPendingLink(null);
    run(b.joinPairing(pendingLink));
  }, [pendingLink, s.signaling, b, run]);

  const theme = s.settings.theme;
  useEffect(() => {
    const q = darkQuery();
    const apply = () => {
      const dark = theme === "system" ? q.matches : theme === "dark";
      document.documentElement.dataset.theme = dark ? "dark" : "light";
    };
    apply();
    q.addEventListener("change", apply);
    return () => q.removeEventListener("change", apply);
  }, [theme]);

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  const ctx = useMemo<AppCtx>(
    () => ({
      b,
      s,
      t: (key: Key, vars?: Vars) => translate(lang, key, vars),
      page,
      go: (p: Page) => {
        location.hash = `/${p}`;
      },
      run,
      pair: setPairMode,
      ask: (req) =>
        new Promise<boolean>((resolve) => setDialog({ ...req, done: (answer) => resolve(answer === true) })),
      prompt: (req) =>
        new Promise<string | null>((resolve) =>
          setDialog({ ...req, yes: translate(lang, "save"), done: (answer) => resolve(typeof answer === "string" ? answer : null) }),
        ),
    }),
    [b, s, lang, page, run],
  );

  return (
    <AppContext.Provider value={ctx}>
      {props.children}
      <PairingDialogHost open={pairMode} setOpen={setPairMode} />
      {dialog && <AskDialog key={dialog.title} d={dialog} close={() => setDialog(null)} />}
      <ToastRegion toasts={toasts} />
    </AppContext.Provider>
  );
}
