// The snapshot the backend pushes whole with every change.

export type Signaling = "online" | "connecting" | "offline" | "off";

export interface Settings {
  deviceName: string;
  language: string;
  theme: "system" | "light" | "dark";
  startOnBoot: boolean;
  startMinimized: boolean;
  closeToTray: boolean;
  autoReceive: boolean;
  receiveDir: string;
  receivePolicy: string;
  conflictPolicy: string;
  maxAutoReceiveMb: number;
  senderFolders: boolean;
  keepStructure: boolean;
  skipDuplicates: boolean;
  concurrentTransfers: number;
  chunkSizeKb: number;
  speedLimitKb: number;
  lanDiscovery: boolean;
  visible: boolean;
  internetTransfer: boolean;
  allowRelay: boolean;
  signalingUrl: string;
  notify: Record<string, boolean>;
}

export interface DeviceView {
  id: string;
  name: string;
  type: string;
  os: string;
  online: boolean;
  via: "lan" | "internet" | null;
  lastSeen: number;
  trusted: boolean;
  autoReceive: boolean;
  verified: string | null;
  link: "none" | "connecting" | "direct" | "relay";
}

export type Status =
  | "pending"
  | "connecting"
  | "waitingApproval"
  | "transferring"
  | "paused"
  | "interrupted"
  | "resuming"
  | "verifying"
  | "completed"
  | "failed"
  | "cancelled";

export interface TransferView {
  id: string;
  direction: "send" | "receive";
  peerId: string;
  peerName: string;
  kind: string;
  name: string;
  mime: string | null;
  status: Status;
  error: string | null;
  totalSize: number;
  fileCount: number;
  doneBytes: number;
  doneFiles: number;
  currentFile: string | null;
  chunkSize: number;
  chunkCount: number;
  speed: number;
  eta: number | null;
  avgSpeed: number | null;
  verification: string;
  relay: boolean;
  createdAt: number;
  startedAt: number | null;
  completedAt: number | null;
  path: string | null;
  scheduledAt: number | null;
}

export interface Approval {
  transferId: string;
  peerId: string;
  peerName: string;
  name: string;
  files: string[];
  totalSize: number;
  fileCount: number;
  expiresAt: number | null;
  conflicts: string[];
  freeSpace: number | null;
}

export interface StagedItem {
  id: string;
  name: string;
  size: number;
  files: number;
  folder: boolean;
}

export interface PairingView {
  role: "creator" | "joiner";
  stage: string;
  code: string | null;
  qr: string | null;
  expiresAt: number;
  peer: { name: string; type: string; os: string } | null;
  sas: string | null;
  qrVerified: boolean;
  error: string | null;
}

export interface Caps {
  autoSend: boolean;
  folderPicker: boolean;
  receiveFolder: boolean;
  openFiles: boolean;
  lan: boolean;
  startup: boolean;
  share: boolean;
  schedule: boolean;
}

export interface ShareView {
  addresses: { label: string; url: string }[];
  name: string;
  files: number;
  total: number;
  upload: boolean;
  expiresAt: number;
  downloads: number;
  uploads: number;
  active: number;
}

/** A received file, as the `received` command lists it. */
export interface ReceivedView {
  id: string;
  name: string;
  path: string;
  size: number;
  peerName: string;
  receivedAt: number;
  exists: boolean;
}

export interface StateView {
  ready: boolean;
  autoSend: { id: string; folder: string; device: string; on: boolean; error: string | null }[];
  share: ShareView | null;
  platform: string;
  self: { id: string; name: string; type: string; os: string; version: string };
  settings: Settings;
  signaling: Signaling;
  lan: string;
  devices: DeviceView[];
  nearby: DeviceView[];
  staged: StagedItem[];
  transfers: TransferView[];
  approvals: Approval[];
  pairing: PairingView | null;
  historyRev: number;
  caps: Caps;
}

/** A transfer still under way: none of the three final states. */
export const isRunning = (status: Status) =>
  status !== "completed" && status !== "failed" && status !== "cancelled";
