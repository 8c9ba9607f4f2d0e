// The transfer row, the transfers page and the history page on the built
// page against the fake backend.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { device, transfer } from "./fixtures.mjs";
import { open, setup } from "./support.mjs";

const env = setup();
const now = Date.UTC(2030, 0, 15, 9, 0);

// Each fixture: its row's buttons, its bar (null when none) and its lines.
const rows = [
  {
    x: transfer("sched", { status: "pending", scheduledAt: now + 3600_000 }),
    buttons: ["Send now", "Cancel"], bar: { now: "25", busy: "false", tone: null }, status: "Scheduled 15 Jan 2030, 10:00",
  },
  {
    x: transfer("offline", { status: "pending", peerId: "gone", peerName: "Desk", error: "unreachable" }),
    buttons: ["Cancel"], bar: { now: "25", busy: "false", tone: null }, status: "Waiting", line: "Waiting for Desk to come online",
  },
  {
    x: transfer("noeta", { speed: 2048, fileCount: 3, doneFiles: 1 }),
    buttons: ["Pause", "Cancel"], bar: { now: "25", busy: "false", tone: null }, status: "Transferring 25%",
    figures: ["1 KB / 4 KB", "2 KB/s", "1 of 3 files"],
  },
  {
    x: transfer("eta0", { eta: 0, totalSize: 0, doneBytes: 0, relay: true }),
    buttons: ["Pause", "Cancel"], bar: { now: "0", busy: "false", tone: null }, status: "Transferring 0%",
    figures: ["0 B / 0 B", "0 s left", "Through relay"],
  },
  {
    x: transfer("over", { doneBytes: 9000 }),
    buttons: ["Pause", "Cancel"], bar: { now: "100", busy: "false", tone: null }, status: "Transferring 100%",
  },
  {
    x: transfer("cut", { direction: "receive", status: "interrupted", error: "connection-lost" }),
    buttons: ["Resume", "Cancel"], bar: { now: "25", busy: "false", tone: "gold" }, status: "Interrupted",
    line: "Connection lost. Continues automatically.",
  },
  {
    x: transfer("bad", { direction: "receive", status: "failed", error: "made-up-code" }),
    buttons: [], bar: { now: "25", busy: "false", tone: "bad" }, status: "Failed", line: "The transfer failed.",
  },
  {
    x: transfer("badsend", { status: "failed", error: "declined" }),
    buttons: ["Retry"], bar: { now: "25", busy: "false", tone: "bad" }, status: "Failed", line: "Declined by the receiver.",
  },
  {
    x: transfer("waiting", { status: "connecting" }),
    buttons: ["Cancel"], bar: { now: "25", busy: "true", tone: null }, status: "Connecting",
  },
  {
    x: transfer("done", { direction: "receive", status: "completed", doneBytes: 4096, avgSpeed: 1024, fileCount: 2, verification: "verified" }),
    buttons: ["Open folder"], bar: null, status: "Completed", figures: ["4 KB", "1 KB/s", "2 files", "SHA-256 matches"],
  },
  { x: transfer("stop", { status: "cancelled" }), buttons: [], bar: null, status: "Cancelled" },
];

describe("transfer rows", () => {
  it("each state has its buttons, bar, status and lines", async () => {
    const app = await open(env.browser, env.server.url, {
      hash: "#/transfers", clock: true,
      state: { transfers: rows.map((r) => r.x), devices: [device("a", { name: "Laptop" })] },
    });
    const { page } = app;
    await app.pauseAt(now);
    await page.locator(`[data-transfer="stop"]`).waitFor();
    for (const r of rows) {
      const row = page.locator(`[data-transfer="${r.x.id}"]`);
      const what = r.x.id;
      assert.deepEqual(await row.getByRole("button").evaluateAll((b) => b.map((x) => x.getAttribute("aria-label") ?? x.textContent)), r.buttons, what);
      const bar = row.getByRole("progressbar", { name: r.x.name });
      assert.equal(await bar.count(), r.bar ? 1 : 0, what);
      if (r.bar) {
        assert.equal(await bar.getAttribute("aria-valuenow"), r.bar.now, what);
        assert.equal(await bar.getAttribute("data-busy"), r.bar.busy, what);
        assert.equal(await bar.getAttribute("data-tone"), r.bar.tone, what);
      }
      assert.equal(await row.getByTestId("status").textContent(), r.status, what);
      const text = await row.textContent();
      for (const f of r.figures ?? []) assert.ok(text.includes(f), `${what}: ${f} in ${text}`);
      if (r.line) await row.getByText(r.line, { exact: true }).waitFor();
      if (r.x.id === "offline") assert.ok(!text.includes("Device unreachable"), what);
      if (r.x.id === "noeta") assert.ok(!text.includes("left"), what);
    }
    // Running ones first, then the finished ones with the way to the history.
    assert.deepEqual(await page.getByRole("heading", { level: 2 }).allTextContents(), ["Running", "Just finished"]);
    const finished = page.getByRole("list", { name: "Just finished" }).locator("[data-transfer]");
    assert.deepEqual(await finished.evaluateAll((l) => l.map((x) => x.dataset.transfer)), ["bad", "badsend", "done", "stop"]);

    await page.locator(`[data-transfer="sched"]`).getByRole("button", { name: "Send now" }).click();
    await page.locator(`[data-transfer="noeta"]`).getByRole("button", { name: "Pause" }).click();
    await page.locator(`[data-transfer="cut"]`).getByRole("button", { name: "Resume" }).click();
    await page.locator(`[data-transfer="done"]`).getByRole("button", { name: "Open folder" }).click();
    await page.locator(`[data-transfer="waiting"]`).getByRole("button", { name: "Cancel" }).click();
    assert.deepEqual(
      (await app.calls()).filter((c) => ["pause", "resume", "cancel", "openTransferFolder"].includes(c.cmd)),
      [
        { cmd: "resume", args: { id: "sched" } },
        { cmd: "pause", args: { id: "noeta" } },
        { cmd: "resume", args: { id: "cut" } },
        { cmd: "openTransferFolder", args: { id: "done" } },
        { cmd: "cancel", args: { id: "waiting" } },
      ],
    );
    // Once its time has passed, the scheduled one waits like any other, with a moving bar.
    await page.clock.runFor(3601_000);
    const sched = page.locator(`[data-transfer="sched"]`);
    await sched.getByTestId("status").filter({ hasText: /^Waiting$/ }).waitFor();
    assert.equal(await sched.getByRole("progressbar").getAttribute("data-busy"), "true");
    assert.equal(await sched.getByRole("button", { name: "Send now" }).count(), 0);
    await page.locator("#main").getByRole("button", { name: "History" }).click();
    await page.waitForURL(/#\/history$/);
    await app.close();
  });

  it("no transfer: the empty state leads to the send page", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/transfers" });
    await app.page.getByText("No transfers yet").waitFor();
    await app.page.locator("#main").getByRole("button", { name: "Send" }).click();
    await app.page.waitForURL(/#\/send$/);
    await app.close();
  });
});

const past = (id, over = {}) =>
  transfer(id, { status: "completed", doneBytes: 4096, avgSpeed: 0, createdAt: now - 7200_000, startedAt: null, completedAt: now - 3600_000, path: "/in/x", ...over });

describe("history page", () => {
  it("an empty history: export and clear disabled, no filters, the empty state", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/history" });
    const { page } = app;
    await page.getByText("History is empty").waitFor();
    assert.equal(await page.getByRole("button", { name: "Export CSV" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Clear history" }).isDisabled(), true);
    assert.equal(await page.getByRole("searchbox").count(), 0);
    await app.close();
  });

  it("rows, their figures and menus; filters stay while set; export and clear", async () => {
    const list = [
      past("h1", { name: "Photos", kind: "folder", fileCount: 4, startedAt: now - 3690_000, avgSpeed: 2048 }),
      past("h2", { direction: "receive", peerName: "Desk" }),
      past("h3", { status: "failed", error: "integrity", completedAt: null }),
    ];
    const app = await open(env.browser, env.server.url, { hash: "#/history" });
    const { page } = app;
    await page.evaluate((list) => window.__mock.reply("history", ({ search }) => (search === "zzz" ? [] : list)), list);
    await app.setState({ historyRev: 1 });
    const row = (id) => page.locator(`[data-transfer="${id}"]`);
    await row("h1").getByText("to Laptop · 4 KB · 4 files · 1 min 30 s · 2 KB/s · 15 Jan 2030, 08:00").waitFor();
    // No start time, no duration; no speed at 0; the creation time without a completion.
    await row("h2").getByText("from Desk · 4 KB · 15 Jan 2030, 08:00", { exact: true }).waitFor();
    await row("h3").getByText("to Laptop · 4 KB · 15 Jan 2030, 07:00", { exact: true }).waitFor();
    await row("h3").getByText("SHA-256 verification failed. The file was not saved.").waitFor();
    for (const [id, items] of [["h1", ["Open folder", "Delete"]], ["h3", ["Retry", "Delete"]]]) {
      await row(id).getByRole("button", { name: "More" }).click();
      assert.deepEqual(await row(id).getByRole("menuitem").allTextContents(), items, id);
      await page.keyboard.press("Escape");
      await row(id).getByRole("menu").waitFor({ state: "detached" });
    }
    await row("h3").getByRole("button", { name: "More" }).click();
    await row("h3").getByRole("menuitem", { name: "Delete" }).click();
    assert.deepEqual((await app.calls("deleteHistory")).map((c) => c.args), [{ id: "h3" }]);

    await page.getByLabel("Direction").selectOption({ label: "Received" });
    await page.getByLabel("Status").selectOption({ label: "Failed" });
    await page.getByRole("searchbox", { name: "Search by name or device" }).fill("zzz");
    await page.getByText("Nothing matches").waitFor();
    assert.equal(await page.getByRole("searchbox").count(), 1);
    assert.deepEqual((await app.calls("history")).at(-1).args, { search: "zzz", direction: "receive", status: "failed" });
    assert.equal(await page.getByRole("button", { name: "Export CSV" }).isDisabled(), true);

    await page.getByRole("searchbox").fill("");
    await page.getByRole("button", { name: "Export CSV" }).click();
    await page.getByRole("button", { name: "Clear history" }).click();
    const sure = page.getByRole("dialog", { name: "Clear all history?" });
    await sure.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Clear history" }).click();
    await sure.getByRole("button", { name: "Clear history" }).click();
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "clearHistory"));
    assert.deepEqual((await app.calls()).filter((c) => ["exportCsv", "clearHistory"].includes(c.cmd)).map((c) => c.cmd), ["exportCsv", "clearHistory"]);
    await app.close();
  });

  it("one fetch per keystroke; a late reply to an older query is ignored", async () => {
    // Installed before the page's first fetch.
    const init = `window.__mock.reply("history", ({ search }) => {
      const rows = [{ ...${JSON.stringify(past("x"))}, id: "q-" + search, name: 'for "' + search + '"' }];
      // The answer to the first letter comes after the one to the second.
      return new Promise((done) => setTimeout(() => done(rows), search === "a" ? 400 : 10));
    });`;
    const app = await open(env.browser, env.server.url, { hash: "#/history", init: { content: init } });
    const { page } = app;
    await page.getByText('for ""').waitFor();
    const before = (await app.calls("history")).length;
    await page.getByRole("searchbox").pressSequentially("ab");
    await page.getByText('for "ab"').waitFor();
    await page.waitForTimeout(600);
    assert.equal(await page.getByText('for "a"', { exact: true }).count(), 0);
    assert.deepEqual((await app.calls("history")).slice(before).map((c) => c.args.search), ["a", "ab"]);
    await app.close();
  });
});
