import type { ComponentChildren, FunctionComponent } from "preact";
import { ArrowDownToLine, ArrowLeftRight, History, House, Info, MonitorSmartphone, Send, Settings } from "lucide-preact";
import { Logo } from "../components/ui/logo";
import { AboutPage } from "../features/about/about-page";
import { ApprovalDialog } from "../features/approval/approval-dialog";
import { DevicesPage } from "../features/devices/devices-page";
import { HistoryPage } from "../features/history/history-page";
import { HomePage } from "../features/home/home-page";
import { ReceivePage } from "../features/receive/receive-page";
import { DropTarget } from "../features/send/drop-target";
import { SendPage } from "../features/send/send-page";
import { SettingsPage } from "../features/settings/settings-page";
import { TransfersPage } from "../features/transfers/transfers-page";
import { pages, useApp, type Page } from "../lib/app-context";
import type { Key } from "../lib/i18n/translate";
import { isRunning } from "../lib/state";

const icons: Record<Page, typeof House> = {
  home: House,
  send: Send,
  receive: ArrowDownToLine,
  devices: MonitorSmartphone,
  transfers: ArrowLeftRight,
  history: History,
  settings: Settings,
  about: Info,
};

const views: Record<Page, FunctionComponent> = {
  home: HomePage,
  send: SendPage,
  receive: ReceivePage,
  devices: DevicesPage,
  transfers: TransfersPage,
  history: HistoryPage,
  settings: SettingsPage,
  about: AboutPage,
};

const bottomBar: Page[] = ["home", "send", "receive", "devices", "history"];

/** The connection line: the local network counts as ready while the server
 *  is not reachable. */
function connection(signaling: string, lan: string): { key: Key; color: string } {
  if (signaling !== "online" && lan === "on") return { key: "sigLan", color: "bg-good" };
  switch (signaling) {
    case "online":
      return { key: "sigOnline", color: "bg-good" };
    case "connecting":
      return { key: "sigConnecting", color: "bg-gold" };
    case "offline":
      return { key: "sigOffline", color: "bg-bad" };
    default:
      return { key: "sigOff", color: "bg-soft" };
  }
}

/** One page of a navigation list: its icon and label, the current page marked. */
function NavButton(props: { page: Page; iconSize: number; class: string; current: string; idle: string; children?: ComponentChildren }) {
  const { t, page, go } = useApp();
  const Icon = icons[props.page];
  const current = props.page === page;
  return (
    <button
      type="button"
      aria-current={current ? "page" : undefined}
      onClick={() => go(props.page)}
      class={`${props.class} ${current ? props.current : props.idle}`}
    >
      <Icon size={props.iconSize} aria-hidden="true" />
      {t(props.page)}
      {props.children}
    </button>
  );
}

export function AppShell() {
  const { s, t, page, go } = useApp();
  const running = s.transfers.filter((x) => isRunning(x.status)).length;
  const line = connection(s.signaling, s.lan);
  const View = views[page];
  return (
    <DropTarget>
      <a
        href="#main"
        class="btn btn-main sr-only focus:not-sr-only focus:fixed focus:top-3 focus:left-3 focus:z-[70]"
        onClick={(e) => {
          e.preventDefault();
          document.getElementById("main")?.focus();
        }}
      >
        {t("skip")}
      </a>
      <div class="mx-auto min-h-screen max-w-[86rem] lg:grid lg:grid-cols-[15rem_1fr]">
        <aside class="sticky top-0 hidden h-screen p-5 lg:block">
          <div class="flex items-center gap-3">
            <Logo size={40} />
            <span class="text-xl font-extrabold tracking-tight">KORVEXA</span>
          </div>
          <nav aria-label={t("nav")} class="mt-8 flex flex-col gap-1">
            {pages.map((p) => (
              <NavButton
                page={p}
                iconSize={20}
                class="flex min-h-11 items-center gap-3 rounded-xl px-3 font-semibold"
                current="bg-[linear-gradient(100deg,#1f4fff,#6d2ff2)] text-white"
                idle="text-soft hover:bg-sunk hover:text-ink"
              >
                {p === "transfers" && running > 0 && (
                  <span class="num ml-auto grid min-w-6 place-items-center rounded-full bg-[#f3b93a] px-1.5 text-xs font-bold text-[#081238]">
                    {running}
                  </span>
                )}
              </NavButton>
            ))}
          </nav>
        </aside>
        <div class="min-w-0">
          <header class="sticky top-0 z-10 flex items-center gap-3 bg-page/85 px-4 py-3 backdrop-blur-md sm:px-6">
            <span class="lg:hidden">
              <Logo size={36} />
            </span>
            <div class="min-w-0 flex-1">
              <p class="truncate font-bold">{s.self.name}</p>
              <p class="flex items-center gap-2 text-sm text-soft" data-testid="signaling" data-state={s.signaling}>
                <span class={`size-2 rounded-full ${line.color}`} />
                {t(line.key)}
              </p>
            </div>
            <button type="button" class="btn-icon lg:hidden" aria-label={t("about")} title={t("about")} onClick={() => go("about")}>
              <Info size={20} />
            </button>
            <button type="button" class="btn-icon" aria-label={t("settings")} title={t("settings")} onClick={() => go("settings")}>
              <Settings size={20} />
            </button>
          </header>
          <main id="main" tabIndex={-1} class="px-4 pt-2 pb-28 outline-none sm:px-6 lg:pb-10">
            <View />
          </main>
        </div>
      </div>
      <nav
        aria-label={t("nav")}
        class="fixed inset-x-0 bottom-0 z-10 grid grid-cols-5 border-t border-line bg-page/95 pb-[env(safe-area-inset-bottom)] backdrop-blur-md lg:hidden"
      >
        {bottomBar.map((p) => (
          <NavButton
            page={p}
            iconSize={22}
            class="flex min-h-16 flex-col items-center justify-center gap-1 text-xs font-bold"
            current="text-blue"
            idle="text-soft"
          />
        ))}
      </nav>
      <ApprovalDialog />
    </DropTarget>
  );
}
