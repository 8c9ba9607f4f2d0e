import { useState } from "preact/hooks";
import { Sheet } from "../../components/ui/sheet";
import { useNow } from "../../components/ui/use-now";
import { useApp } from "../../lib/app-context";
import { formatDuration, formatSize } from "../../lib/format";
import type { Approval } from "../../lib/state";

type Choice = "rename" | "skip" | "overwrite";

/** The first pending incoming transfer, over every page, until the backend no
 *  longer lists it. The conflict choice outlives each approval. */
export function ApprovalDialog() {
  const { s } = useApp();
  const [choice, setChoice] = useState<Choice>("rename");
  const first = s.approvals[0];
  if (!first) return null;
  return <ApprovalSheet key={first.transferId} a={first} choice={choice} setChoice={setChoice} />;
}

function ApprovalSheet(props: { a: Approval; choice: Choice; setChoice: (c: Choice) => void }) {
  const { a, choice, setChoice } = props;
  const { b, s, t, run } = useApp();
  const lang = s.settings.language;
  const now = useNow(a.expiresAt != null);
  const title = t("approveTitle", { peer: a.peerName });
  const decline = () => run(b.decline(a.transferId));
  const accept = () => run(b.approve(a.transferId, a.conflicts.length > 0 ? choice : undefined));
  const options: [Choice, string][] = [
    ["rename", t("cRename")],
    ["skip", t("cSkip")],
    ...(s.caps.receiveFolder ? ([["overwrite", t("cOverwrite")]] as [Choice, string][]) : []),
  ];
  return (
    <Sheet label={title} onClose={decline}>
      <div class="flex flex-col gap-4">
        <h2 class="text-lg font-bold">{title}</h2>
        <p class="truncate text-2xl font-bold">{a.name}</p>
        <p class="num text-sm text-soft">
          {[
            t("items", { n: a.fileCount }),
            formatSize(a.totalSize, lang),
            ...(a.freeSpace != null ? [t("free", { size: formatSize(a.freeSpace, lang) })] : []),
          ].join(" · ")}
        </p>
        {a.fileCount > 1 && (
          <div class="max-h-36 overflow-y-auto rounded-xl bg-sunk p-3 text-sm" data-testid="approval-files">
            {a.files.map((f) => (
              <p class="truncate">{f}</p>
            ))}
            {a.fileCount > a.files.length && <p class="text-soft">{t("andMore", { n: a.fileCount - a.files.length })}</p>}
          </div>
        )}
        {a.conflicts.length > 0 && (
          <>
            <p class="text-sm font-semibold text-gold">{t("approveConflict", { names: a.conflicts.slice(0, 3).join(", ") })}</p>
            <label class="flex flex-col gap-2 text-sm font-semibold">
              {t("conflictAsk")}
              <select class="field" value={choice} onChange={(e) => setChoice((e.target as HTMLSelectElement).value as Choice)}>
                {options.map(([value, text]) => (
                  <option value={value}>{text}</option>
                ))}
              </select>
            </label>
          </>
        )}
        {a.expiresAt != null && (
          <p class="num text-sm text-soft">{t("approveExpires", { time: formatDuration((a.expiresAt - now) / 1000, lang) })}</p>
        )}
        <div class="grid grid-cols-2 gap-2">
          <button type="button" class="btn btn-quiet" onClick={decline}>
            {t("decline")}
          </button>
          <button type="button" class="btn btn-main" onClick={accept}>
            {t("approve")}
          </button>
        </div>
      </div>
    </Sheet>
  );
}
