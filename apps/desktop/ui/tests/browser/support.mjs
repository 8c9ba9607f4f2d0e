// Drives the built page in Debian's Chromium against the fake backend.
import { mkdtempSync, readFileSync, existsSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import jsQR from "jsqr";
import { chromium } from "playwright-core";
import { after, before } from "node:test";
import { build } from "vite";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
// The page as `npm run build` leaves it, else as the normal build does.
export const dist =
  process.env.KORVEXA_UI_DIST ??
  [join(ui, "dist"), join(ui, "../../../build/relwithdebinfo/apps/desktop/ui/dist")].find((d) => existsSync(join(d, "index.html"))) ??
  join(ui, "dist");
export const policy = readFileSync(join(ui, "content-policy.txt"), "utf8").trim().split("\n").join("; ");

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".woff2": "font/woff2" };

/** Serves a folder the way the program serves its table: by extension, the
 *  page with the content security policy. */
export function serve(root) {
  return new Promise((done) => {
    const server = createServer((req, res) => {
      const path = new URL(req.url, "http://x").pathname;
      const file = join(root, path === "/" ? "index.html" : path);
      if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
        res.writeHead(404).end("404");
        return;
      }
      const headers = { "content-type": types[extname(file)] ?? "application/octet-stream" };
      if (file.endsWith(".html")) headers["content-security-policy"] = policy;
      res.writeHead(200, headers).end(readFileSync(file));
    });
    server.listen(0, "127.0.0.1", () => done({ url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() }));
  });
}

const bridges = new Map();
/** A bridge script as the program would inject it: the fake backend
 *  ("mock-bridge") or the test server's transport ("http-bridge"). */
export function bridgeScript(name = "mock-bridge") {
  if (!bridges.has(name)) bridges.set(name, bundle(name));
  return bridges.get(name);
}
function bundle(name) {
  return build({
    root: ui,
    configFile: false,
    logLevel: "warn",
    build: {
      write: false,
      lib: { entry: join(ui, `tests/bridges/${name}.ts`), formats: ["iife"], name: "bridge", fileName: name },
    },
  }).then((out) => out[0].output[0].code);
}

/** The dialog harness page, built beside the real one. */
export async function buildHarness() {
  const outDir = mkdtempSync(join(tmpdir(), "korvexa-harness-"));
  const { default: preact } = await import("@preact/preset-vite");
  const { default: tailwindcss } = await import("@tailwindcss/vite");
  await build({
    root: join(ui, "tests/harness"),
    configFile: false,
    logLevel: "warn",
    plugins: [preact({ prerender: { enabled: false } }), tailwindcss()],
    build: { outDir, emptyOutDir: true, rollupOptions: { input: join(ui, "tests/harness/dialogs.html") } },
  });
  return outDir;
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(":")) {
    const p = join(dir, "chromium");
    if (existsSync(p)) return p;
  }
  return "/usr/bin/chromium";
}

/** Headless Chromium with nothing of its own reaching the network; each run
 *  gets a fresh profile folder. `args` are further switches. */
export function launch(args = []) {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...args],
  });
}

/** Playwright skips a clock call in a frame whose script context is not
 *  ready at that moment, without an error; the page's clock then keeps
 *  running from the real time. The call is repeated until the page reads the
 *  paused time back. */
async function pauseAt(page, time) {
  const at = typeof time === "number" ? time : time.getTime();
  for (let tries = 0; tries < 50; tries++) {
    const now = await page.evaluate(() => Date.now());
    if (now === at) return;
    if (now > at) throw new Error(`the page's clock is already past ${new Date(at).toISOString()}`);
    await page.clock.pauseAt(at);
  }
  throw new Error("the page's clock did not pause");
}

/** Opens the page with the fake backend holding `state`; collects console
 *  errors, uncaught errors and policy violations. */
export async function open(browser, base, { state = {}, hash = "", clock = false, path = "/index.html", init, ...context } = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 800 }, ...context });
  const page = await ctx.newPage();
  const problems = [];
  // The browser asks for /favicon.ico by itself; the page never does.
  page.on("console", (m) => {
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) problems.push(`console: ${m.text()} ${m.location().url}`);
  });
  page.on("pageerror", (e) => problems.push(`error: ${e.message}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.addInitScript((s) => (window.__mockInit = s), state);
  await page.addInitScript({ content: await bridgeScript() });
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install();
  await page.goto(`${base}${path}${hash}`);
  const app = {
    page,
    emit: (event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]),
    setState: (patch) => page.evaluate((p) => window.__mock.setState(p), patch),
    calls: (cmd) => page.evaluate((c) => window.__mock.calls.filter((x) => !c || x.cmd === c), cmd),
    problems: async () => [...problems, ...(await page.evaluate(() => window.__violations))],
    close: () => ctx.close(),
    /** Stops the page's clock a second ahead: from then on its timers fire
     *  only as the test runs the clock on. */
    pauseClock: async () => pauseAt(page, (await page.evaluate(() => Date.now())) + 1000),
    /** Stops the page's clock at `time` (a Date or epoch ms). */
    pauseAt: (time) => pauseAt(page, time),
  };
  return app;
}

/** A drawn QR code read back from a screenshot of it: the decoder's result
 *  (`data` the text, `chunks` its segments), or null. */
export async function readQr(locator) {
  const png = (await locator.screenshot()).toString("base64");
  const image = await locator.page().evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    [canvas.width, canvas.height] = [img.naturalWidth, img.naturalHeight];
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    return { width: canvas.width, height: canvas.height, data: Array.from(ctx.getImageData(0, 0, canvas.width, canvas.height).data) };
  }, png);
  return jsQR(Uint8ClampedArray.from(image.data), image.width, image.height);
}

/** One browser and the built page's server for the tests of a file; each
 *  extra folder gets a server of its own too. */
export function setup(...folders) {
  const env = { browser: undefined, server: undefined, servers: [] };
  before(async () => {
    const roots = await Promise.all(folders.map((f) => (typeof f === "function" ? f() : f)));
    [env.browser, env.server, ...env.servers] = await Promise.all([launch(), serve(dist), ...roots.map(serve)]);
  });
  after(async () => {
    await env.browser?.close();
    for (const s of [env.server, ...env.servers]) s?.close();
  });
  return env;
}
