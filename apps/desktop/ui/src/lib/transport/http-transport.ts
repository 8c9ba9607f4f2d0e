import type { Transport } from "./transport";

// For the test server that puts a real engine behind the pages: requests are
// POSTs of {cmd, args}, events a server-sent stream. Never part of the program.

type EventSourceLike = {
  addEventListener(type: string, listener: (e: MessageEvent) => void): void;
  removeEventListener(type: string, listener: (e: MessageEvent) => void): void;
};

export interface HttpTransportOptions {
  base?: string;
  fetch?: typeof fetch;
  events?: EventSourceLike;
}

export function httpTransport(options: HttpTransportOptions = {}): Transport {
  const base = options.base ?? "";
  const doFetch = options.fetch ?? fetch.bind(globalThis);
  let source = options.events;
  const events = () => (source ??= new EventSource(`${base}/events`));
  return {
    async call(cmd, args) {
      const res = await doFetch(`${base}/call`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ cmd, args }),
      });
      const text = await res.text();
      if (!res.ok) throw text;
      return text === "" ? null : JSON.parse(text);
    },
    async listen(event, handler) {
      const listener = (e: MessageEvent) => handler(JSON.parse(e.data));
      const es = events();
      es.addEventListener(event, listener);
      return () => es.removeEventListener(event, listener);
    },
  };
}
