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
  const base = `http://127.0.0.1:${site.port}`;
  await p.goto(`${base}/index.html${hash}`);
  const post = (path, body) => p.evaluate(([u, b]) => fetch(u, { method: "POST", body: JSON.stringify(b) }).then((r) => r.json()), [`${base}${path}`, body]);
  return { page: p, problems, post, close: () => ctx.close() };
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
    await a.post("/test/pick", { paths: [album] });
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
});
