// The pages on real engines: the test server of the shell puts two engines
// that trust each other behind two pages in headless Chromium. Runs inside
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
import { bridgeScript, launch } from "../browser/support.mjs";

const root = mkdtempSync(join(process.env.KORVEXA_TEST_ROOT ?? tmpdir(), "real-"));
let server;
let browser;
let sites;

before(async () => {
  assert.ok(process.env.KORVEXA_UI_SERVER, "KORVEXA_UI_SERVER names the test server");
  server = spawn(process.env.KORVEXA_UI_SERVER, ["--two"], {
    env: { ...process.env, TMPDIR: root },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: server.stdout });
  sites = await new Promise((done, fail) => {
    server.once("exit", (code) => fail(new Error(`test server ended with ${code}`)));
    lines.on("line", (line) => line.startsWith("ready ") && done(JSON.parse(line.slice(6))));
  });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.stdin.end();
});

const base = (site) => `http://127.0.0.1:${site.port}`;
/** A command straight to an engine, as the page sends it. */
async function call(site, cmd, args = {}) {
  const res = await fetch(`${base(site)}/call`, { method: "POST", body: JSON.stringify({ cmd, args }) });
  const text = await res.text();
  return res.ok ? { ok: true, value: JSON.parse(text) } : { ok: false, error: text };
}
const post = (site, path, body) => fetch(`${base(site)}${path}`, { method: "POST", body: JSON.stringify(body) });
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
  p.on("console", (m) => m.type() === "error" && !m.location().url.endsWith("/favicon.ico") && problems.push(m.text()));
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
