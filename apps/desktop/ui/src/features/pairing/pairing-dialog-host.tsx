import { useApp, type PairMode } from "../../lib/app-context";
import { PairingDialog } from "./pairing-dialog";

/** Shows the pairing dialog while a mode is chosen or the backend has a
 *  pairing; a pairing that arrives by itself opens it in show mode. */
export function PairingDialogHost(props: { open: PairMode; setOpen: (mode: PairMode) => void }) {
  const { s, b } = useApp();
  if (props.open === null && s.pairing === null) return null;
  return (
    <PairingDialog
      initial={props.open ?? "show"}
      onClose={() => {
        props.setOpen(null);
        // Not through run: a failed close needs no toast, the dialog goes
        // once the snapshot has no pairing.
        b.closePairing().catch(() => {});
      }}
    />
  );
}
