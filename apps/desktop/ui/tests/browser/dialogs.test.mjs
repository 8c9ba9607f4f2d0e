// The approval dialog on the built page, and ask and prompt on a page that
// opens them through the real provider.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { after, describe, it } from "node:test";
import { buildHarness, open, setup } from "./support.mjs";

let harnessDir;
const env = setup(async () => (harnessDir = await buildHarness()));
after(() => harnessDir && rmSync(harnessDir, { recursive: true, force: true }));

const approval = (id, over = {}) => ({
  transferId: id, peerId: "p1", peerName: "Laptop", name: "Holiday", files: [], totalSize: 2048,
  fileCount: 1, expiresAt: null, conflicts: [], freeSpace: null, ...over,
});
const names = (n, prefix = "f") => Array.from({ length: n }, (_, i) => `${prefix}${i}.jpg`);

describe("approval dialog", () => {
  it("lists the files only for more than one, with the rest counted", async () => {
    for (const [fileCount, listed, rows, more] of [[1, 1, 0, null], [3, 3, 3, null], [250, 100, 100, "and 150 more"]]) {
      const app = await open(env.browser, env.server.url, { state: { approvals: [approval("t1", { fileCount, files: names(listed) })] } });
      const dialog = app.page.getByRole("dialog", { name: "Laptop wants to send" });
      await dialog.getByText(`${fileCount} files`).waitFor();
      const list = dialog.getByTestId("approval-files");
      assert.equal(await list.count(), rows ? 1 : 0, `${fileCount} files`);
      if (rows) assert.equal(await list.locator("p", { hasText: /^f\d+\.jpg$/ }).count(), rows);
      assert.equal(await dialog.getByText(/^and \d+ more$/).count(), more ? 1 : 0);
      if (more) await dialog.getByText(more).waitFor();
      await app.close();
    }
  });

  it("shows three conflicts of five and the three choices; accept without conflicts sends only the id", async () => {
    const conflicts = ["a.txt", "b.txt", "c.txt", "d.txt", "e.txt"];
    const app = await open(env.browser, env.server.url, {
      state: { approvals: [approval("t1", { conflicts, freeSpace: 1536 }), approval("t2")] },
    });
    const dialog = app.page.getByRole("dialog", { name: "Laptop wants to send" });
    await dialog.getByText("Already in your folder: a.txt, b.txt, c.txt", { exact: true }).waitFor();
    await dialog.getByText("1.5 KB free", { exact: false }).waitFor();
    const choice = dialog.getByLabel("If the name already exists");
    assert.deepEqual(await choice.locator("option").allTextContents(), ["Keep both", "Skip", "Replace the old one"]);
    await dialog.getByRole("button", { name: "Accept" }).click();
    await app.setState({ approvals: [approval("t2")] });
    await dialog.getByLabel("If the name already exists").waitFor({ state: "detached" });
    await dialog.getByRole("button", { name: "Accept" }).click();
    await app.page.waitForFunction(() => window.__mock.calls.filter((c) => c.cmd === "approve").length === 2);
    assert.deepEqual(await app.calls("approve"), [
      { cmd: "approve", args: { id: "t1", conflict: "rename" } },
      { cmd: "approve", args: { id: "t2" } },
    ]);
    await app.close();
  });

  it("Escape declines, and the next approval keeps the conflict choice", async () => {
    const conflicts = ["a.txt"];
    const app = await open(env.browser, env.server.url, {
      state: { approvals: [approval("t1", { conflicts }), approval("t2", { conflicts, peerName: "Phone" })] },
    });
    const { page } = app;
    await page.getByRole("dialog", { name: "Laptop wants to send" }).getByLabel("If the name already exists").selectOption("skip");
    await page.keyboard.press("Escape");
    const second = page.getByRole("dialog", { name: "Phone wants to send" });
    await second.waitFor();
    assert.equal(await second.getByLabel("If the name already exists").inputValue(), "skip");
    await second.getByRole("button", { name: "Accept" }).click();
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "approve"));
    assert.deepEqual(await app.calls("decline"), [{ cmd: "decline", args: { id: "t1" } }]);
    assert.deepEqual(await app.calls("approve"), [{ cmd: "approve", args: { id: "t2", conflict: "skip" } }]);
    await app.close();
  });

  it("counts down to the expiry on the page clock; no expiry, no countdown", async () => {
    const app = await open(env.browser, env.server.url, { clock: true });
    await app.page.getByTestId("signaling").waitFor();
    await app.pauseClock();
    const now = await app.page.evaluate(() => Date.now());
    await app.setState({ approvals: [approval("t1", { expiresAt: now + 125_100 })] });
    const dialog = app.page.getByRole("dialog", { name: "Laptop wants to send" });
    // Long enough for the dialog's effects (the modal opening, its clock) to run.
    await app.page.clock.runFor(100);
    await dialog.getByText("Declined automatically in 2 min 5 s").waitFor();
    await app.page.clock.runFor(3000);
    await dialog.getByText("Declined automatically in 2 min 2 s").waitFor();
    await app.page.clock.runFor(200_000);
    await dialog.getByText("Declined automatically in 0 s").waitFor();
    await app.setState({ approvals: [approval("t2")] });
    await app.page.clock.runFor(100);
    await dialog.getByText("Holiday").waitFor();
    assert.equal(await dialog.getByText(/Declined automatically/).count(), 0);
    await app.close();
  });
});

describe("ask and prompt", () => {
  const openHarness = () => open(env.browser, env.servers[0].url, { path: "/dialogs.html" });
  const answer = (app) => app.page.getByLabel("answer").textContent();

  it("ask answers true on confirm and false on Escape or cancel", async () => {
    const app = await openHarness();
    const { page } = app;
    for (const [act, want] of [["confirm", "true"], ["escape", "false"], ["cancel", "false"]]) {
      await page.getByRole("button", { name: "open ask" }).click();
      const dialog = page.getByRole("dialog", { name: "Delete it?" });
      await dialog.getByText("Gone for good.").waitFor();
      if (act === "confirm") await dialog.getByRole("button", { name: "Delete" }).click();
      if (act === "escape") await page.keyboard.press("Escape");
      if (act === "cancel") await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await answer(app), want, act);
    }
    assert.deepEqual(await app.problems(), []);
    await app.close();
  });

  it("prompt hands back the text as typed, refuses blanks and a 201st character", async () => {
    const app = await openHarness();
    const { page } = app;
    await page.getByRole("button", { name: "open prompt" }).click();
    const dialog = page.getByRole("dialog", { name: "Rename" });
    await dialog.waitFor();
    const field = dialog.getByLabel("New name");
    const save = dialog.getByRole("button", { name: "Save" });
    assert.equal(await field.inputValue(), "old");
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    await field.fill("   ");
    assert.equal(await save.isDisabled(), true);
    await field.press("Enter");
    assert.equal(await dialog.count(), 1);
    await field.fill("");
    await field.pressSequentially("x".repeat(201));
    assert.equal((await field.inputValue()).length, 200);
    await field.fill("  new name ");
    await field.press("Enter");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await answer(app), JSON.stringify("  new name "));
    await page.getByRole("button", { name: "open prompt" }).click();
    await field.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await answer(app), "null");
    await app.close();
  });
});
