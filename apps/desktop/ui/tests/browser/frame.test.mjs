// The frame on the built page: connection line, toasts, navigation, pairing
// links, theme, native drops, and every page free of errors.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { dist, open, setup } from "./support.mjs";

const env = setup();

describe("frame", () => {
  it("the connection line follows signaling, with the local network as ready", async () => {
    const app = await open(env.browser, env.server.url);
    const line = app.page.getByTestId("signaling");
    for (const [signaling, lan, text] of [
      ["online", "on", "Connected"],
      ["offline", "on", "Ready on the local network"],
      ["off", "on", "Ready on the local network"],
      ["off", "off", "Local network only"],
      ["connecting", "error", "Connecting"],
      ["offline", "off", "Server unreachable"],
    ]) {
      await app.setState({ signaling, lan });
      await assert.doesNotReject(line.filter({ hasText: text }).waitFor());
      assert.equal(await line.getAttribute("data-state"), signaling);
    }
    await app.close();
  });

  it("keeps the three newest toasts; an error stays 8 s, others 4 s", async () => {
    const app = await open(env.browser, env.server.url, { clock: true });
    const { page } = app;
    await page.getByTestId("signaling").waitFor();
    await app.pauseClock();
    for (const [level, code] of [["info", "paired"], ["error", "no-space"], ["success", "exported"], ["info", "busy"]])
      await app.emit("toast", { level, code });
    const toasts = page.locator("[data-toast]");
    await page.getByText("Something went wrong: busy").waitFor();
    assert.deepEqual(await toasts.allTextContents(), [
      "Not enough space for the incoming files",
      "History exported",
      "Something went wrong: busy",
    ]);
    await page.clock.runFor(4100);
    assert.deepEqual(await toasts.allTextContents(), ["Not enough space for the incoming files"]);
    await page.clock.runFor(4000);
    assert.equal(await toasts.count(), 0);
    await app.close();
  });

  it("shows a command's rejection as an error toast", async () => {
    const app = await open(env.browser, env.server.url, { state: { settings: { language: "id" } } });
    await app.page.evaluate(() => window.__mock.reply("approve", () => { throw "untrusted"; }));
    await app.setState({ approvals: [approval("t1", { fileCount: 1, files: ["a.txt"] })] });
    await app.page.getByRole("dialog").getByRole("button", { name: "Terima" }).click();
    await app.page.locator('[data-toast="error"]', { hasText: "Perangkat itu belum dipasangkan" }).waitFor();
    // Raised into the top layer after the modal, so the backdrop does not cover it.
    assert.equal(await app.page.locator('[role="status"]').evaluate((el) => el.matches(":popover-open")), true);
    await app.close();
  });

  it("an unknown page or no hash shows home; the pages follow the hash", async () => {
    for (const hash of ["#/x", "", "#/", "#/HOME"]) {
      const app = await open(env.browser, env.server.url, { hash });
      await app.page.getByRole("heading", { name: "Home", level: 1 }).waitFor();
      await app.close();
    }
    const app = await open(env.browser, env.server.url, { hash: "#/history" });
    await app.page.getByRole("heading", { name: "History", level: 1 }).waitFor();
    await app.page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "Settings" }).click();
    await app.page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    assert.equal(new URL(app.page.url()).hash, "#/settings");
    await app.close();
  });

  it("a pairing link waits for signaling, then is joined once", async () => {
    const app = await open(env.browser, env.server.url, { state: { signaling: "offline" }, hash: "#pair=AbC123" });
    const { page } = app;
    await page.getByRole("dialog", { name: "Add device" }).waitFor();
    assert.equal(new URL(page.url()).hash, "#/devices");
    await page.getByRole("heading", { name: "Devices", level: 1 }).waitFor();
    assert.deepEqual(await app.calls("joinPairing"), []);
    await app.setState({ signaling: "connecting" });
    await app.setState({ signaling: "online" });
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "joinPairing"));
    await app.setState({ signaling: "offline" });
    await app.setState({ signaling: "online" });
    await page.getByTestId("signaling").filter({ hasText: "Connected" }).waitFor();
    assert.deepEqual(await app.calls("joinPairing"), [
      { cmd: "joinPairing", args: { input: `${env.server.url}/index.html#pair=AbC123` } },
    ]);
    await page.goBack();
    assert.ok(!page.url().includes("#pair="), page.url());
    await app.close();
  });

  it("follows the system's theme while the setting is system", async () => {
    const app = await open(env.browser, env.server.url, { state: { settings: { theme: "system" } }, colorScheme: "dark" });
    await app.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await app.page.emulateMedia({ colorScheme: "light" });
    await app.page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    await app.setState({ settings: { theme: "dark" } });
    await app.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await app.close();
  });

  it("a native drop stages its paths and opens the send page", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/history" });
    const { page } = app;
    await page.getByRole("heading", { name: "History", level: 1 }).waitFor();
    await app.emit("drag-enter", { paths: [] });
    await page.getByTestId("drag-overlay").waitFor();
    await app.emit("drag-drop", { paths: ["/home/u/photo.jpg", "/home/u/Projects"] });
    await page.getByRole("heading", { name: "Send", level: 1 }).waitFor();
    assert.equal(await page.getByTestId("drag-overlay").count(), 0);
    assert.deepEqual(await app.calls("stage"), [{ cmd: "stage", args: { paths: ["/home/u/photo.jpg", "/home/u/Projects"] } }]);
    await app.close();
  });

  it("the transfers badge counts transfers not yet finished", async () => {
    const app = await open(env.browser, env.server.url);
    const badge = app.page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: /^Transfers/ });
    const statuses = ["paused", "interrupted", "pending", "completed", "failed", "cancelled"];
    await app.setState({ transfers: statuses.map((status, i) => transfer(`t${i}`, status)) });
    await badge.filter({ hasText: "3" }).waitFor();
    await app.setState({ transfers: statuses.slice(3).map((status, i) => transfer(`t${i}`, status)) });
    await badge.filter({ hasNotText: /\d/ }).waitFor();
    await app.close();
  });

  it("stops the busy bar when the system asks for reduced motion", async () => {
    for (const [reducedMotion, moving] of [["no-preference", true], ["reduce", false]]) {
      const app = await open(env.browser, env.server.url, { reducedMotion });
      await app.page.getByTestId("signaling").waitFor();
      const anim = await app.page.evaluate(() => {
        const bar = document.createElement("div");
        bar.className = "bar";
        bar.dataset.busy = "true";
        bar.append(document.createElement("span"));
        document.getElementById("main").append(bar);
        const s = getComputedStyle(bar.firstElementChild);
        return { name: s.animationName, duration: s.animationDuration, count: s.animationIterationCount };
      });
      assert.equal(anim.name, "slide");
      assert.deepEqual([anim.duration !== "1e-05s" && anim.count === "infinite"], [moving], JSON.stringify(anim));
      await app.close();
    }
  });

  it("the skip link shows with keyboard focus, outlined in gold, and moves focus to the main area", async () => {
    for (const theme of ["light", "dark"]) {
      const app = await open(env.browser, env.server.url, { state: { settings: { theme } } });
      const { page } = app;
      await page.waitForFunction((th) => document.documentElement.dataset.theme === th, theme);
      const skip = page.getByRole("link", { name: "Skip to content" });
      assert.equal((await skip.boundingBox())?.width ?? 1, 1);
      await page.keyboard.press("Tab");
      const look = await skip.evaluate((el) => {
        const s = getComputedStyle(el);
        return { focused: el === document.activeElement, outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, position: s.position };
      });
      const gold = theme === "dark" ? "rgb(243, 185, 58)" : "rgb(154, 100, 0)";
      assert.deepEqual(look, { focused: true, outline: `solid 3px ${gold}`, position: "fixed" });
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.activeElement?.id === "main");
      assert.equal(new URL(page.url()).hash, "");
      await app.close();
    }
  });

  it("a narrow window has the bottom bar of five pages and the about button in the header", async () => {
    const app = await open(env.browser, env.server.url, { viewport: { width: 400, height: 700 } });
    const { page } = app;
    const nav = page.getByRole("navigation", { name: "Main navigation" });
    await nav.waitFor();
    assert.deepEqual(await nav.getByRole("button").allTextContents(), ["Home", "Send", "Receive", "Devices", "History"]);
    assert.equal(await nav.getByRole("button", { name: "Home" }).getAttribute("aria-current"), "page");
    await page.getByRole("banner").getByRole("button", { name: "About" }).click();
    await page.getByRole("heading", { name: "KORVEXA", level: 1 }).waitFor();
    assert.equal(await nav.getByRole("button", { name: "Home" }).getAttribute("aria-current"), null);
    await app.close();
  });

  it("loads each font subset from the page's own files, Cyrillic Extended from the style sheet itself", async () => {
    const app = await open(env.browser, env.server.url);
    const { page } = app;
    await page.getByTestId("signaling").waitFor();
    const loaded = await page.evaluate(async () => {
      const out = {};
      for (const [subset, text] of [["cyrillic-ext", "\u0463"], ["vietnamese", "\u1EA5"], ["latin-ext", "\u0142"], ["latin", "K"]])
        out[subset] = (await document.fonts.load("16px 'Plus Jakarta Sans Variable'", text)).length;
      return out;
    });
    assert.deepEqual(loaded, { "cyrillic-ext": 1, vietnamese: 1, "latin-ext": 1, latin: 1 });
    const fonts = await page.evaluate(() =>
      performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname).filter((p) => p.endsWith(".woff2")),
    );
    assert.deepEqual(fonts.map((f) => f.replace(/-[\w-]{8}\.woff2$/, "")).sort(), ["latin", "latin-ext", "vietnamese"].map((s) => `/assets/plus-jakarta-sans-${s}-wght-normal`).sort());
    assert.deepEqual(await app.problems(), []);
    await app.close();
  });

  it("the policy keeps the page off the network and lets data images show", async () => {
    const app = await open(env.browser, env.server.url);
    const { page } = app;
    await page.getByTestId("signaling").waitFor();
    const result = await page.evaluate(async (port) => {
      const fetched = await fetch(`http://127.0.0.1:${port}/index.html`).then(() => "loaded", () => "refused");
      const socket = await new Promise((done) => {
        try {
          const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
          ws.onopen = () => done("open");
          ws.onerror = () => done("refused");
        } catch {
          done("refused");
        }
      });
      const img = new Image();
      img.src = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///ywAAAAAAQABAAACAUwAOw==";
      await img.decode();
      return { fetched, socket, width: img.naturalWidth };
    }, Number(new URL(env.server.url).port) + 1);
    assert.deepEqual(result, { fetched: "refused", socket: "refused", width: 1 });
    const violations = await page.evaluate(() => window.__violations);
    assert.equal(violations.length, 2, violations.join());
    assert.ok(violations.every((v) => v.startsWith("connect-src")), violations.join());
    await app.close();
  });

  it("every page renders without a policy violation or a console error, in both themes", async () => {
    const shots = join(process.env.KORVEXA_UI_SHOTS ?? join(dist, "..", "ui-screenshots"));
    mkdirSync(shots, { recursive: true });
    for (const theme of ["light", "dark"]) {
      const app = await open(env.browser, env.server.url, { state: { settings: { theme } } });
      const { page } = app;
      await page.waitForFunction((th) => document.documentElement.dataset.theme === th, theme);
      for (const p of ["home", "send", "receive", "devices", "transfers", "history", "settings", "about"]) {
        await page.evaluate((h) => (location.hash = h), `/${p}`);
        await page.locator("main h1").first().waitFor();
        await page.evaluate(() => document.fonts.ready);
        if (p === "home" || p === "about") await page.screenshot({ path: join(shots, `${p}-${theme}.png`) });
      }
      const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
      assert.equal(bg, theme === "dark" ? "rgb(5, 10, 34)" : "rgb(238, 242, 252)");
      assert.equal(await page.evaluate(() => document.fonts.check("16px 'Plus Jakarta Sans Variable'")), true);
      assert.deepEqual(await app.problems(), []);
      await app.close();
    }
  });
});

export function approval(id, over = {}) {
  return { transferId: id, peerId: "p1", peerName: "Laptop", name: "Holiday", files: [], totalSize: 2048, fileCount: 1, expiresAt: null, conflicts: [], freeSpace: null, ...over };
}

function transfer(id, status) {
  return { id, direction: "send", peerId: "p1", peerName: "Laptop", kind: "file", name: `${id}.txt`, mime: null, status, error: null, totalSize: 1, fileCount: 1, doneBytes: 0, doneFiles: 0, currentFile: null, chunkSize: 1, chunkCount: 1, speed: 0, eta: null, avgSpeed: null, verification: "pending", relay: false, createdAt: 0, startedAt: null, completedAt: null, path: null, scheduledAt: null };
}
