import { useId, useState } from "preact/hooks";
import { FolderSync, X } from "lucide-preact";
import { Panel } from "../../components/ui/panel";
import { Switch } from "../../components/ui/switch";
import { useApp } from "../../lib/app-context";

/** The watched folders whose new files go to a device by themselves. */
export function AutoSendPanel() {
  const { s, b, t, run, go } = useApp();
  const [chosen, setChosen] = useState("");
  const id = useId();
  const name = (device: string) => s.devices.find((d) => d.id === device)?.name ?? "?";
  // A choice whose device is no longer trusted falls back to the first, as the
  // drop-down then shows.
  const destination = s.devices.some((d) => d.id === chosen) ? chosen : (s.devices[0]?.id ?? "");
  return (
    <Panel
      title={
        <span class="block">
          {t("autoTitle")}
          <span class="mt-1 block text-sm font-normal text-soft">{t("autoHint")}</span>
        </span>
      }
    >
      <ul class="flex flex-col">
        {s.autoSend.map((rule) => (
          <li key={rule.id} class="flex items-center gap-3 border-t border-line py-1">
            <FolderSync size={20} class="flex-none text-blue" aria-hidden="true" />
            <div class="min-w-0 flex-1">
              <Switch
                label={rule.folder}
                hint={
                  rule.error
                    ? t(rule.error === "folder-missing" ? "autoErrFolder" : "autoErrSend")
                    : t("autoTo", { name: name(rule.device) })
                }
                on={rule.on}
                set={(on) => run(b.setAutoSend(rule.id, on))}
              />
            </div>
            <button
              type="button"
              class="btn-icon"
              aria-label={t("autoRemove", { name: rule.folder })}
              title={t("autoRemove", { name: rule.folder })}
              onClick={() => run(b.removeAutoSend(rule.id))}
            >
              <X size={18} />
            </button>
          </li>
        ))}
      </ul>
      {s.devices.length === 0 ? (
        <button type="button" class="btn btn-quiet mt-3" onClick={() => go("devices")}>
          {t("addDevice")}
        </button>
      ) : (
        <div class="mt-3 flex flex-wrap items-end gap-2 border-t border-line pt-3">
          <label for={id} class="flex min-w-0 flex-1 flex-col gap-1 text-sm font-semibold">
            {t("autoDevice")}
            <select id={id} class="field w-full" value={destination} onChange={(e) => setChosen(e.currentTarget.value)}>
              {s.devices.map((d) => (
                <option value={d.id}>{d.name}</option>
              ))}
            </select>
          </label>
          <button type="button" class="btn btn-quiet" onClick={() => run(b.addAutoSend(destination))}>
            {t("autoAdd")}
          </button>
        </div>
      )}
    </Panel>
  );
}
