import { useApp } from "../../lib/app-context";
import { Panel } from "./panel";
import { Switch } from "./switch";

const automatic = (policy: string) => policy === "autoTrusted" || policy === "trustedOnly";

/** Whether files are taken without asking, and where they go. */
export function ReceiveStatusPanel() {
  const { s, t, b, run } = useApp();
  const { autoReceive, receivePolicy, receiveDir } = s.settings;
  const on = autoReceive && automatic(receivePolicy);
  const set = (next: boolean) =>
    run(
      b.updateSettings(
        next ? (automatic(receivePolicy) ? { autoReceive: true } : { autoReceive: true, receivePolicy: "autoTrusted" }) : { autoReceive: false },
      ),
    );
  return (
    <Panel title={t("receiveStatus")}>
      <Switch label={t(on ? "autoOn" : "autoOff")} on={on} set={set} />
      {s.caps.receiveFolder && (
        <div class="mt-3 border-t border-line pt-3">
          <p class="text-sm break-all text-soft">{t("savedTo", { dir: receiveDir })}</p>
          <div class="mt-2 flex flex-wrap gap-2">
            <button type="button" class="btn btn-quiet" onClick={() => run(b.chooseReceiveDir())}>
              {t("change")}
            </button>
            {s.caps.openFiles && (
              <button type="button" class="btn btn-quiet" onClick={() => run(b.openReceivedFolder())}>
                {t("openFolder")}
              </button>
            )}
          </div>
        </div>
      )}
    </Panel>
  );
}
