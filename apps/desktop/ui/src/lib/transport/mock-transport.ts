import type { StateView } from "../state";
import { commands } from "./commands";
import type { Transport } from "./transport";

// The one fake backend of the interface's tests: it knows the backend's
// command table, refuses every other name with "unknown" as the backend does,
// keeps a snapshot and pushes it as "state" after the commands that change it.

export type Reply = (args: Record<string, unknown>) => unknown;

export interface MockTransport extends Transport {
  /** The snapshot the mock holds; `setState` replaces parts of it. */
  readonly state: StateView;
  /** Every call in order, as the page sent it. */
  readonly calls: { cmd: string; args: Record<string, unknown> }[];
  /** Raises an event towards the page. */
  emit(event: string, payload: unknown): void;
  /** Changes the snapshot (settings and caps member by member) and pushes it
   *  as a "state" event. */
  setState(patch: Partial<StateView>): void;
  /** Answers a command by this function from now on (a thrown text rejects). */
  reply(cmd: string, fn: Reply): void;
}

export function sampleState(): StateView {
  return {
    ready: true,
    autoSend: [],
    share: null,
    platform: "linux",
    self: { id: "0123456789abcdef0123456789abcdef", name: "Workstation", type: "desktop", os: "Linux", version: "1.4.1" },
    settings: {
      deviceName: "Workstation",
      language: "en",
      theme: "light",
      startOnBoot: false,
      startMinimized: false,
      closeToTray: true,
      autoReceive: true,
      receiveDir: "/home/user/Downloads/KORVEXA",
      receivePolicy: "autoTrusted",
      conflictPolicy: "rename",
      maxAutoReceiveMb: 0,
      senderFolders: false,
      keepStructure: true,
      skipDuplicates: false,
      concurrentTransfers: 3,
      chunkSizeKb: 1024,
      speedLimitKb: 0,
      lanDiscovery: true,
      visible: true,
      internetTransfer: true,
      allowRelay: true,
      signalingUrl: "wss://signal.example/ws",
      notify: {},
    },
    signaling: "online",
    lan: "on",
    devices: [],
    nearby: [],
    staged: [],
    transfers: [],
    approvals: [],
    pairing: null,
    historyRev: 0,
    caps: {
      autoSend: true,
      folderPicker: true,
      receiveFolder: true,
      openFiles: true,
      lan: true,
      startup: true,
      share: true,
      schedule: true,
    },
  };
}

const known = new Set<string>(commands);
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v));
const base = (path: string) => path.replace(/\/+$/, "").split("/").pop() ?? path;

export function mockTransport(initial: Partial<StateView> = {}): MockTransport {
  // Settings and capabilities given in part keep the sample's other members.
  const merge = (base: StateView, patch: Partial<StateView>): StateView => ({
    ...base,
    ...clone(patch),
    settings: { ...base.settings, ...clone(patch.settings ?? {}) },
    caps: { ...base.caps, ...clone(patch.caps ?? {}) },
  });
  let state: StateView = merge(sampleState(), initial);
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const replies = new Map<string, Reply>();
  let staged = 0;

  const emit = (event: string, payload: unknown) => {
    for (const fn of [...(listeners.get(event) ?? [])]) fn(clone(payload));
  };
  const change = (patch: Partial<StateView>) => {
    state = merge(state, patch);
    queueMicrotask(() => emit("state", state));
  };
  const withoutApproval = (id: unknown) => ({ approvals: state.approvals.filter((a) => a.transferId !== id) });

  const defaults: Record<string, Reply> = {
    state: () => state,
    stage: ({ paths }) => {
      const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
      const items = list.map((p) => ({ id: `s${++staged}`, name: base(p), size: 0, files: 1, folder: false }));
      change({ staged: [...state.staged, ...items] });
      return null;
    },
    unstage: ({ id }) => (change({ staged: state.staged.filter((s) => s.id !== id) }), null),
    clearStaged: () => (change({ staged: [] }), null),
    approve: ({ id }) => (change(withoutApproval(id)), null),
    decline: ({ id }) => (change(withoutApproval(id)), null),
    settings: ({ patch }) => {
      if (patch && typeof patch === "object" && !Array.isArray(patch))
        change({ settings: { ...state.settings, ...(patch as object) } });
      return null;
    },
    storage: () => ({ location: state.settings.receiveDir, free: null, receivedBytes: 0, partialBytes: 0 }),
    clearTemp: () => 0,
    diagnostics: () => [],
    history: () => [],
    received: () => [],
  };

  return {
    get state() {
      return state;
    },
    calls,
    emit,
    setState: change,
    reply: (cmd, fn) => void replies.set(cmd, fn),
    async call(cmd, args) {
      const a = clone(args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      if (!known.has(cmd)) throw "unknown";
      const fn = replies.get(cmd) ?? defaults[cmd];
      return clone(fn ? await fn(a) : null) ?? null;
    },
    async listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => void set.delete(handler);
    },
  };
}
