import { FolderOpen, Pause, Play, RotateCcw, ShieldCheck, X } from "lucide-preact";
import type { ComponentChildren } from "preact";
import { useApp } from "../../lib/app-context";
import { formatDate, formatDuration, formatSize } from "../../lib/format";
import { transferErrorText, type Key } from "../../lib/i18n/translate";
import { isRunning, type TransferView } from "../../lib/state";
import { FileIcon } from "./file-icon";
import { useNow } from "./use-now";

type Tone = "good" | "bad" | "gold" | undefined;

const toneText = { good: "text-good", bad: "text-bad", gold: "text-gold" } as const;

/** What a row shows of a transfer at this moment. */
export function transferFacts(x: TransferView, now: number, peerOnline: boolean) {
  const percent = x.status === "completed" ? 100 : x.totalSize !== 0 ? Math.min(100, (x.doneBytes / x.totalSize) * 100) : 0;
  const scheduled = x.status === "pending" && x.scheduledAt != null && x.scheduledAt > now;
  const waitingPeer = !scheduled && x.status === "pending" && !peerOnline;
  const busy =
    ["connecting", "resuming", "verifying", "waitingApproval"].includes(x.status) ||
    (x.status === "pending" && !x.error && !scheduled);
  const tone: Tone =
    x.status === "completed" ? "good" : x.status === "failed" ? "bad" : x.status === "paused" || x.status === "interrupted" ? "gold" : undefined;
  return { percent, scheduled, waitingPeer, busy, tone };
}

/** A transfer's file-type tile: blue for a send, violet for a receive. */
export function TransferTile(props: { x: Pick<TransferView, "direction" | "name" | "kind"> }) {
  const { x } = props;
  return (
    <span
      class={`grid size-11 flex-none place-items-center rounded-xl ${x.direction === "send" ? "bg-blue/15 text-blue" : "bg-violet/15 text-violet"}`}
    >
      <FileIcon name={x.name} kind={x.kind as "file" | "folder" | "files"} />
    </span>
  );
}

function IconButton(props: { label: string; on: () => void; children: ComponentChildren }) {
  return (
    <button type="button" class="btn-icon" aria-label={props.label} title={props.label} onClick={props.on}>
      {props.children}
    </button>
  );
}

export function TransferRow(props: { x: TransferView }) {
  const { x } = props;
  const { s, t, b, run } = useApp();
  const lang = s.settings.language;
  const now = useNow(x.status === "pending" && x.scheduledAt != null);
  const peer = s.devices.find((d) => d.id === x.peerId);
  const { percent, scheduled, waitingPeer, busy, tone } = transferFacts(x, now, peer?.online === true);
  const running = isRunning(x.status);
  const send = x.direction === "send";

  const figures: string[] = [];
  if (x.status === "transferring") {
    figures.push(`${formatSize(x.doneBytes, lang)} / ${formatSize(x.totalSize, lang)}`);
    if (x.speed !== 0) figures.push(`${formatSize(x.speed, lang)}/s`);
    if (x.eta != null) figures.push(t("left", { time: formatDuration(x.eta, lang) }));
  } else {
    figures.push(formatSize(x.totalSize, lang));
    if (x.status === "completed" && x.avgSpeed) figures.push(`${formatSize(x.avgSpeed, lang)}/s`);
  }
  if (x.fileCount > 1)
    figures.push(x.status === "completed" ? t("items", { n: x.fileCount }) : t("files", { a: x.doneFiles, b: x.fileCount }));

  const label = scheduled
    ? t("schedAt", { date: formatDate(x.scheduledAt as number, lang) })
    : `${t(`st_${x.status}` as Key)}${x.status === "transferring" ? ` ${Math.floor(percent)}%` : ""}`;
  const problem = x.error && (x.status === "failed" || x.status === "interrupted");

  return (
    <li class="flex flex-col gap-2 py-3" data-transfer={x.id}>
      <div class="flex items-center gap-3">
        <TransferTile x={x} />
        <div class="min-w-0 flex-1">
          <p class="truncate font-bold" title={x.name}>
            {x.name}
          </p>
          <p class="truncate text-sm text-soft">{t(send ? "to" : "from", { name: x.peerName })}</p>
        </div>
        <div class="flex flex-none items-center gap-1">
          {scheduled && (
            <button type="button" class="btn btn-quiet min-h-9 px-3 text-sm" onClick={() => run(b.resume(x.id))}>
              {t("schedNow")}
            </button>
          )}
          {x.status === "transferring" && (
            <IconButton label={t("pause")} on={() => run(b.pause(x.id))}>
              <Pause size={18} />
            </IconButton>
          )}
          {(x.status === "paused" || x.status === "interrupted") && (
            <IconButton label={t("resume")} on={() => run(b.resume(x.id))}>
              <Play size={18} />
            </IconButton>
          )}
          {x.status === "failed" && send && (
            <IconButton label={t("retry")} on={() => run(b.resume(x.id))}>
              <RotateCcw size={18} />
            </IconButton>
          )}
          {x.status === "completed" && !send && (
            <IconButton label={t("openFolder")} on={() => run(b.saveTransfer(x.id))}>
              <FolderOpen size={18} />
            </IconButton>
          )}
          {running && (
            <IconButton label={t("cancel")} on={() => run(b.cancel(x.id))}>
              <X size={18} />
            </IconButton>
          )}
        </div>
      </div>
      {x.status !== "completed" && x.status !== "cancelled" && (
        <div
          class="bar"
          role="progressbar"
          aria-label={x.name}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(percent)}
          data-tone={tone}
          data-busy={busy}
        >
          <span style={{ width: `${percent}%` }} />
        </div>
      )}
      <p class="num flex flex-wrap items-center gap-x-3 gap-y-1 text-xs text-soft">
        <span class={`font-bold ${tone ? toneText[tone] : "text-ink"}`} data-testid="status">
          {label}
        </span>
        {figures.map((f) => (
          <span>{f}</span>
        ))}
        {x.relay && <span class="text-gold">{t("relay")}</span>}
        {x.verification === "verified" && (
          <span class="inline-flex items-center gap-1 text-good">
            <ShieldCheck size={14} aria-hidden="true" />
            {t("verified")}
          </span>
        )}
      </p>
      {waitingPeer ? (
        <p class="text-sm text-soft">{t("pendingOffline", { name: x.peerName })}</p>
      ) : (
        problem && (
          <p class={`text-sm ${x.status === "failed" ? "text-bad" : "text-soft"}`}>{transferErrorText(lang, x.error as string)}</p>
        )
      )}
    </li>
  );
}
