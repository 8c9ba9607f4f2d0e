import { Download, FolderOpen, History, RotateCcw, Search, Trash2 } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { EmptyState } from "../../components/ui/empty-state";
import { MoreMenu, type MoreItem } from "../../components/ui/more-menu";
import { Panel } from "../../components/ui/panel";
import { SearchField } from "../../components/ui/search-field";
import { TransferTile } from "../../components/ui/transfer-row";
import { useApp } from "../../lib/app-context";
import { formatDate, formatDuration, formatSize } from "../../lib/format";
import { transferErrorText, type Key } from "../../lib/i18n/translate";
import type { TransferView } from "../../lib/state";

interface Query {
  search: string;
  direction: string;
  status: string;
}
const start: Query = { search: "", direction: "all", status: "all" };
const directions: [string, Key][] = [
  ["all", "all"],
  ["send", "hSent"],
  ["receive", "hReceived"],
];
const statuses: [string, Key][] = [
  ["all", "all"],
  ["completed", "hCompleted"],
  ["failed", "hFailed"],
];
const statusTone = (status: string) => (status === "completed" ? "text-good" : status === "failed" ? "text-bad" : "text-soft");

export function HistoryPage() {
  const { s, t, b, run, ask } = useApp();
  const lang = s.settings.language;
  const [query, setQuery] = useState<Query>(start);
  const [rows, setRows] = useState<TransferView[] | null>(null);
  const fetches = useRef(0);

  useEffect(() => {
    const mine = ++fetches.current;
    run(
      b.history(query).then((reply) => {
        // Only the newest fetch of a page still shown counts.
        if (mine === fetches.current) setRows(reply as TransferView[]);
      }),
    );
  }, [query, s.historyRev]);
  useEffect(
    () => () => {
      fetches.current = -1;
    },
    [],
  );

  const filtered = query.search !== "" || query.direction !== "all" || query.status !== "all";
  const empty = rows === null || rows.length === 0;
  const set = (patch: Partial<Query>) => setQuery((q) => ({ ...q, ...patch }));
  const clear = () =>
    run(
      ask({ title: t("clearHistoryAsk"), body: t("clearHistoryBody"), yes: t("clearHistory"), bad: true }).then((yes) =>
        yes ? b.clearHistory() : undefined,
      ),
    );
  const menu = (x: TransferView): MoreItem[] => [
    ...(x.status === "failed" && x.direction === "send" ? [{ icon: <RotateCcw size={16} />, text: t("retry"), on: () => run(b.resume(x.id)) }] : []),
    ...(x.status === "completed" && s.caps.openFiles && x.path
      ? [{ icon: <FolderOpen size={16} />, text: t("openFolder"), on: () => run(b.saveTransfer(x.id)) }]
      : []),
    { icon: <Trash2 size={16} />, text: t("delete"), bad: true, on: () => run(b.deleteHistory(x.id)) },
  ];
  const figures = (x: TransferView) => {
    const out = [t(x.direction === "send" ? "to" : "from", { name: x.peerName }), formatSize(x.totalSize, lang)];
    if (x.fileCount > 1) out.push(t("items", { n: x.fileCount }));
    if (x.status === "completed" && x.startedAt && x.completedAt) out.push(formatDuration((x.completedAt - x.startedAt) / 1000, lang));
    if (x.status === "completed" && (x.avgSpeed ?? 0) > 0) out.push(`${formatSize(x.avgSpeed as number, lang)}/s`);
    out.push(formatDate(x.completedAt ?? x.createdAt, lang));
    return out;
  };

  return (
    <div class="max-w-4xl">
      <h1 class="sr-only">{t("history")}</h1>
      <Panel
        title={t("history")}
        action={
          <div class="flex items-center gap-2">
            <button type="button" class="btn btn-quiet min-h-9 px-3 text-sm" disabled={empty} onClick={() => run(b.exportHistoryCsv())}>
              <Download size={16} aria-hidden="true" />
              {t("exportCsv")}
            </button>
            <button
              type="button"
              class="btn-icon disabled:opacity-50"
              aria-label={t("clearHistory")}
              title={t("clearHistory")}
              disabled={empty}
              onClick={clear}
            >
              <Trash2 size={18} />
            </button>
          </div>
        }
      >
        {(filtered || !empty) && (
          <div class="mb-3 flex flex-wrap gap-2">
            <SearchField v={query.search} set={(search) => set({ search })} label={t("searchHistory")} />
            <select class="field w-auto" aria-label={t("direction")} value={query.direction} onChange={(e) => set({ direction: (e.target as HTMLSelectElement).value })}>
              {directions.map(([v, k]) => (
                <option value={v}>{t(k)}</option>
              ))}
            </select>
            <select class="field w-auto" aria-label={t("status")} value={query.status} onChange={(e) => set({ status: (e.target as HTMLSelectElement).value })}>
              {statuses.map(([v, k]) => (
                <option value={v}>{t(k)}</option>
              ))}
            </select>
          </div>
        )}
        {rows === null ? (
          <p class="py-6 text-center text-sm text-soft">{t("loading")}</p>
        ) : rows.length === 0 ? (
          filtered ? (
            <EmptyState icon={<Search size={26} />} title={t("noMatch")} hint={t("noMatchHint")} />
          ) : (
            <EmptyState icon={<History size={26} />} title={t("noHistory")} hint={t("noHistoryHint")} />
          )
        ) : (
          <ul aria-label={t("history")} class="divide-y divide-line">
            {rows.map((x) => (
              <li key={x.id} class="flex items-center gap-3 py-3" data-transfer={x.id}>
                <TransferTile x={x} />
                <div class="min-w-0 flex-1">
                  <p class="truncate font-bold" title={x.name}>
                    {x.name}
                  </p>
                  <p class="num truncate text-sm text-soft">{figures(x).join(" · ")}</p>
                  {x.error && x.status !== "completed" && <p class="text-sm text-bad">{transferErrorText(lang, x.error)}</p>}
                </div>
                <span class={`hidden text-sm font-bold sm:inline ${statusTone(x.status)}`}>{t(`st_${x.status}` as Key)}</span>
                <MoreMenu items={menu(x)} />
              </li>
            ))}
          </ul>
        )}
      </Panel>
    </div>
  );
}
