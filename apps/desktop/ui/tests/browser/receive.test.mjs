// The receive page and the share panels on the built page against the fake
// backend.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { received, staged } from "./fixtures.mjs";
import { open, setup } from "./support.mjs";

const env = setup();

const share = (over = {}) => ({
  addresses: [
    { label: "Wi-Fi", url: "http://192.168.1.5:8421/s/tok" },
    { label: "Hotspot", url: "http://10.42.0.1:8421/s/tok" },
  ],
  name: "Holiday", files: 3, total: 2048, upload: false, expiresAt: 0, downloads: 2, uploads: 1, active: 0, ...over,
});

describe("share panel", () => {
  it("the address chooser changes the QR code and the copied text", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/receive", state: { share: share() } });
    const { page } = app;
    const panel = page.getByRole("region", { name: "Ready to download" });
    await panel.getByText("Holiday, 3 files, 2 KB").waitFor();
    const qr = panel.getByRole("img", { name: "QR" });
    const first = await qr.locator("path").getAttribute("d");
    assert.equal(await qr.getAttribute("data-text"), "http://192.168.1.5:8421/s/tok");
    const chooser = panel.getByLabel("Page does not open? Try another network");
    assert.deepEqual(await chooser.locator("option").allTextContents(), ["Wi-Fi (192.168.1.5)", "Hotspot (10.42.0.1)"]);
    await chooser.selectOption({ label: "Hotspot (10.42.0.1)" });
    assert.equal(await qr.getAttribute("data-text"), "http://10.42.0.1:8421/s/tok");
    assert.notEqual(await qr.locator("path").getAttribute("d"), first);
    await panel.getByRole("button", { name: "Copy" }).click();
    assert.deepEqual((await app.calls("copyText")).map((c) => c.args), [{ text: "http://10.42.0.1:8421/s/tok" }]);
    await panel.getByText("Downloaded 2 times, 1 files received").waitFor();
    await app.setState({ share: share({ active: 1 }) });
    await panel.getByText("Data is moving").waitFor();
    // The list shrinks to one address: the chooser goes, the index is clamped.
    await app.setState({ share: share({ addresses: [share().addresses[0]] }) });
    await page.waitForFunction(() => document.querySelector('[aria-label="QR"]')?.dataset.text === "http://192.168.1.5:8421/s/tok");
    assert.equal(await chooser.count(), 0);
    // The start panels are gone while a share runs.
    assert.equal(await page.getByRole("button", { name: "Show QR" }).count(), 0);
    await panel.getByRole("button", { name: "Stop sharing" }).click();
    assert.equal((await app.calls("stopShare")).length, 1);
    await app.close();
  });

  it("an upload-only share has no name line; no address shows the network alert", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/receive", state: { share: share({ files: 0, upload: true }) } });
    const { page } = app;
    const panel = page.getByRole("region", { name: "Ready to receive from a phone" });
    await panel.waitFor();
    assert.equal(await panel.getByText("Holiday").count(), 0);
    await app.setState({ share: share({ files: 0, upload: true, addresses: [] }) });
    await panel.getByRole("alert").filter({ hasText: "This computer is not on any network." }).waitFor();
    assert.equal(await panel.getByRole("img", { name: "QR" }).count(), 0);
    assert.equal(await panel.getByRole("button", { name: "Copy" }).count(), 0);
    await app.close();
  });

  it("the start panels: files need something staged, the phone panel only takes uploads", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/send" });
    const { page } = app;
    const pick = page.getByRole("button", { name: "Choose files first" });
    assert.equal(await pick.isDisabled(), true);
    await app.setState({ staged: [staged("s1")] });
    await page.getByRole("switch", { name: "Let them send files to this computer too" }).click();
    await page.getByRole("button", { name: "Show QR" }).click();
    await page.evaluate(() => (location.hash = "#/receive"));
    await page.getByRole("button", { name: "Show QR" }).click();
    assert.deepEqual((await app.calls("startShare")).map((c) => c.args), [
      { files: true, upload: true },
      { files: false, upload: true },
    ]);
    await app.close();
  });
});

describe("receive page", () => {
  it("the receive switch: policy added only when it asks, off sends autoReceive alone", async () => {
    for (const [autoReceive, receivePolicy, label, patch] of [
      [true, "askEveryTime", "Asking before receiving", { autoReceive: true, receivePolicy: "autoTrusted" }],
      [false, "trustedOnly", "Asking before receiving", { autoReceive: true }],
      [false, "manual", "Asking before receiving", { autoReceive: true, receivePolicy: "autoTrusted" }],
      [true, "trustedOnly", "Receiving automatically", { autoReceive: false }],
    ]) {
      const app = await open(env.browser, env.server.url, { hash: "#/receive", state: { settings: { autoReceive, receivePolicy } } });
      const toggle = app.page.getByRole("switch", { name: label });
      await toggle.click();
      assert.deepEqual((await app.calls("settings")).map((c) => c.args), [{ patch }], `${autoReceive} ${receivePolicy}`);
      await app.close();
    }
    const app = await open(env.browser, env.server.url, { hash: "#/receive" });
    await app.page.getByText("Saved to /home/user/Downloads/KORVEXA").waitFor();
    await app.page.getByRole("button", { name: "Change" }).click();
    await app.page.getByRole("button", { name: "Open folder" }).click();
    assert.deepEqual((await app.calls()).filter((c) => /Receive/.test(c.cmd)).map((c) => c.cmd), ["chooseReceiveDir", "openReceivedFolder"]);
    await app.close();
  });

  it("row actions: a moved file has only Delete; rename and delete ask first, and a cancel sends nothing", async () => {
    const rows = [received("r1", { name: "Beach.JPG" }), received("r2", { name: "old.pdf", exists: false })];
    const app = await open(env.browser, env.server.url, { hash: "#/receive", state: { share: null } });
    await app.page.evaluate((rows) => window.__mock.reply("received", () => rows), rows);
    await app.setState({ historyRev: 1 });
    const { page } = app;
    const list = page.getByRole("list", { name: "Received files" });
    const gone = list.getByRole("listitem").filter({ hasText: "old.pdf" });
    await gone.getByText("Moved or deleted").waitFor();
    assert.equal(await gone.getByRole("button", { name: "Open" }).count(), 0);
    await gone.getByRole("button", { name: "More" }).click();
    assert.deepEqual(await gone.getByRole("menuitem").allTextContents(), ["Delete"]);
    await page.keyboard.press("Escape");

    const beach = list.getByRole("listitem").filter({ hasText: "Beach.JPG" });
    await beach.getByRole("button", { name: "Open" }).click();
    await beach.getByRole("button", { name: "More" }).click();
    assert.deepEqual(await beach.getByRole("menuitem").allTextContents(), ["Show in folder", "Copy location", "Rename", "Delete"]);
    await beach.getByRole("menuitem", { name: "Rename" }).click();
    const dialog = page.getByRole("dialog", { name: "Rename" });
    assert.equal(await dialog.getByLabel("New name").inputValue(), "Beach.JPG");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await beach.getByRole("button", { name: "More" }).click();
    await beach.getByRole("menuitem", { name: "Rename" }).click();
    await dialog.getByLabel("New name").fill(" sunset .jpg");
    await dialog.getByRole("button", { name: "Save" }).click();
    await beach.getByRole("button", { name: "More" }).click();
    await beach.getByRole("menuitem", { name: "Delete" }).click();
    const sure = page.getByRole("dialog", { name: "Delete Beach.JPG?" });
    await sure.getByText("The file is deleted from this device.", { exact: false }).waitFor();
    await sure.getByRole("button", { name: "Delete" }).click();
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "deleteFile"));
    const acts = (await app.calls()).filter((c) => ["openFile", "renameFile", "deleteFile"].includes(c.cmd));
    assert.deepEqual(acts, [
      { cmd: "openFile", args: { id: "r1" } },
      { cmd: "renameFile", args: { id: "r1", name: " sunset .jpg" } },
      { cmd: "deleteFile", args: { id: "r1" } },
    ]);
    await app.close();
  });

  it("search, type and sort run in the page; 600 matching rows list 500", async () => {
    const rows = Array.from({ length: 600 }, (_, i) =>
      received(`r${i}`, { name: `IMG_${String(i).padStart(3, "0")}.jpg`, size: i % 3, receivedAt: 1_900_000_000_000 + i }),
    );
    rows.push(received("doc", { name: "Report.PDF", size: 9 }));
    const app = await open(env.browser, env.server.url, { hash: "#/receive" });
    await app.page.evaluate((rows) => window.__mock.reply("received", () => rows), rows);
    await app.setState({ historyRev: 1 });
    const { page } = app;
    const items = page.getByRole("list", { name: "Received files" }).getByRole("listitem");
    await page.getByText("IMG_599.jpg").waitFor();
    assert.equal(await items.count(), 500);
    const calls = (await app.calls("received")).length;
    await page.getByLabel("Type").selectOption({ label: "Documents" });
    assert.deepEqual(await items.locator("p[title]").allTextContents(), ["Report.PDF"]);
    await page.getByLabel("Type").selectOption({ label: "All" });
    await page.getByRole("searchbox", { name: "Search files" }).fill("report");
    assert.deepEqual(await items.locator("p[title]").allTextContents(), ["Report.PDF"]);
    await page.getByRole("searchbox", { name: "Search files" }).fill("img_");
    await page.getByLabel("Sort").selectOption({ label: "Smallest" });
    // Equal sizes keep the reply's order.
    assert.deepEqual((await items.locator("p[title]").allTextContents()).slice(0, 3), ["IMG_000.jpg", "IMG_003.jpg", "IMG_006.jpg"]);
    await page.getByRole("searchbox", { name: "Search files" }).fill("nothing like it");
    await page.getByText("Nothing matches").waitFor();
    assert.equal((await app.calls("received")).length, calls);
    await app.close();
  });

  it("a late reply to an older fetch is dropped", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/receive" });
    const { page } = app;
    await page.getByText("No files received yet").waitFor();
    await page.evaluate(() => {
      let n = 0;
      window.__mock.reply("received", () => {
        n++;
        const rows = [{ id: `v${n}`, name: `version-${n}.txt`, path: "/x", size: 1, peerName: "Laptop", receivedAt: 0, exists: true }];
        // The first of the two replies comes last.
        return new Promise((done) => setTimeout(() => done(rows), n === 1 ? 400 : 10));
      });
    });
    await app.setState({ historyRev: 1 });
    await app.setState({ historyRev: 2 });
    await page.getByText("version-2.txt").waitFor();
    await page.waitForTimeout(600);
    assert.equal(await page.getByText("version-1.txt").count(), 0);
    await app.close();
  });
});
