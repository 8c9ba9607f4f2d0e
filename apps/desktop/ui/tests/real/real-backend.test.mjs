// The pages on real engines: the test server of the shell puts two engines
// behind two pages in headless Chromium, either trusting each other already
// or meeting through the server's signaling service to pair. Runs inside
// desktop-session.sh (a loopback-only network namespace) with the server's
// path in KORVEXA_UI_SERVER.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import { bridgeScript, launch, readQr } from "../browser/support.mjs";

const root = mkdtempSync(join(process.env.KORVEXA_TEST_ROOT ?? tmpdir(), "real-"));
let browser;
let sites;

/** The test server with these switches; its sites once it serves, and a stop
 *  that waits for it to end. */
async function startServer(args) {
  assert.ok(process.env.KORVEXA_UI_SERVER, "KORVEXA_UI_SERVER names the test server");
  const server = spawn(process.env.KORVEXA_UI_SERVER, args, {
    env: { ...process.env, TMPDIR: root },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const ended = new Promise((done) => server.once("exit", done));
  const lines = createInterface({ input: server.stdout });
  const ready = await new Promise((done, fail) => {
    ended.then((code) => fail(new Error(`test server ended with ${code}`)));
    lines.on("line", (line) => line.startsWith("ready ") && done(JSON.parse(line.slice(6))));
  });
  const stop = async () => {
    server.stdin.end();
    await ended;
  };
  return { sites: ready, stop };
}

let paired;
before(async () => {
  paired = await startServer(["--two"]);
  sites = paired.sites;
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await paired?.stop();
});

const base = (site) => `http://127.0.0.1:${site.port}`;
/** A command straight to an engine, as the page sends it. */
async function call(site, cmd, args = {}) {
  const res = await fetch(`${base(site)}/call`, { method: "POST", body: JSON.stringify({ cmd, args }) });
  const text = await res.text();
  return res.ok ? { ok: true, value: JSON.parse(text) } : { ok: false, error: text };
}
const post = (site, path, body) => fetch(`${base(site)}${path}`, { method: "POST", body: JSON.stringify(body) });
/** Polls until `ready` holds, for what only the engine shows. */
async function until(ready, limit = 30_000) {
  for (const end = Date.now() + limit; !(await ready()); ) {
    assert.ok(Date.now() < end, "timed out waiting");
    await new Promise((done) => setTimeout(done, 100));
  }
}
/** Skips a test whose commands this build does not carry out yet. */
async function needs(t, site, cmds) {
  for (const [cmd, args] of cmds) {
    const r = await call(site, cmd, args);
    if (!r.ok && r.error === "unavailable") {
      t.skip(`${cmd} is not built yet`);
      return false;
    }
  }
  return true;
}

/** A page on one engine, its console errors and policy violations kept. */
async function page(site, hash = "#/home") {
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const p = await ctx.newPage();
  const problems = [];
  // A refused command is a 400 reply to /call, which the browser logs too.
  const expected = (url) => url.endsWith("/favicon.ico") || url.endsWith("/call");
  p.on("console", (m) => m.type() === "error" && !expected(m.location().url) && problems.push(m.text()));
  p.on("pageerror", (e) => problems.push(e.message));
  await p.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => console.error(`violation ${e.violatedDirective} ${e.blockedURI}`));
  });
  await p.addInitScript({ content: await bridgeScript("http-bridge") });
  await p.goto(`${base(site)}/index.html${hash}`);
  return { page: p, problems, close: () => ctx.close() };
}

describe("two real engines", () => {
  it("a folder picked through the dialog goes to the other engine and is received whole", async () => {
    const [alpha, beta] = sites;
    const album = join(root, "Album");
    mkdirSync(album, { recursive: true });
    const files = { "notes.txt": Buffer.from("first line\n"), "photo.bin": randomBytes(300 * 1024) };
    for (const [name, data] of Object.entries(files)) writeFileSync(join(album, name), data);

    const a = await page(alpha);
    const b = await page(beta, "#/transfers");
    await a.page.getByText("Alpha").first().waitFor();
    await post(alpha, "/test/pick", { paths: [album] });
    await a.page.getByRole("region", { name: "Drop files here" }).getByRole("button", { name: "Choose folder" }).click();
    await a.page.waitForURL(/#\/send$/);
    await a.page.getByRole("list", { name: "Ready to send" }).getByText(/, 2 files$/).waitFor();
    await a.page.getByRole("checkbox", { name: /Beta/ }).click();
    await a.page.getByRole("button", { name: "Send to 1 device(s)" }).click();
    await a.page.waitForURL(/#\/transfers$/);

    const sent = a.page.locator("[data-transfer]", { hasText: "Album" });
    await sent.getByText("to Beta").waitFor();
    await sent.getByTestId("status").filter({ hasText: /^Completed$/ }).waitFor({ timeout: 60_000 });
    await sent.getByText("SHA-256 matches").waitFor();
    const got = b.page.locator("[data-transfer]", { hasText: "Album" });
    await got.getByText("from Alpha").waitFor();
    await got.getByTestId("status").filter({ hasText: /^Completed$/ }).waitFor({ timeout: 60_000 });
    for (const [name, data] of Object.entries(files))
      assert.ok(readFileSync(join(beta.receiveDir, "Album", name)).equals(data), name);
    assert.deepEqual([...a.problems, ...b.problems], []);
    await a.close();
    await b.close();
  });

  it("pause and resume from the row", async (t) => {
    const [alpha, beta] = sites;
    if (!(await needs(t, alpha, [["pause", { id: "none" }], ["resume", { id: "none" }]]))) return;
    const big = join(root, "slow.bin");
    writeFileSync(big, randomBytes(8 * 1024 * 1024));
    // Slow enough to be caught moving.
    await post(alpha, "/test/settings", { speedLimitKb: 128 });
    const a = await page(alpha, "#/send");
    await post(alpha, "/test/pick", { paths: [big] });
    await a.page.getByRole("region", { name: "Drop files here" }).getByRole("button", { name: "Choose files" }).click();
    await a.page.getByRole("list", { name: "Ready to send" }).getByText("slow.bin").waitFor();
    await a.page.getByRole("checkbox", { name: /Beta/ }).click();
    await a.page.getByRole("button", { name: "Send to 1 device(s)" }).click();
    const row = a.page.locator("[data-transfer]", { hasText: "slow.bin" });
    await row.getByRole("button", { name: "Pause" }).click({ timeout: 20_000 });
    await row.getByTestId("status").filter({ hasText: /^Paused$/ }).waitFor();
    const held = await row.getByRole("progressbar").getAttribute("aria-valuenow");
    assert.ok(Number(held) < 100, held);
    await post(alpha, "/test/settings", { speedLimitKb: 0 });
    await row.getByRole("button", { name: "Resume" }).click();
    await row.getByTestId("status").filter({ hasText: /^Completed$/ }).waitFor({ timeout: 60_000 });
    assert.ok(readFileSync(join(beta.receiveDir, "slow.bin")).equals(readFileSync(big)));
    assert.deepEqual(a.problems, []);
    await a.close();
  });

  it("the history lists and searches the sent folder; the export writes the history's bytes", async (t) => {
    const [alpha] = sites;
    if (!(await needs(t, alpha, [["history", { search: "", direction: "all", status: "all" }]]))) return;
    const a = await page(alpha, "#/history");
    const rows = a.page.getByRole("list", { name: "History" }).locator("[data-transfer]");
    await rows.filter({ hasText: "Album" }).getByText(/^to Beta/).waitFor();
    const search = a.page.getByRole("searchbox", { name: "Search by name or device" });
    await search.fill("albu");
    await a.page.waitForFunction(() => document.querySelectorAll("[data-transfer]").length === 1);
    await rows.filter({ hasText: "Album" }).waitFor();
    await search.fill("no such name");
    await a.page.getByText("Nothing matches").waitFor();
    await search.fill("");
    await rows.filter({ hasText: "Album" }).waitFor();
    const target = join(root, "history.csv");
    await post(alpha, "/test/save", { path: target });
    await a.page.getByRole("button", { name: "Export CSV" }).click();
    await a.page.locator("[data-toast]", { hasText: "History exported" }).waitFor();
    // Bytes, not text: decoding as text drops the byte-order mark the file starts with.
    const expected = Buffer.from(await (await fetch(`${base(alpha)}/test/csv`)).arrayBuffer());
    assert.deepEqual(readFileSync(target), expected);
    assert.ok(expected.toString("utf8").includes("Album"));
    assert.deepEqual(a.problems, []);
    await a.close();
  });

  it("the receive page lists the received files and renames one through the prompt", async (t) => {
    const [, beta] = sites;
    if (!(await needs(t, beta, [["received", {}]]))) return;
    const b = await page(beta, "#/receive");
    const list = b.page.getByRole("list", { name: "Received files" });
    const notes = list.getByRole("listitem").filter({ hasText: "notes.txt" });
    await notes.getByText(/from Alpha/).waitFor();
    await list.getByRole("listitem").filter({ hasText: "photo.bin" }).waitFor();
    await notes.getByRole("button", { name: "More" }).click();
    await notes.getByRole("menuitem", { name: "Rename" }).click();
    const dialog = b.page.getByRole("dialog", { name: "Rename" });
    await dialog.getByLabel("New name").fill("renamed.txt");
    await dialog.getByRole("button", { name: "Save" }).click();
    await list.getByRole("listitem").filter({ hasText: "renamed.txt" }).waitFor();
    assert.equal(readFileSync(join(beta.receiveDir, "Album", "renamed.txt"), "utf8"), "first line\n");
    assert.throws(() => readFileSync(join(beta.receiveDir, "Album", "notes.txt")));
    assert.deepEqual(b.problems, []);
    await b.close();
  });
});

describe("two real engines that meet through the signaling service", () => {
  // Kept across a restart of the server: the same two devices come back.
  const kept = join(root, "kept");
  let server;
  let alpha;
  let beta;
  before(async () => {
    server = await startServer(["--strangers", "--data", kept]);
    [alpha, beta] = server.sites;
  });
  after(() => server?.stop());

  const snapshot = async (site) => (await call(site, "state")).value;
  const dialogOf = (p) => p.getByRole("dialog", { name: "Add device" });

  // The joiner gets the code as digits typed from the screen, or the link as
  // read off the drawn QR code and pasted whole.
  const ways = [
    { by: "code", verified: "code", label: "Verified by code", revokedBy: "creator" },
    { by: "link", verified: "qr", label: "Verified by QR", revokedBy: "joiner" },
  ];
  for (const way of ways) {
    it(`pair by ${way.by} from both pages; a revoke by the ${way.revokedBy} removes the device on both sides`, async () => {
      const a = await page(alpha, "#/devices");
      const b = await page(beta, "#/devices");
      await a.page.getByText("No devices yet").waitFor();
      await b.page.getByText("No devices yet").waitFor();
      await a.page.getByRole("button", { name: "Add device" }).click();
      const da = dialogOf(a.page);
      const db = dialogOf(b.page);
      // The code comes from the service: with it the dialog draws the link.
      const shown = da.getByTestId("pair-code");
      await shown.waitFor();
      const creator = (await snapshot(alpha)).pairing;
      assert.equal(await shown.textContent(), `${creator.code.slice(0, 3)} ${creator.code.slice(3)}`);
      await da.getByText("Scan with a phone camera", { exact: false }).waitFor();
      const link = (await readQr(da.getByRole("img", { name: "QR" })))?.data;
      assert.equal(link, creator.qr);
      assert.ok(link.includes("#pair="), link);

      await b.page.getByRole("button", { name: "Enter code" }).click();
      const field = db.getByLabel("6-digit code from the other device");
      if (way.by === "code") await field.pressSequentially(await shown.textContent());
      else await field.fill(link);
      await db.getByRole("button", { name: "Connect" }).click();

      await da.getByRole("heading", { name: "Connect with Beta?" }).waitFor();
      await db.getByRole("heading", { name: "Connect with Alpha?" }).waitFor();
      const sas = await da.getByTestId("pair-sas").textContent();
      assert.match(sas, /^\d{3} \d{3}$/);
      assert.equal(await db.getByTestId("pair-sas").textContent(), sas);
      for (const d of [da, db]) assert.equal(await d.getByText("Verified by QR").count(), way.by === "link" ? 1 : 0, way.by);
      await da.getByRole("button", { name: "Codes match, trust it" }).click();
      await db.getByRole("button", { name: "Codes match, trust it" }).click();
      await da.getByText("Beta is now trusted").waitFor();
      await db.getByText("Alpha is now trusted").waitFor();
      await da.getByRole("button", { name: "Done" }).click();
      await db.getByRole("button", { name: "Done" }).click();
      await da.waitFor({ state: "detached" });
      await db.waitFor({ state: "detached" });

      const pages = [
        [a, alpha, beta],
        [b, beta, alpha],
      ];
      for (const [p, own, other] of pages) {
        const card = p.page.getByRole("article", { name: other.name });
        await card.getByText(way.label).waitFor();
        // Trusted now, each sees the other present on the service.
        await card.getByText("Internet", { exact: true }).waitFor();
        const trusted = (await snapshot(own)).devices.map((d) => [d.id, d.verified]);
        assert.deepEqual(trusted, [[other.id, way.verified]], own.name);
      }

      const [[r, , gone], [o]] = way.revokedBy === "creator" ? pages : [pages[1], pages[0]];
      await r.page.getByRole("article", { name: gone.name }).getByRole("button", { name: "More" }).click();
      await r.page.getByRole("menuitem", { name: "Revoke access" }).click();
      await r.page.getByRole("dialog", { name: `Revoke access for ${gone.name}?` }).getByRole("button", { name: "Revoke access" }).click();
      await r.page.getByText("No devices yet").waitFor();
      // The notice reaches the other side through the service.
      await o.page.locator("[data-toast]", { hasText: "The other device removed the pairing" }).waitFor();
      await o.page.getByText("No devices yet").waitFor();
      for (const site of [alpha, beta]) assert.deepEqual((await snapshot(site)).devices, [], site.name);
      assert.deepEqual([...a.problems, ...b.problems], []);
      await a.close();
      await b.close();
    });
  }

  it("settings changed on the page reach the engine, a refused address changes nothing, and all of it survives a restart", async () => {
    const stored = (await snapshot(alpha)).settings;
    assert.equal(stored.receivePolicy, "autoTrusted");
    const a = await page(alpha, "#/settings");
    await a.page.getByLabel("Language", { exact: true }).selectOption("id");
    // The page follows the engine's snapshot into Indonesian.
    const policy = a.page.getByLabel("Aturan", { exact: true });
    await policy.selectOption("manual");
    const address = a.page.getByLabel("Alamat server signaling");
    await address.fill("ws://plain.example/ws");
    await address.press("Enter");
    await a.page.locator('[data-toast="error"]', { hasText: "Alamat harus diawali wss://" }).waitFor();
    assert.equal(await address.inputValue(), "ws://plain.example/ws");
    await until(async () => (await snapshot(alpha)).settings.receivePolicy === "manual");
    let now = (await snapshot(alpha)).settings;
    assert.deepEqual([now.language, now.signalingUrl], ["id", stored.signalingUrl]);
    assert.deepEqual(a.problems, []);
    await a.close();

    const devices = [alpha.id, beta.id];
    await server.stop();
    server = await startServer(["--strangers", "--data", kept]);
    [alpha, beta] = server.sites;
    assert.deepEqual([alpha.id, beta.id], devices);
    const again = await page(alpha, "#/settings");
    await again.page.getByRole("heading", { name: "Pengaturan", level: 1 }).waitFor();
    assert.equal(await again.page.getByLabel("Aturan", { exact: true }).inputValue(), "manual");
    assert.equal(await again.page.getByLabel("Bahasa", { exact: true }).inputValue(), "id");
    assert.equal(await again.page.getByLabel("Alamat server signaling").inputValue(), stored.signalingUrl);
    now = await snapshot(alpha);
    assert.deepEqual([now.settings.language, now.settings.receivePolicy, now.settings.signalingUrl], ["id", "manual", stored.signalingUrl]);
    // Back on the same service as before.
    await until(async () => (await snapshot(alpha)).signaling === "online");
    assert.deepEqual(again.problems, []);
    await again.close();
  });
});
