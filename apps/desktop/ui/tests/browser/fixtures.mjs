// Snapshot rows for the page tests.
export const device = (id, over = {}) => ({
  id, name: `Device ${id}`, type: "laptop", os: "Linux", online: true, via: "lan", lastSeen: 0,
  trusted: true, autoReceive: false, verified: "code", link: "none", ...over,
});

export const transfer = (id, over = {}) => ({
  id, direction: "send", peerId: "a", peerName: "Laptop", kind: "file", name: `${id}.bin`, mime: null,
  status: "transferring", error: null, totalSize: 4096, fileCount: 1, doneBytes: 1024, doneFiles: 0,
  currentFile: null, chunkSize: 1024, chunkCount: 4, speed: 0, eta: null, avgSpeed: null,
  verification: "none", relay: false, createdAt: 1_900_000_000_000, startedAt: null, completedAt: null,
  path: null, scheduledAt: null, ...over,
});

export const staged = (id, over = {}) => ({ id, name: `${id}.txt`, size: 1024, files: 1, folder: false, ...over });

export const received = (id, over = {}) => ({
  id, name: `${id}.jpg`, path: `/home/u/in/${id}.jpg`, size: 1000, peerName: "Laptop",
  receivedAt: 1_900_000_000_000, exists: true, ...over,
});
