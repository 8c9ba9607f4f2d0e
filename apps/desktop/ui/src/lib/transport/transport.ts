/** How the page reaches the backend: one request kind and named events. */
export interface Transport {
  /** Runs one backend command; rejects with the backend's reply text. */
  call(cmd: string, args: object): Promise<unknown>;
  /** Subscribes to a backend event; resolves with the function that ends it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

/** The events the backend and the web view raise towards the page. */
export const backendEvents = ["state", "toast", "sound"] as const;
export const dragEvents = ["drag-enter", "drag-over", "drag-leave", "drag-drop"] as const;
