// Snapshot rows shared by the devices and settings tests.

/** A trusted, offline device last seen on 5 January 2026. */
export function device(id, over = {}) {
  return {
    id, name: `Device ${id}`, type: "laptop", os: "Linux", online: false, via: null, lastSeen: Date.UTC(2026, 0, 5, 9, 30),
    trusted: true, autoReceive: false, verified: "code", link: "none", ...over,
  };
}
