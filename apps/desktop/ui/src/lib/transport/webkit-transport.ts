import type { Transport } from "./transport";

/** The bridge the program injects into its own page at document start. */
export interface PageBridge {
  invoke(name: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    korvexa?: PageBridge;
  }
}

/** The program's transport: every request is the bridge's one "call". */
export function webkitTransport(bridge: PageBridge): Transport {
  return {
    call: (cmd, args) => bridge.invoke("call", { cmd, args }),
    listen: (event, handler) => bridge.listen(event, handler),
  };
}
