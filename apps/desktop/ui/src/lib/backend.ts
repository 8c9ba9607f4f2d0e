import type { StateView } from "./state";
import { playChime } from "./chime";
import type { Transport } from "./transport/transport";

export interface Toast {
  level: string;
  code: string;
  detail?: string;
}

/** The page's one client of the backend: the latest snapshot, its listeners,
 *  and one method per command. */
export class Backend {
  state: StateView;
  readonly subs = new Set<() => void>();
  readonly toasts = new Set<(toast: Toast) => void>();

  private constructor(
    private readonly transport: Transport,
    first: StateView,
  ) {
    this.state = first;
  }

  /** Takes the first snapshot, then subscribes to the backend's events and the
   *  window's native drags; resolves only once all are in place. */
  static async create(transport: Transport): Promise<Backend> {
    const first = (await transport.call("state", {})) as StateView;
    const b = new Backend(transport, first);
    await transport.listen("state", (s) => {
      b.state = s as StateView;
      b.changed();
    });
    await transport.listen("toast", (t) => {
      for (const fn of [...b.toasts]) fn(t as Toast);
    });
    await transport.listen("sound", (good) => playChime(good === true));
    const drag = (detail: string) => window.dispatchEvent(new CustomEvent("korvexa-drag", { detail }));
    await transport.listen("drag-enter", () => drag("over"));
    await transport.listen("drag-over", () => drag("over"));
    await transport.listen("drag-leave", () => drag("leave"));
    await transport.listen("drag-drop", (p) => {
      drag("drop");
      const paths = (p as { paths?: unknown })?.paths;
      b.call("stage", { paths: Array.isArray(paths) ? paths : [] }).catch(() => {});
    });
    return b;
  }

  /** One backend command; a rejection is an Error whose message is the reply
   *  text, or "error" when the reply was not a text. */
  call<T = unknown>(cmd: string, args: object = {}): Promise<T> {
    return this.transport.call(cmd, args).then(
      (v) => v as T,
      (e) => Promise.reject(new Error(typeof e === "string" ? e : "error")),
    );
  }

  getState = () => this.state;
  subscribe(fn: () => void) {
    this.subs.add(fn);
    return () => void this.subs.delete(fn);
  }
  onToast(fn: (toast: Toast) => void) {
    this.toasts.add(fn);
    return () => void this.toasts.delete(fn);
  }
  private changed() {
    for (const fn of [...this.subs]) fn();
  }

  /** A picker command, then a fresh snapshot, so the staged list is current
   *  when the promise resolves. */
  async pick(cmd: "pickFiles" | "pickFolder") {
    await this.call(cmd);
    this.state = await this.call<StateView>("state");
    this.changed();
  }

  pickFiles = () => this.pick("pickFiles");
  pickFolder = () => this.pick("pickFolder");
  removeStaged = (id: string) => this.call("unstage", { id });
  clearStaged = () => this.call("clearStaged");
  sendStaged = (devices: string[], at?: number | null) => this.call("sendStaged", { devices, at: at ?? null });
  startShare = (files: boolean, upload: boolean) => this.call("startShare", { files, upload });
  stopShare = () => this.call("stopShare");
  copyText = (text: string) => this.call("copyText", { text });
  pause = (id: string) => this.call("pause", { id });
  resume = (id: string) => this.call("resume", { id });
  cancel = (id: string) => this.call("cancel", { id });
  approve = (id: string, conflict?: string) =>
    this.call("approve", conflict === undefined ? { id } : { id, conflict });
  decline = (id: string) => this.call("decline", { id });
  startPairing = () => this.call("startPairing");
  joinPairing = (input: string) => this.call("joinPairing", { input });
  pairNearby = (id: string) => this.call("pairNearby", { id });
  confirmPairing = (yes: boolean) => this.call("confirmPairing", { yes });
  closePairing = () => this.call("closePairing");
  setDeviceAutoReceive = (id: string, on: boolean) => this.call("deviceAuto", { id, on });
  renameDevice = (id: string, name: string) => this.call("deviceRename", { id, name });
  revokeDevice = (id: string) => this.call("deviceRevoke", { id });
  updateSettings = (patch: object) => this.call("settings", { patch });
  chooseReceiveDir = () => this.call("chooseReceiveDir");
  storage = () => this.call("storage");
  clearTemp = () => this.call<number>("clearTemp");
  diagnostics = () => this.call("diagnostics");
  addAutoSend = (device: string) => this.call("addAutoSend", { device });
  setAutoSend = (id: string, on: boolean) => this.call("setAutoSend", { id, on });
  removeAutoSend = (id: string) => this.call("removeAutoSend", { id });
  history = (filter: { search: string; direction: string; status: string }) => this.call("history", { ...filter });
  deleteHistory = (id: string) => this.call("deleteHistory", { id });
  clearHistory = () => this.call("clearHistory");
  exportHistoryCsv = () => this.call("exportCsv");
  received = () => this.call("received");
  openReceivedFolder = () => this.call("openReceivedFolder");
  openFile = (id: string) => this.call("openFile", { id });
  showInFolder = (id: string) => this.call("showInFolder", { id });
  copyPath = (id: string) => this.call("copyPath", { id });
  deleteFile = (id: string) => this.call("deleteFile", { id });
  renameFile = (id: string, name: string) => this.call("renameFile", { id, name });
  saveTransfer = (id: string) => this.call("openTransferFolder", { id });
  /** The desktop has no browser-side drop to add: native drops are staged
   *  from the drag events. */
  addDropped = (_items?: unknown) => Promise.resolve();
}
