// The interface in headless Chromium against the fake backend: time to the
// first render of the frame, time to apply one snapshot of 1000 transfers and
// 200 devices, and the size of the main script and style sheet.
//   node bench/ui/ui-bench.mjs   (after the interface is built: the page of
//   `npm run build`, else of the normal build; KORVEXA_UI_DIST names another)
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { dist, launch, open, serve } from "../../apps/desktop/ui/tests/browser/support.mjs";

const rounds = Number(process.env.ROUNDS ?? 15);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(2)} ms`;

const assets = readdirSync(join(dist, "assets"));
for (const [label, re] of [["main script", /^index-.*\.js$/], ["style sheet", /^index-.*\.css$/]]) {
  const file = assets.find((f) => re.test(f));
  const plain = readFileSync(join(dist, "assets", file));
  const packed = brotliCompressSync(plain, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  console.log(`${label.padEnd(12)} ${file}: ${(plain.length / 1024).toFixed(1)} KB plain, ${(packed.length / 1024).toFixed(1)} KB Brotli`);
}

const browser = await launch();
const server = await serve(dist);

// First render: from the start of navigation to the connection line in the DOM.
function markFirstFrame() {
  new MutationObserver((_, observer) => {
    if (!document.querySelector('[data-testid="signaling"]')) return;
    window.__firstFrame = performance.now();
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true });
}
const firsts = [];
for (let i = 0; i < rounds; i++) {
  const app = await open(browser, server.url, { init: markFirstFrame });
  await app.page.getByTestId("signaling").waitFor();
  firsts.push(
    await app.page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0];
      return window.__firstFrame - nav.startTime;
    }),
  );
  await app.close();
}

// One big snapshot: the event handed over, the render, then style and layout.
const app = await open(browser, server.url, { hash: "#/transfers" });
await app.page.getByTestId("signaling").waitFor();
const applies = await app.page.evaluate(async (n) => {
  const base = window.__mock.state;
  const transfers = Array.from({ length: 1000 }, (_, i) => ({
    id: `t${i}`, direction: i % 2 ? "send" : "receive", peerId: `d${i % 200}`, peerName: `Device ${i % 200}`,
    kind: "file", name: `file-${i}.bin`, mime: null, status: ["transferring", "completed", "paused", "failed"][i % 4],
    error: null, totalSize: 1e9, fileCount: 3, doneBytes: i * 1e6, doneFiles: 1, currentFile: `file-${i}.bin`,
    chunkSize: 1048576, chunkCount: 954, speed: 5e6, eta: 30, avgSpeed: 5e6, verification: "pending", relay: false,
    createdAt: Date.now() - i * 1000, startedAt: null, completedAt: null, path: null, scheduledAt: null,
  }));
  const devices = Array.from({ length: 200 }, (_, i) => ({
    id: `d${i}`.padEnd(32, "0"), name: `Device ${i}`, type: "laptop", os: "Linux", online: i % 3 > 0, via: "lan",
    lastSeen: Date.now(), trusted: true, autoReceive: false, verified: "code", link: "direct",
  }));
  const times = [];
  // The first few events also compile the code they run: warm-up, not counted.
  for (let i = -3; i < n; i++) {
    const snapshot = { ...base, transfers: transfers.map((t) => ({ ...t, doneBytes: t.doneBytes + i })), devices };
    const t0 = performance.now();
    window.__mock.emit("state", snapshot);
    await new Promise((r) => setTimeout(r, 0));
    void document.body.offsetHeight;
    if (i >= 0) times.push(performance.now() - t0);
  }
  return times;
}, rounds * 2);
await app.close();
await browser.close();
server.close();

console.log(`first render of the frame: median ${ms(median(firsts))} (${rounds} loads)`);
console.log(`one state event, 1000 transfers and 200 devices: median ${ms(median(applies))}, worst ${ms(Math.max(...applies))} (${applies.length} events; target: within one 16 ms frame)`);
