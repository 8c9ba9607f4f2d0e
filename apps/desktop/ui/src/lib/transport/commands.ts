/** Every command the backend answers, by name (the bridge's command table). */
export const commands = [
  "state", "stage", "pickFiles", "pickFolder", "unstage", "clearStaged", "sendStaged", "copyText",
  "pause", "resume", "cancel", "approve", "decline", "startShare", "stopShare",
  "addAutoSend", "setAutoSend", "removeAutoSend",
  "startPairing", "joinPairing", "pairNearby", "confirmPairing", "closePairing",
  "deviceAuto", "deviceRename", "deviceRevoke",
  "settings", "chooseReceiveDir", "storage", "clearTemp", "diagnostics",
  "history", "deleteHistory", "clearHistory", "exportCsv", "received",
  "openReceivedFolder", "openFile", "showInFolder", "copyPath", "deleteFile", "renameFile",
  "openTransferFolder",
] as const;

export type Command = (typeof commands)[number];
