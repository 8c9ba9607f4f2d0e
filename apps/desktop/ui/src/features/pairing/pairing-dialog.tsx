import { useEffect, useId, useRef, useState } from "preact/hooks";
import { Camera, CircleCheck, ShieldCheck, X } from "lucide-preact";
import { BusyLine } from "../../components/ui/busy-line";
import { DeviceIcon } from "../../components/ui/device-icon";
import { QrCode } from "../../components/ui/qr-code";
import { Sheet } from "../../components/ui/sheet";
import { useNow } from "../../components/ui/use-now";
import { useApp } from "../../lib/app-context";
import { formatDuration } from "../../lib/format";
import { pairingErrorText } from "../../lib/i18n/translate";
import { QrScanner } from "./qr-scanner";

type Mode = "show" | "enter";

/** Six digits as two groups of three, leading zeros kept. */
export const splitCode = (code: string) => `${code.slice(0, 3)} ${code.slice(3)}`;

/** A pasted pairing link stays whole; anything else keeps its first six digits. */
export const entryFilter = (value: string) => (value.includes("#pair=") ? value : value.replace(/\D/g, "").slice(0, 6));

const canScan = () => typeof navigator.mediaDevices?.getUserMedia === "function";

function EntryForm(props: { text: string; setText: (text: string) => void; onScan: () => void }) {
  const { b, t, run } = useApp();
  const id = useId();
  const field = useRef<HTMLInputElement>(null);
  // The modal focuses it when it opens with the form; a form shown later
  // takes the focus itself.
  useEffect(() => field.current?.focus(), []);
  const ready = props.text.length >= 6;
  return (
    <form
      class="flex flex-col gap-3"
      onSubmit={(e) => {
        e.preventDefault();
        if (ready) run(b.joinPairing(props.text));
      }}
    >
      <label for={id} class="text-sm font-semibold">
        {t("pairCodeLabel")}
      </label>
      <input
        id={id}
        ref={field}
        autofocus
        class="field num text-center text-3xl font-bold tracking-[0.2em]"
        type="text"
        inputMode="numeric"
        autocomplete="off"
        value={props.text}
        onInput={(e) => {
          const el = e.currentTarget;
          const next = entryFilter(el.value);
          el.value = next;
          props.setText(next);
        }}
      />
      <button type="submit" class="btn btn-main w-full" disabled={!ready}>
        {t("pairJoin")}
      </button>
      {canScan() && (
        <button type="button" class="btn btn-quiet w-full" onClick={props.onScan}>
          <Camera size={18} aria-hidden="true" />
          {t("pairScan")}
        </button>
      )}
    </form>
  );
}

/** The one modal through which two devices come to trust each other; it shows
 *  whatever the snapshot's pairing says. */
export function PairingDialog(props: { initial: Mode; onClose: () => void }) {
  const { s, b, t, run } = useApp();
  const lang = s.settings.language;
  const p = s.pairing;
  const [mode, setMode] = useState<Mode>(props.initial);
  const [text, setText] = useState("");
  const [scan, setScan] = useState(false);
  const [started, setStarted] = useState(false);
  const now = useNow();

  const connected = s.signaling === "online" || s.lan === "on";
  const inProgress = p !== null && p.stage !== "starting" && p.stage !== "code" && p.stage !== "failed";
  const left = p ? (p.expiresAt - now) / 1000 : 0;
  const peerName = p?.peer?.name ?? "";

  // Opening while offline starts a pairing as soon as a path comes up; the
  // flag stops a second start when the first pairing later disappears.
  useEffect(() => {
    if (mode !== "show" || p !== null || !connected || started) return;
    setStarted(true);
    run(b.startPairing());
  }, [mode, p, connected, started, b, run]);

  const choose = (m: Mode) => {
    setMode(m);
    setScan(false);
    setStarted(false);
    run(b.closePairing());
  };

  const showContent = () => {
    if (p?.stage === "code" && left > 0) {
      const qr = typeof p.qr === "string" && p.qr !== "" ? p.qr : null;
      return (
        <div class="flex flex-col items-center gap-3 text-center">
          {qr && <QrCode text={qr} />}
          <p class="num text-4xl font-extrabold tracking-[0.2em]" data-testid="pair-code">
            {splitCode(p.code ?? "")}
          </p>
          <p class="text-sm text-soft">{t(qr ? "pairScanHint" : "pairLocalHint")}</p>
          <p class="text-sm font-semibold text-gold">{t("pairExpires", { time: formatDuration(left, lang) })}</p>
        </div>
      );
    }
    if (p?.stage === "failed")
      return (
        <button type="button" class="btn btn-main w-full" onClick={() => run(b.startPairing())}>
          {t("pairNew")}
        </button>
      );
    if (connected) return <BusyLine text={t("loading")} />;
    return <p class="text-center text-sm text-soft">{t("peOffline")}</p>;
  };

  const enterContent = () => {
    if (p?.stage === "starting") return <BusyLine text={t("sigConnecting")} />;
    if (scan)
      return (
        <QrScanner
          onCode={(code) => {
            setScan(false);
            run(b.joinPairing(code));
          }}
          onStop={() => setScan(false)}
        />
      );
    return <EntryForm text={text} setText={setText} onScan={() => setScan(true)} />;
  };

  const peerBlock = () => {
    if (!p?.peer) return null;
    const done = p.stage === "done";
    return (
      <div class="flex flex-col items-center gap-2 text-center">
        <span class={`grid size-16 place-items-center rounded-2xl ${done ? "bg-good/15 text-good" : "bg-sunk text-blue"}`}>
          {done ? <CircleCheck size={30} aria-hidden="true" /> : <DeviceIcon type={p.peer.type} size={30} />}
        </span>
        <p class="font-bold">{done ? t("pairDone", { name: peerName }) : peerName}</p>
        {!done && <p class="text-sm text-soft">{p.peer.os}</p>}
        {p.stage === "confirm" && (
          <>
            <p class="num mt-2 text-4xl font-extrabold tracking-[0.2em]" data-testid="pair-sas">
              {splitCode(p.sas ?? "")}
            </p>
            <p class="text-sm text-soft">{t("pairSas")}</p>
            {p.qrVerified && (
              <p class="flex items-center gap-1.5 text-sm font-semibold text-good">
                <ShieldCheck size={16} aria-hidden="true" />
                {t("pairQrOk")}
              </p>
            )}
            <div class="mt-2 flex w-full flex-col gap-2">
              <button type="button" class="btn btn-main w-full" onClick={() => run(b.confirmPairing(true))}>
                {t("pairYes")}
              </button>
              <button type="button" class="btn btn-quiet w-full" onClick={() => run(b.confirmPairing(false))}>
                {t("pairNo")}
              </button>
            </div>
          </>
        )}
        {p.stage === "waitingPeer" && <BusyLine text={t("pairPeerWait", { name: peerName })} />}
        {done && (
          <button type="button" class="btn btn-main mt-2 w-full" onClick={props.onClose}>
            {t("done")}
          </button>
        )}
      </div>
    );
  };

  return (
    <Sheet label={t("pairTitle")} onClose={props.onClose}>
      <div class="flex flex-col gap-4">
        <div class="flex items-center justify-between gap-3">
          <h2 class="text-xl font-bold">{p?.stage === "confirm" ? t("pairConfirm", { name: peerName }) : t("pairTitle")}</h2>
          <button type="button" class="btn-icon" aria-label={t("close")} title={t("close")} onClick={props.onClose}>
            <X size={20} />
          </button>
        </div>
        {!inProgress && (
          <div role="tablist" class="grid grid-cols-2 gap-1 rounded-xl bg-sunk p-1">
            {(["show", "enter"] as const).map((m) => (
              <button
                type="button"
                role="tab"
                aria-selected={mode === m}
                class={`min-h-10 rounded-lg text-sm font-bold ${mode === m ? "bg-panel text-ink shadow" : "text-soft"}`}
                onClick={() => choose(m)}
              >
                {t(m === "show" ? "pairShow" : "pairEnter")}
              </button>
            ))}
          </div>
        )}
        {p?.stage === "failed" && (
          <p role="alert" class="rounded-xl bg-bad/10 p-3 text-sm font-semibold text-bad">
            {pairingErrorText(lang, p.error ?? "")}
          </p>
        )}
        {!inProgress && (mode === "show" ? showContent() : enterContent())}
        {p?.stage === "exchange" && <BusyLine text={t("pairExchange")} />}
        {inProgress && p?.stage !== "exchange" && peerBlock()}
      </div>
    </Sheet>
  );
}
