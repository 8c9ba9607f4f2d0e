import { useState } from "preact/hooks";
import { useApp, type DialogRequest } from "../../lib/app-context";
import { Sheet } from "./sheet";

/** A confirmation, or with a label a one-line text entry. Every answer goes
 *  to the request, then the provider drops it. */
export function AskDialog(props: { d: DialogRequest; close: () => void }) {
  const { d, close } = props;
  const { t } = useApp();
  const [text, setText] = useState(d.value ?? "");
  const answer = (a: string | true | null) => {
    d.done(a);
    close();
  };
  const blocked = d.label !== undefined && text.trim() === "";
  return (
    <Sheet label={d.title} onClose={() => answer(null)}>
      <form
        method="dialog"
        class="flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          if (!blocked) answer(d.label === undefined ? true : text);
        }}
      >
        <h2 class="text-xl font-bold">{d.title}</h2>
        {d.body && <p class="text-soft">{d.body}</p>}
        {d.label !== undefined && (
          <label class="flex flex-col gap-2 text-sm font-semibold">
            {d.label}
            <input
              class="field"
              type="text"
              autofocus
              maxLength={200}
              value={text}
              onInput={(e) => setText((e.target as HTMLInputElement).value)}
            />
          </label>
        )}
        <div class="flex justify-end gap-2">
          <button type="button" class="btn btn-quiet" onClick={() => answer(null)}>
            {t("cancel")}
          </button>
          <button type="submit" class={`btn ${d.bad ? "btn-bad" : "btn-main"}`} disabled={blocked}>
            {d.yes}
          </button>
        </div>
      </form>
    </Sheet>
  );
}
