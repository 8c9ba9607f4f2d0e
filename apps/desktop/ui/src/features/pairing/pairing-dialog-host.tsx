import { useState } from "preact/hooks";
import { Sheet } from "../../components/ui/sheet";
import { useApp, type PairMode } from "../../lib/app-context";
import { QrScanner } from "./qr-scanner";

/** The pairing dialog's frame: open in "show" or "enter" mode. The pairing
 *  steps themselves fill it in later. */
export function PairingDialogHost(props: { mode: PairMode }) {
  const { b, t, run, pair } = useApp();
  const [scan, setScan] = useState(false);
  if (!props.mode) return null;
  const close = () => {
    setScan(false);
    pair(null);
    run(b.closePairing());
  };
  return (
    <Sheet label={t("pairTitle")} onClose={close}>
      <div class="flex flex-col gap-4">
        <h2 class="text-xl font-bold">{t("pairTitle")}</h2>
        {props.mode === "enter" &&
          (scan ? (
            <QrScanner
              onCode={(text) => {
                setScan(false);
                run(b.joinPairing(text));
              }}
              onStop={() => setScan(false)}
            />
          ) : (
            <button type="button" class="btn btn-quiet" onClick={() => setScan(true)}>
              {t("pairScan")}
            </button>
          ))}
        <button type="button" class="btn btn-quiet" onClick={close}>
          {t("close")}
        </button>
      </div>
    </Sheet>
  );
}
