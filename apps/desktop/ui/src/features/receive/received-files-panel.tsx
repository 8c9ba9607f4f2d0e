import { ArrowDownToLine, Copy, FolderOpen, Pencil, Search, Trash2 } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { EmptyState } from "../../components/ui/empty-state";
import { FileIcon } from "../../components/ui/file-icon";
import { MoreMenu, type MoreItem } from "../../components/ui/more-menu";
import { Panel } from "../../components/ui/panel";
import { SearchField } from "../../components/ui/search-field";
import { useApp } from "../../lib/app-context";
import { fileTypeOf, formatDate, formatSize, type FileType } from "../../lib/format";
import type { Key } from "../../lib/i18n/translate";
import type { ReceivedView } from "../../lib/state";

const types: ("all" | FileType)[] = ["all", "image", "video", "audio", "document", "archive", "app", "other"];
const sorts = { new: "sNew", old: "sOld", big: "sBig", small: "sSmall", name: "sName" } as const;
type Sort = keyof typeof sorts;

/** The most rows drawn at once; search, filter and sort see them all. */
const shown = 500;

/** The rows that match, in the chosen order; equal keys keep the reply's
 *  order. */
export function arrange(rows: ReceivedView[], search: string, type: string, sort: Sort): ReceivedView[] {
  const q = search.toLowerCase();
  const kept = rows.filter((r) => r.name.toLowerCase().includes(q) && (type === "all" || fileTypeOf(r.name) === type));
  const by: Record<Sort, (a: ReceivedView, b: ReceivedView) => number> = {
    new: (a, b) => b.receivedAt - a.receivedAt,
    old: (a, b) => a.receivedAt - b.receivedAt,
    big: (a, b) => b.size - a.size,
    small: (a, b) => a.size - b.size,
    name: (a, b) => a.name.localeCompare(b.name),
  };
  return kept.sort(by[sort]);
}

export function ReceivedFilesPanel() {
  const { s, t, b, run, ask, prompt } = useApp();
  const lang = s.settings.language;
  const [rows, setRows] = useState<ReceivedView[] | null>(null);
  const [search, setSearch] = useState("");
  const [type, setType] = useState("all");
  const [sort, setSort] = useState<Sort>("new");
  const fetches = useRef(0);

  useEffect(() => {
    const mine = ++fetches.current;
    run(
      b.received().then((reply) => {
        // A reply to an older fetch, or one after the page was left, is dropped.
        if (mine === fetches.current) setRows(reply as ReceivedView[]);
      }),
    );
  }, [s.historyRev]);
  useEffect(
    () => () => {
      fetches.current = -1;
    },
    [],
  );

  const list = rows ? arrange(rows, search, type, sort) : [];
  const menu = (r: ReceivedView): MoreItem[] => [
    ...(s.caps.openFiles && r.exists
      ? [
          { icon: <FolderOpen size={16} />, text: t("showInFolder"), on: () => run(b.showInFolder(r.id)) },
          { icon: <Copy size={16} />, text: t("copyPath"), on: () => run(b.copyPath(r.id)) },
        ]
      : []),
    ...(r.exists
      ? [
          {
            icon: <Pencil size={16} />,
            text: t("rename"),
            on: () =>
              run(
                prompt({ title: t("rename"), label: t("newName"), value: r.name }).then((name) =>
                  name === null ? undefined : b.renameFile(r.id, name),
                ),
              ),
          },
        ]
      : []),
    {
      icon: <Trash2 size={16} />,
      text: t("delete"),
      bad: true,
      on: () =>
        run(
          ask({ title: t("deleteAsk", { name: r.name }), body: t("deleteBody"), yes: t("delete"), bad: true }).then((yes) =>
            yes ? b.deleteFile(r.id) : undefined,
          ),
        ),
    },
  ];

  return (
    <Panel title={t("receivedFiles")}>
      {rows !== null && rows.length > 0 && (
        <div class="mb-3 flex flex-wrap gap-2">
          <SearchField v={search} set={setSearch} label={t("searchFiles")} />
          <select class="field w-auto" aria-label={t("type")} value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
            {types.map((x) => (
              <option value={x}>{t(x === "all" ? "all" : (`t_${x}` as Key))}</option>
            ))}
          </select>
          <select class="field w-auto" aria-label={t("sort")} value={sort} onChange={(e) => setSort((e.target as HTMLSelectElement).value as Sort)}>
            {(Object.keys(sorts) as Sort[]).map((x) => (
              <option value={x}>{t(sorts[x])}</option>
            ))}
          </select>
        </div>
      )}
      {rows === null ? (
        <p class="py-6 text-center text-sm text-soft">{t("loading")}</p>
      ) : rows.length === 0 ? (
        <EmptyState icon={<ArrowDownToLine size={26} />} title={t("noReceived")} hint={t("noReceivedHint")} />
      ) : list.length === 0 ? (
        <EmptyState icon={<Search size={26} />} title={t("noMatch")} hint={t("noMatchHint")} />
      ) : (
        <ul aria-label={t("receivedFiles")} class="divide-y divide-line">
          {list.slice(0, shown).map((r) => (
            <li key={r.id} class="flex items-center gap-3 py-2">
              <span class="grid size-10 flex-none place-items-center rounded-xl bg-violet/15 text-violet">
                <FileIcon name={r.name} />
              </span>
              <div class="min-w-0 flex-1">
                <p class="truncate font-semibold" title={r.path}>
                  {r.name}
                </p>
                <p class="num truncate text-sm text-soft">
                  {[formatSize(r.size, lang), t("from", { name: r.peerName }), r.exists ? formatDate(r.receivedAt, lang) : t("gone")].join(" · ")}
                </p>
              </div>
              {r.exists && (
                <button type="button" class="btn btn-quiet min-h-9 px-3 text-sm" onClick={() => run(b.openFile(r.id))}>
                  {t("open")}
                </button>
              )}
              <MoreMenu items={menu(r)} />
            </li>
          ))}
        </ul>
      )}
    </Panel>
  );
}
