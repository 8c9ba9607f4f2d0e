import type { ComponentChildren } from "preact";
import { useEffect, useId, useState } from "preact/hooks";

/** One row of a settings panel: the label (with an optional hint) tied to
 *  the control by a generated id. */
export function SettingRow(props: { label: string; hint?: string; children: (id: string) => ComponentChildren }) {
  const id = useId();
  return (
    <div class="grid gap-2 py-2 sm:grid-cols-[1fr_15rem] sm:items-center sm:gap-4">
      <label for={id} class="min-w-0">
        <span class="block font-semibold">{props.label}</span>
        {props.hint && <span class="block text-sm text-soft">{props.hint}</span>}
      </label>
      <div class="min-w-0">{props.children(id)}</div>
    </div>
  );
}

export function SelectSetting(props: {
  label: string;
  hint?: string;
  value: string;
  opts: [string, string][];
  set: (value: string) => void;
  disabled?: boolean;
}) {
  return (
    <SettingRow label={props.label} hint={props.hint}>
      {(id) => (
        <select
          id={id}
          class="field w-full"
          value={props.value}
          disabled={props.disabled}
          onChange={(e) => {
            const el = e.currentTarget;
            const value = el.value;
            // The stored value stays shown until a snapshot says otherwise.
            el.value = props.value;
            props.set(value);
          }}
        >
          {props.opts.map(([value, text]) => (
            <option value={value}>{text}</option>
          ))}
        </select>
      )}
    </SettingRow>
  );
}

/** A one-line text whose pending text is committed when the field loses the
 *  focus (Enter blurs it); a new stored value replaces the pending text. */
export function TextSetting(props: { label: string; hint?: string; value: string; set: (value: string) => void; number?: boolean }) {
  const [text, setText] = useState(props.value);
  useEffect(() => setText(props.value), [props.value]);
  return (
    <SettingRow label={props.label} hint={props.hint}>
      {(id) => (
        <input
          id={id}
          class="field w-full"
          type="text"
          inputMode={props.number ? "numeric" : undefined}
          value={text}
          onInput={(e) => {
            const el = e.currentTarget;
            const next = props.number ? el.value.replace(/\D/g, "") : el.value;
            el.value = next;
            setText(next);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") e.currentTarget.blur();
          }}
          onBlur={() => {
            if (text !== props.value) props.set(text);
          }}
        />
      )}
    </SettingRow>
  );
}
