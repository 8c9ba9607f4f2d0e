import { useContext } from "preact/hooks";
import { FilePlus, FolderPlus } from "lucide-preact";
import { useApp } from "../../lib/app-context";
import { DragContext } from "./drag-context";

const rings = [0.12, 0.24, 0.4, 0.6, 0.84];

/** The hero panel: the drop text and the pick buttons. A pick that leaves
 *  something staged (also a cancelled one over earlier items) goes on to the
 *  send page. */
export function DropZone(props: { compact?: boolean }) {
  const { compact = false } = props;
  const { s, t, b, run, go } = useApp();
  const over = useContext(DragContext);
  const pick = (fn: () => Promise<void>) =>
    run(
      fn().then(() => {
        if (b.getState().staged.length > 0) go("send");
      }),
    );
  return (
    <section
      class={`pool flex flex-col justify-center gap-5 px-6 sm:px-10 ${compact ? "min-h-52 py-8" : "min-h-80 py-12"}`}
      data-over={over}
      aria-label={t("dropTitle")}
    >
      <div class="rings" aria-hidden="true">
        {rings.map((scale) => (
          <i style={{ "--s": scale }} />
        ))}
      </div>
      <div class="max-w-lg">
        <h2 class={`font-extrabold tracking-tight ${compact ? "text-2xl" : "text-3xl sm:text-4xl"}`}>{t(over ? "dropNow" : "dropTitle")}</h2>
        <p class="mt-2 text-white/80">{t("dropHint")}</p>
      </div>
      <div class="flex flex-wrap gap-3">
        <button type="button" class="btn btn-light" onClick={() => pick(b.pickFiles)}>
          <FilePlus size={18} aria-hidden="true" />
          {t("pickFiles")}
        </button>
        {s.caps.folderPicker && (
          <button type="button" class="btn btn-glass" onClick={() => pick(b.pickFolder)}>
            <FolderPlus size={18} aria-hidden="true" />
            {t("pickFolder")}
          </button>
        )}
      </div>
    </section>
  );
}
