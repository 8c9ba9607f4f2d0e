import { ArrowLeftRight, MonitorSmartphone } from "lucide-preact";
import { AddDeviceButtons, DeviceRow } from "../../components/ui/device-row";
import { DropZone } from "../../components/ui/drop-zone";
import { EmptyState } from "../../components/ui/empty-state";
import { Panel } from "../../components/ui/panel";
import { ReceiveStatusPanel } from "../../components/ui/receive-status-panel";
import { SharePanel } from "../../components/ui/share-panels";
import { TransferRow } from "../../components/ui/transfer-row";
import { useApp } from "../../lib/app-context";

export function HomePage() {
  const { s, t, go } = useApp();
  const seeAll = (page: "transfers" | "devices") => (
    <button type="button" class="text-sm font-semibold text-blue hover:underline" onClick={() => go(page)}>
      {t("seeAll")}
    </button>
  );
  return (
    <div class="grid gap-5 xl:grid-cols-[1fr_21rem]">
      <h1 class="sr-only">{t("home")}</h1>
      <div class="flex min-w-0 flex-col gap-5">
        <DropZone />
        <SharePanel />
        <Panel title={t("activity")} action={s.transfers.length > 0 && seeAll("transfers")}>
          {s.transfers.length > 0 ? (
            <ul class="divide-y divide-line">
              {s.transfers.slice(0, 4).map((x) => (
                <TransferRow key={x.id} x={x} />
              ))}
            </ul>
          ) : (
            <EmptyState icon={<ArrowLeftRight size={26} />} title={t("noActivity")} hint={t("noActivityHint")} />
          )}
        </Panel>
      </div>
      <div class="grid content-start gap-5 md:grid-cols-2 xl:grid-cols-1">
        <Panel title={t("yourDevices")} action={s.devices.length > 0 && seeAll("devices")}>
          {s.devices.length > 0 ? (
            <ul aria-label={t("yourDevices")}>
              {s.devices.slice(0, 5).map((d) => (
                <DeviceRow key={d.id} d={d} />
              ))}
            </ul>
          ) : (
            <EmptyState icon={<MonitorSmartphone size={26} />} title={t("noDevices")} hint={t("noDevicesHint")} action={<AddDeviceButtons />} />
          )}
          {s.caps.lan && s.nearby.length > 0 && (
            <div class="mt-3 border-t border-line pt-3">
              <h3 class="text-sm font-bold text-soft">{t("nearby")}</h3>
              <ul aria-label={t("nearby")}>
                {s.nearby.slice(0, 5).map((d) => (
                  <DeviceRow key={d.id} d={d} />
                ))}
              </ul>
            </div>
          )}
        </Panel>
        <ReceiveStatusPanel />
      </div>
    </div>
  );
}
