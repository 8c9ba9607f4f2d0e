import { MonitorSmartphone, Send, X } from "lucide-preact";
import { useState } from "preact/hooks";
import { AddDeviceButtons, DeviceAvatar, deviceLinkText } from "../../components/ui/device-row";
import { DropZone } from "../../components/ui/drop-zone";
import { EmptyState } from "../../components/ui/empty-state";
import { FileIcon } from "../../components/ui/file-icon";
import { Panel } from "../../components/ui/panel";
import { SharePanel, ShareFilesPanel } from "../../components/ui/share-panels";
import { Switch } from "../../components/ui/switch";
import { useNow } from "../../components/ui/use-now";
import { useApp } from "../../lib/app-context";
import { formatSize } from "../../lib/format";
import { toLocalInput } from "../../lib/local-time";

function StagedPanel() {
  const { s, t, b, run } = useApp();
  const lang = s.settings.language;
  const total = s.staged.reduce((sum, x) => sum + x.size, 0);
  return (
    <Panel
      title={t("stagedTitle")}
      action={
        s.staged.length > 0 && (
          <button type="button" class="text-sm font-semibold text-blue hover:underline" onClick={() => run(b.clearStaged())}>
            {t("clearAll")}
          </button>
        )
      }
    >
      {s.staged.length === 0 ? (
        <p class="py-6 text-center text-sm text-soft">{t("stagedEmpty")}</p>
      ) : (
        <>
          <ul aria-label={t("stagedTitle")} class="divide-y divide-line">
            {s.staged.map((x) => (
              <li key={x.id} class="flex items-center gap-3 py-2">
                <span class="grid size-10 flex-none place-items-center rounded-xl bg-blue/15 text-blue">
                  <FileIcon name={x.name} kind={x.folder ? "folder" : "file"} />
                </span>
                <div class="min-w-0 flex-1">
                  <p class="truncate font-semibold" title={x.name}>
                    {x.name}
                  </p>
                  <p class="num text-sm text-soft">
                    {formatSize(x.size, lang)}
                    {x.folder && `, ${t("items", { n: x.files })}`}
                  </p>
                </div>
                <button
                  type="button"
                  class="btn-icon"
                  aria-label={t("remove", { name: x.name })}
                  title={t("remove", { name: x.name })}
                  onClick={() => run(b.removeStaged(x.id))}
                >
                  <X size={18} />
                </button>
              </li>
            ))}
          </ul>
          <p class="num mt-2 border-t border-line pt-3 text-right font-bold" data-testid="staged-total">
            {formatSize(total, lang)}
          </p>
        </>
      )}
    </Panel>
  );
}

function DestinationPanel() {
  const { s, t, b, run, go } = useApp();
  const [chosen, setChosen] = useState<string[]>([]);
  const [scheduleOn, setScheduleOn] = useState(false);
  const [when, setWhen] = useState("");
  // Read at each rendering; the clock renders again each second while the
  // schedule is on, so a time that passes disables the button.
  useNow(scheduleOn);
  const now = Date.now();
  const trusted = s.devices;
  // A device revoked meanwhile drops out of the selection by itself.
  const selection = chosen.filter((id) => trusted.some((d) => d.id === id));
  const at = scheduleOn && when !== "" ? new Date(when).getTime() : null;
  const disabled =
    s.staged.length === 0 || selection.length === 0 || (scheduleOn && (at === null || Number.isNaN(at) || at <= now));
  const label =
    selection.length === 0 ? t("sendPick") : t(scheduleOn ? "schedButton" : "sendButton", { n: selection.length });
  const toggle = (id: string) => setChosen((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]));
  const send = () =>
    run(
      b.sendStaged(selection, scheduleOn ? at : null).then(() => {
        setChosen([]);
        setScheduleOn(false);
        go("transfers");
      }),
    );

  if (trusted.length === 0)
    return (
      <Panel title={t("sendTo")}>
        <EmptyState icon={<MonitorSmartphone size={26} />} title={t("noDevices")} hint={t("noDevicesHint")} action={<AddDeviceButtons />} />
      </Panel>
    );
  return (
    <Panel title={t("sendTo")}>
      <p class="mb-3 text-sm text-soft">{t("chooseDevice")}</p>
      <div class="flex flex-col gap-2">
        {trusted.map((d) => {
          const on = selection.includes(d.id);
          return (
            <button
              key={d.id}
              type="button"
              role="checkbox"
              aria-checked={on}
              onClick={() => toggle(d.id)}
              class={`flex w-full items-center gap-3 rounded-2xl border-2 p-3 text-left ${on ? "border-blue bg-blue/10" : "border-line"}`}
            >
              <DeviceAvatar d={d} />
              <span class="min-w-0 flex-1">
                <span class="block truncate font-bold">{d.name}</span>
                <span class="block text-sm text-soft">
                  {d.online ? deviceLinkText(d, t, s.settings.language) : t(on ? "willQueue" : "offline")}
                </span>
              </span>
            </button>
          );
        })}
      </div>
      {s.caps.schedule && (
        <div class="mt-4 border-t border-line pt-3">
          <Switch
            label={t("schedTitle")}
            hint={t("schedHint")}
            on={scheduleOn}
            set={(next) => {
              if (next) setWhen(toLocalInput(Date.now() + 3600000));
              setScheduleOn(next);
            }}
          />
          {scheduleOn && (
            <label class="mt-2 flex flex-col gap-1 text-sm">
              <span class="font-semibold">{t("schedWhen")}</span>
              <input
                type="datetime-local"
                class="field num"
                value={when}
                min={toLocalInput(now)}
                onInput={(e) => setWhen((e.target as HTMLInputElement).value)}
              />
            </label>
          )}
        </div>
      )}
      <button type="button" class="btn btn-main mt-4 w-full" disabled={disabled} onClick={send}>
        <Send size={18} aria-hidden="true" />
        {label}
      </button>
    </Panel>
  );
}

export function SendPage() {
  const { t } = useApp();
  return (
    <div class="flex flex-col gap-5">
      <h1 class="sr-only">{t("send")}</h1>
      <DropZone compact />
      <SharePanel />
      <div class="grid gap-5 lg:grid-cols-2">
        <div class="flex min-w-0 flex-col gap-5">
          <StagedPanel />
          <ShareFilesPanel />
        </div>
        <div class="min-w-0">
          <DestinationPanel />
        </div>
      </div>
    </div>
  );
}
