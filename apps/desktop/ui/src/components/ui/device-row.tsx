import type { DeviceView } from "../../lib/state";
import { formatDate } from "../../lib/format";
import type { Translate } from "../../lib/i18n/translate";
import { useApp } from "../../lib/app-context";
import { DeviceIcon } from "./device-icon";

/** How a device is reached right now, or when it was last seen. */
export function deviceLinkText(d: DeviceView, t: Translate, language: string): string {
  if (d.link === "relay") return t("linkRelay");
  if (d.link === "direct") return t("linkDirect");
  if (d.link === "connecting") return t("linkConnecting");
  if (d.online) return t(d.via === "lan" ? "viaLan" : "viaInternet");
  return t("lastSeen", { time: formatDate(d.lastSeen, language) });
}

export function DeviceAvatar(props: { d: DeviceView }) {
  const { d } = props;
  return (
    <span class={`relative grid size-11 flex-none place-items-center rounded-xl ${d.online ? "bg-blue/15 text-blue" : "bg-sunk text-soft"}`}>
      <DeviceIcon type={d.type} />
      {d.online && <span class="absolute -right-0.5 -bottom-0.5 size-3 rounded-full border-2 border-panel bg-good" />}
    </span>
  );
}

export function DeviceRow(props: { d: DeviceView }) {
  const { d } = props;
  const { t, s, b, run } = useApp();
  return (
    <li class="flex items-center gap-3 py-2">
      <DeviceAvatar d={d} />
      <div class="min-w-0 flex-1">
        <p class="truncate font-bold">{d.name}</p>
        <p class="truncate text-sm text-soft">
          {d.os}, {deviceLinkText(d, t, s.settings.language)}
        </p>
      </div>
      {!d.trusted && (
        <button type="button" class="btn btn-quiet" onClick={() => run(b.pairNearby(d.id))}>
          {t("pair")}
        </button>
      )}
    </li>
  );
}

export function AddDeviceButtons() {
  const { t, pair } = useApp();
  return (
    <div class="flex flex-wrap justify-center gap-2">
      <button type="button" class="btn btn-main" onClick={() => pair("show")}>
        {t("addDevice")}
      </button>
      <button type="button" class="btn btn-quiet" onClick={() => pair("enter")}>
        {t("enterCode")}
      </button>
    </div>
  );
}
