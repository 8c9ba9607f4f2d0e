import { Copy, QrCode as QrIcon, Smartphone, Square } from "lucide-preact";
import { useState } from "preact/hooks";
import { useApp } from "../../lib/app-context";
import { formatSize } from "../../lib/format";
import type { ShareView } from "../../lib/state";
import { Panel } from "./panel";
import { QrCode } from "./qr-code";
import { Switch } from "./switch";

const hostOf = (url: string) => {
  try {
    return new URL(url).hostname;
  } catch {
    return url;
  }
};

/** The running local share: the QR code and address to open, the counters
 *  and the stop button; nothing while no share runs. */
export function SharePanel() {
  const { s, t, b, run } = useApp();
  const [index, setIndex] = useState(0);
  const share = s.share as ShareView | null;
  if (!share) return null;
  const lang = s.settings.language;
  const chosen = Math.min(index, Math.max(0, share.addresses.length - 1));
  const address = share.addresses[chosen];
  return (
    <section class="panel grid gap-6 p-5 md:grid-cols-[13rem_1fr]" aria-label={t(share.files !== 0 ? "shareOnFiles" : "shareOnReceive")}>
      <div>
        {address ? (
          <QrCode text={address.url} />
        ) : (
          <p role="alert" class="text-sm font-semibold text-bad">
            {t("x_share-no-network")}
          </p>
        )}
      </div>
      <div class="flex min-w-0 flex-col gap-3">
        <h2 class="text-lg font-bold">{t(share.files !== 0 ? "shareOnFiles" : "shareOnReceive")}</h2>
        {share.files > 0 && (
          <p class="text-sm text-soft">{[share.name, t("items", { n: share.files }), formatSize(share.total, lang)].join(", ")}</p>
        )}
        <ol class="list-decimal space-y-1 pl-5 text-sm">
          <li>{t("shareStep1")}</li>
          <li>{t("shareStep2")}</li>
        </ol>
        {address && (
          <div class="flex items-center gap-2">
            <input
              readOnly
              class="field num min-w-0 flex-1 font-mono text-sm"
              aria-label="URL"
              value={address.url}
              onClick={(e) => (e.target as HTMLInputElement).select()}
            />
            <button type="button" class="btn-icon" aria-label={t("copy")} title={t("copy")} onClick={() => run(b.copyText(address.url))}>
              <Copy size={18} />
            </button>
          </div>
        )}
        {share.addresses.length > 1 && (
          <label class="flex flex-col gap-1 text-sm">
            <span class="text-soft">{t("shareNet")}</span>
            <select class="field" value={String(chosen)} onChange={(e) => setIndex(Number((e.target as HTMLSelectElement).value))}>
              {share.addresses.map((a, i) => (
                <option value={String(i)}>{`${a.label} (${hostOf(a.url)})`}</option>
              ))}
            </select>
          </label>
        )}
        <p class="num text-sm font-semibold" data-testid="share-count">
          {share.active > 0 ? t("shareBusy") : t("shareCount", { a: share.downloads, b: share.uploads })}
        </p>
        <p class="text-xs text-soft">{t("shareNote")}</p>
        <div>
          <button type="button" class="btn btn-quiet" onClick={() => run(b.stopShare())}>
            <Square size={16} aria-hidden="true" />
            {t("shareStop")}
          </button>
        </div>
      </div>
    </section>
  );
}

/** Starts a share of the staged items. */
export function ShareFilesPanel() {
  const { s, t, b, run } = useApp();
  const [upload, setUpload] = useState(false);
  if (!s.caps.share || s.share) return null;
  const empty = s.staged.length === 0;
  return (
    <Panel title={t("shareTitle")}>
      <p class="text-sm text-soft">{t("shareHint")}</p>
      <Switch label={t("shareUpload")} on={upload} set={setUpload} />
      <button type="button" class="btn btn-main mt-2 w-full" disabled={empty} onClick={() => run(b.startShare(true, upload))}>
        <QrIcon size={18} aria-hidden="true" />
        {t(empty ? "sharePick" : "shareStart")}
      </button>
    </Panel>
  );
}

/** Starts a share that only takes uploads from a phone. */
export function ShareReceivePanel() {
  const { s, t, b, run } = useApp();
  if (!s.caps.share || s.share) return null;
  return (
    <Panel title={t("shareRecvTitle")}>
      <p class="text-sm text-soft">{t("shareRecvHint")}</p>
      <button type="button" class="btn btn-main mt-4 w-full" onClick={() => run(b.startShare(false, true))}>
        <Smartphone size={18} aria-hidden="true" />
        {t("shareRecvStart")}
      </button>
    </Panel>
  );
}
