import { MonitorSmartphone, Pencil, Radar, ShieldCheck, Trash2 } from "lucide-preact";
import { AddDeviceButtons, DeviceAvatar, DeviceRow, deviceLinkText } from "../../components/ui/device-row";
import { EmptyState } from "../../components/ui/empty-state";
import { MoreMenu } from "../../components/ui/more-menu";
import { Panel } from "../../components/ui/panel";
import { Switch } from "../../components/ui/switch";
import { useApp } from "../../lib/app-context";
import type { DeviceView } from "../../lib/state";

const linkTone = (d: DeviceView) => (d.link === "relay" ? "text-gold" : d.online ? "text-good" : "text-soft");

function DeviceCard(props: { d: DeviceView }) {
  const { d } = props;
  const { s, b, t, run, ask, prompt } = useApp();
  const rename = async () => {
    const name = await prompt({ title: t("rename"), label: t("newName"), value: d.name });
    if (name !== null) run(b.renameDevice(d.id, name));
  };
  const revoke = async () => {
    const yes = await ask({ title: t("revokeAsk", { name: d.name }), body: t("revokeBody"), yes: t("revoke"), bad: true });
    if (yes) run(b.revokeDevice(d.id));
  };
  return (
    <article class="flex flex-col gap-3 rounded-2xl border border-line p-4" aria-label={d.name}>
      <div class="flex items-start gap-3">
        <DeviceAvatar d={d} />
        <div class="min-w-0 flex-1">
          <p class="truncate font-bold">{d.name}</p>
          <p class="truncate text-sm text-soft">{d.os}</p>
          <p class={`truncate text-sm font-semibold ${linkTone(d)}`}>{deviceLinkText(d, t, s.settings.language)}</p>
        </div>
        <MoreMenu
          items={[
            { icon: <Pencil size={16} aria-hidden="true" />, text: t("rename"), on: rename },
            { icon: <Trash2 size={16} aria-hidden="true" />, text: t("revoke"), on: revoke, bad: true },
          ]}
        />
      </div>
      <p class="flex items-center gap-1.5 text-sm text-soft">
        <ShieldCheck size={16} class="text-good" aria-hidden="true" />
        {t(d.verified === "qr" ? "verifiedQr" : "verifiedCode")}
      </p>
      <Switch label={t("autoReceiveDevice")} on={d.autoReceive} set={(on) => run(b.setDeviceAutoReceive(d.id, on))} />
    </article>
  );
}

export function DevicesPage() {
  const { s, t, pair } = useApp();
  const any = s.devices.length > 0;
  return (
    <div class="mx-auto flex max-w-5xl flex-col gap-4">
      <h1 class="text-2xl font-bold">{t("devices")}</h1>
      <Panel
        title={t("yourDevices")}
        action={
          any && (
            <div class="flex gap-2">
              <button type="button" class="btn btn-quiet min-h-9 px-3 text-sm" onClick={() => pair("enter")}>
                {t("enterCode")}
              </button>
              <button type="button" class="btn btn-main min-h-9 px-3 text-sm" onClick={() => pair("show")}>
                {t("addDevice")}
              </button>
            </div>
          )
        }
      >
        {any ? (
          <div class="grid gap-3 md:grid-cols-2">
            {s.devices.map((d) => (
              <DeviceCard key={d.id} d={d} />
            ))}
          </div>
        ) : (
          <EmptyState
            icon={<MonitorSmartphone size={26} aria-hidden="true" />}
            title={t("noDevices")}
            hint={t("noDevicesHint")}
            action={<AddDeviceButtons />}
          />
        )}
      </Panel>
      {s.caps.lan && (
        <Panel title={t("nearby")}>
          {s.nearby.length > 0 ? (
            <ul class="flex flex-col divide-y divide-line">
              {s.nearby.map((d) => (
                <DeviceRow key={d.id} d={d} />
              ))}
            </ul>
          ) : (
            <EmptyState icon={<Radar size={26} aria-hidden="true" />} title={t("noNearby")} hint={t("noNearbyHint")} />
          )}
        </Panel>
      )}
    </div>
  );
}
