import { ArrowLeftRight } from "lucide-preact";
import { EmptyState } from "../../components/ui/empty-state";
import { Panel } from "../../components/ui/panel";
import { TransferRow } from "../../components/ui/transfer-row";
import { useApp } from "../../lib/app-context";
import { isRunning } from "../../lib/state";

export function TransfersPage() {
  const { s, t, go } = useApp();
  const running = s.transfers.filter((x) => isRunning(x.status));
  const finished = s.transfers.filter((x) => !isRunning(x.status));
  return (
    <div class="flex max-w-3xl flex-col gap-5">
      <h1 class="sr-only">{t("transfers")}</h1>
      {s.transfers.length === 0 && (
        <Panel title={t("transfers")}>
          <EmptyState
            icon={<ArrowLeftRight size={26} />}
            title={t("noActivity")}
            hint={t("noActivityHint")}
            action={
              <button type="button" class="btn btn-main" onClick={() => go("send")}>
                {t("send")}
              </button>
            }
          />
        </Panel>
      )}
      {running.length > 0 && (
        <Panel title={t("running")}>
          <ul aria-label={t("running")} class="divide-y divide-line">
            {running.map((x) => (
              <TransferRow key={x.id} x={x} />
            ))}
          </ul>
        </Panel>
      )}
      {finished.length > 0 && (
        <Panel
          title={t("finished")}
          action={
            <button type="button" class="text-sm font-semibold text-blue hover:underline" onClick={() => go("history")}>
              {t("history")}
            </button>
          }
        >
          <ul aria-label={t("finished")} class="divide-y divide-line">
            {finished.map((x) => (
              <TransferRow key={x.id} x={x} />
            ))}
          </ul>
        </Panel>
      )}
    </div>
  );
}
