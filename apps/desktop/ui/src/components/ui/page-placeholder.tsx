import { useApp } from "../../lib/app-context";
import type { Key } from "../../lib/i18n/translate";

/** A page whose content is not built yet: its title only. */
export function PagePlaceholder(props: { title: Key }) {
  const { t } = useApp();
  return (
    <section class="panel p-5">
      <h1 class="text-2xl font-bold">{t(props.title)}</h1>
    </section>
  );
}
