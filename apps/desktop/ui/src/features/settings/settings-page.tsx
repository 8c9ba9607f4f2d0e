import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { Panel } from "../../components/ui/panel";
import { SelectSetting, SettingRow, TextSetting } from "../../components/ui/setting-row";
import { Switch } from "../../components/ui/switch";
import { useApp } from "../../lib/app-context";
import { formatSize } from "../../lib/format";
import type { Key } from "../../lib/i18n/translate";
import type { Settings } from "../../lib/state";
import { AutoSendPanel } from "./auto-send-panel";

interface StorageReport {
  location: string;
  free: number | null;
  receivedBytes: number;
  partialBytes: number;
}
interface DiagnosticRow {
  id: string;
  ok: boolean | null;
  detail: string;
}

const sizeLabel = (kb: number, unit: string) => (kb < 1024 ? `${kb} KB${unit}` : `${kb / 1024} MB${unit}`);
const chunks = [256, 512, 1024, 2048, 4096, 8192];
const speeds = [0, 512, 1024, 2048, 5120, 10240, 25600, 51200];
const notifyKeys: [string, Key][] = [
  ["incoming", "nIncoming"],
  ["started", "nStarted"],
  ["completed", "nCompleted"],
  ["failed", "nFailed"],
  ["newDevice", "nNew"],
  ["sound", "nSound"],
  ["hideNames", "nHide"],
];

function Diagnostics() {
  const { s, b, t, run } = useApp();
  const [rows, setRows] = useState<DiagnosticRow[] | "busy" | null>(null);
  const check = () => {
    setRows("busy");
    run(
      b.diagnostics().then(
        (reply) => setRows(reply as DiagnosticRow[]),
        (e: unknown) => {
          setRows(null);
          throw e;
        },
      ),
    );
  };
  const result = (row: DiagnosticRow): [Key, string] => {
    if (row.ok === true) return ["dOk", "text-good"];
    if (row.ok === false && row.id === "signaling") return ["dFar", s.lan === "on" ? "text-soft" : "text-bad"];
    if (row.ok === false) return ["dBad", "text-bad"];
    return ["dNone", "text-soft"];
  };
  return (
    <div class="mt-3 border-t border-line pt-3">
      <div class="flex items-center justify-between gap-3">
        <h3 class="font-semibold">{t("diag")}</h3>
        <button type="button" class="btn btn-quiet min-h-9 px-3 text-sm" disabled={rows === "busy"} onClick={check}>
          {t(rows === "busy" ? "sigConnecting" : "diagRun")}
        </button>
      </div>
      {Array.isArray(rows) && (
        <dl class="mt-2 flex flex-col gap-1 text-sm">
          {rows.map((row) => {
            const [key, tone] = result(row);
            return (
              <div class="flex justify-between gap-3" data-testid={`diag-${row.id}`}>
                <dt>{t(`d_${row.id}` as Key)}</dt>
                <dd class={`font-bold ${tone}`}>{t(key)}</dd>
              </div>
            );
          })}
        </dl>
      )}
    </div>
  );
}

function StorageReportBlock() {
  const { s, b, t, run } = useApp();
  const lang = s.settings.language;
  const [report, setReport] = useState<StorageReport | null>(null);
  const refresh = () => b.storage().then((r) => setReport(r as StorageReport));
  useEffect(() => run(refresh()), [s.historyRev, s.settings.receiveDir]);
  const rows: [Key, string][] = [
    ["stLocation", report?.location ? report.location : t("webDirNone")],
    ["stFree", report && report.free !== null && report.free !== undefined ? formatSize(report.free, lang) : "?"],
    ["stReceived", formatSize(report?.receivedBytes ?? 0, lang)],
    ["stPartial", formatSize(report?.partialBytes ?? 0, lang)],
  ];
  return (
    <>
      <dl class="num grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
        {rows.map(([key, value]) => (
          <>
            <dt class="text-soft">{t(key)}</dt>
            <dd class="min-w-0 truncate text-right font-semibold" data-testid={key}>
              {value}
            </dd>
          </>
        ))}
      </dl>
      <button type="button" class="btn btn-quiet mt-3" onClick={() => run(b.clearTemp().then(refresh))}>
        {t("clearTemp")}
      </button>
    </>
  );
}

function Rows(props: { children: ComponentChildren }) {
  return <div class="flex flex-col divide-y divide-line">{props.children}</div>;
}

export function SettingsPage() {
  const { s, b, t, run, go, ask } = useApp();
  const st = s.settings;
  const caps = s.caps;
  const patch = (p: Partial<Settings>) => run(b.updateSettings(p));
  const flag = (label: Key, key: keyof Settings, hint?: Key) => (
    <Switch label={t(label)} hint={hint && t(hint)} on={st[key] === true} set={(on) => patch({ [key]: on })} />
  );
  const conflict = async (value: string) => {
    if (value === "overwrite") {
      const yes = await ask({ title: t("overwriteAsk"), body: t("overwriteBody"), yes: t("overwriteYes"), bad: true });
      if (!yes) return;
    }
    patch({ conflictPolicy: value });
  };
  return (
    <div class="mx-auto flex max-w-[48rem] flex-col gap-4">
      <h1 class="text-2xl font-bold">{t("settings")}</h1>
      <Panel title={t("gGeneral")}>
        <Rows>
          <TextSetting label={t("deviceName")} value={st.deviceName} set={(v) => patch({ deviceName: v })} />
          <SelectSetting
            label={t("language")}
            value={st.language}
            opts={[
              ["id", "Bahasa Indonesia"],
              ["en", "English"],
            ]}
            set={(v) => patch({ language: v })}
          />
          <SelectSetting
            label={t("theme")}
            value={st.theme}
            opts={[
              ["system", t("thSystem")],
              ["light", t("thLight")],
              ["dark", t("thDark")],
            ]}
            set={(v) => patch({ theme: v as Settings["theme"] })}
          />
          {caps.startup && flag("startOnBoot", "startOnBoot")}
          {caps.startup && flag("startMin", "startMinimized")}
          {caps.startup && flag("closeToTray", "closeToTray")}
        </Rows>
      </Panel>
      <Panel title={t("gReceiving")}>
        <Rows>
          {caps.receiveFolder && (
            <SettingRow label={t("receiveDir")} hint={st.receiveDir || t("webDirNone")}>
              {(id) => (
                <button id={id} type="button" class="btn btn-quiet w-full" onClick={() => run(b.chooseReceiveDir())}>
                  {t(st.receiveDir ? "change" : "pickFolder")}
                </button>
              )}
            </SettingRow>
          )}
          {flag("autoReceive", "autoReceive")}
          <SelectSetting
            label={t("policy")}
            value={st.receivePolicy}
            opts={[
              ["autoTrusted", t("pAuto")],
              ["trustedOnly", t("pTrusted")],
              ["askEveryTime", t("pAsk")],
              ["manual", t("pManual")],
            ]}
            set={(v) => patch({ receivePolicy: v })}
          />
          <TextSetting
            label={t("maxAuto")}
            hint={t("maxAutoHint")}
            number
            value={String(st.maxAutoReceiveMb)}
            set={(v) => patch({ maxAutoReceiveMb: v === "" ? 0 : Number(v) })}
          />
          {caps.receiveFolder && (
            <SelectSetting
              label={t("conflict")}
              value={st.conflictPolicy}
              opts={[
                ["rename", t("cRename")],
                ["ask", t("cAsk")],
                ["skip", t("cSkip")],
                ["overwrite", t("cOverwrite")],
              ]}
              set={(v) => void conflict(v)}
            />
          )}
          {caps.receiveFolder && flag("senderFolders", "senderFolders")}
          {caps.receiveFolder && flag("keepStructure", "keepStructure")}
          {caps.receiveFolder && flag("skipDup", "skipDuplicates")}
        </Rows>
      </Panel>
      <Panel title={t("gTransfer")}>
        <Rows>
          <SelectSetting
            label={t("concurrent")}
            value={String(st.concurrentTransfers)}
            opts={[1, 2, 3, 4, 6, 8].map((n) => [String(n), String(n)])}
            set={(v) => patch({ concurrentTransfers: Number(v) })}
          />
          <SelectSetting
            label={t("chunk")}
            hint={t("chunkHint")}
            value={String(st.chunkSizeKb)}
            opts={chunks.map((n) => [String(n), sizeLabel(n, "")])}
            set={(v) => patch({ chunkSizeKb: Number(v) })}
          />
          <SelectSetting
            label={t("speedLimit")}
            value={String(st.speedLimitKb)}
            opts={speeds.map((n) => [String(n), n === 0 ? t("fNoLimit") : sizeLabel(n, "/s")])}
            set={(v) => patch({ speedLimitKb: Number(v) })}
          />
        </Rows>
      </Panel>
      <Panel title={t("gNetwork")}>
        <Rows>
          {caps.lan && flag("lanDiscovery", "lanDiscovery")}
          {caps.lan && flag("internet", "internetTransfer")}
          {flag("allowRelay", "allowRelay", "allowRelayHint")}
          <TextSetting label={t("sigUrl")} value={st.signalingUrl} set={(v) => patch({ signalingUrl: v })} />
        </Rows>
        <Diagnostics />
      </Panel>
      <Panel title={t("gNotifications")}>
        <Rows>
          {notifyKeys
            .filter(([key]) => key !== "newDevice" || caps.lan)
            .map(([key, label]) => (
              <Switch
                label={t(label)}
                on={st.notify[key] === true}
                set={(on) => patch({ notify: { ...st.notify, [key]: on } })}
              />
            ))}
        </Rows>
      </Panel>
      <Panel title={t("gPrivacy")}>
        <Rows>
          {caps.lan && flag("visible", "visible", "visibleHint")}
          <SettingRow label={t("trustedDevices")} hint={String(s.devices.length)}>
            {(id) => (
              <button id={id} type="button" class="btn btn-quiet w-full" onClick={() => go("devices")}>
                {t("manage")}
              </button>
            )}
          </SettingRow>
        </Rows>
      </Panel>
      <Panel title={t("gStorage")}>
        <StorageReportBlock />
      </Panel>
      {caps.autoSend && <AutoSendPanel />}
    </div>
  );
}
