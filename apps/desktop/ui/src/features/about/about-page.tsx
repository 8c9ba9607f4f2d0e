import { ExternalLink } from "lucide-preact";
import { Logo } from "../../components/ui/logo";
import { Panel } from "../../components/ui/panel";
import { useApp } from "../../lib/app-context";
import type { Key } from "../../lib/i18n/translate";
import { PrivacyNotice } from "./privacy-notice";

/** The help entries, in the order they are shown. */
export const helpOrder = (share: boolean) => (share ? [1, 6, 7, 2, 3, 4, 5] : [1, 2, 3, 4, 5]);

/** The device id in groups of eight, for reading aloud. */
export const groupId = (id: string) => id.match(/.{1,8}/g)?.join(" ") ?? "";

export function AboutPage() {
  const { s, t } = useApp();
  return (
    <div class="mx-auto flex max-w-3xl flex-col gap-4">
      <section class="panel flex flex-col gap-5 p-6 sm:flex-row">
        <Logo size={76} />
        <div class="flex min-w-0 flex-col gap-2">
          <h1 class="text-4xl font-extrabold tracking-tight">KORVEXA</h1>
          <p class="font-semibold text-gold">{t("tagline")}</p>
          <p class="text-soft">{t("aboutBody")}</p>
          <p>{t("version", { v: s.self.version })}</p>
          <p>{t("developer")}</p>
          <p class="flex items-center gap-2">
            <ExternalLink size={16} aria-hidden="true" />
            orbimsoft.com
          </p>
          <p class="text-sm text-soft">
            {t("deviceId")}: <span class="num select-all" data-testid="device-id">{groupId(s.self.id)}</span>
          </p>
        </div>
      </section>
      <Panel title={t("help")}>
        <div>
          {helpOrder(s.caps.share).map((n, i) => (
            <details class={i > 0 ? "border-t border-line" : ""}>
              <summary class="py-3 font-semibold">{t(`h${n}q` as Key)}</summary>
              <p class="pb-3 text-soft">{t(`h${n}a` as Key)}</p>
            </details>
          ))}
        </div>
      </Panel>
      <Panel>
        <details>
          <summary class="text-lg font-bold">{t("privacy")}</summary>
          <PrivacyNotice lang={s.settings.language} />
        </details>
      </Panel>
    </div>
  );
}
