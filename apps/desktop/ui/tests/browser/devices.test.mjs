// The devices page and the pairing dialog on the built page, against the
// fake backend: the dialog renders whatever pairing the snapshot holds.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { device } from "./devices-fixtures.mjs";
import { open, setup } from "./support.mjs";

const env = setup();

const pairing = (over = {}) => ({
  role: "creator", stage: "code", code: "048213", qr: null, expiresAt: 0, peer: null, sas: null, qrVerified: false, error: null, ...over,
});
const laptop = { name: "Laptop", type: "laptop", os: "Linux" };
const dialogOf = (page) => page.getByRole("dialog", { name: "Add device" });
const waitCalls = (app, cmd, n) => app.page.waitForFunction(([c, k]) => window.__mock.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);

describe("pairing dialog", () => {
  it("the code field keeps six digits, a pasted link whole, and joins only when complete", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/devices" });
    const { page } = app;
    await page.getByRole("button", { name: "Enter code" }).click();
    const dialog = dialogOf(page);
    const field = dialog.getByLabel("6-digit code from the other device");
    const connect = dialog.getByRole("button", { name: "Connect" });
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    assert.equal(await dialog.getByRole("tab", { name: "Enter code" }).getAttribute("aria-selected"), "true");
    await field.pressSequentially("12a3 4-5");
    assert.equal(await field.inputValue(), "12345");
    assert.equal(await connect.isDisabled(), true);
    await field.press("Enter");
    await field.pressSequentially("678");
    assert.equal(await field.inputValue(), "123456");
    assert.equal(await connect.isDisabled(), false);
    await field.press("Enter");
    await waitCalls(app, "joinPairing", 1);
    const link = "https://korvexa.example/p #pair=AbC 12-x";
    await field.fill(link);
    assert.equal(await field.inputValue(), link);
    await connect.click();
    await waitCalls(app, "joinPairing", 2);
    assert.deepEqual(await app.calls("joinPairing"), [
      { cmd: "joinPairing", args: { input: "123456" } },
      { cmd: "joinPairing", args: { input: link } },
    ]);
    assert.deepEqual(await app.calls("startPairing"), []);
    // While the joiner waits for its peer, a busy line stands in for the form.
    await app.setState({ pairing: pairing({ role: "joiner", stage: "starting", code: null }) });
    await dialog.getByText("Connecting").waitFor();
    assert.equal(await field.count(), 0);
    await app.close();
  });

  it("shows a code in two groups with its countdown, QR only for a server code, and a busy line once it runs out", async () => {
    for (const [language, qr, hint, valid, later] of [
      ["en", "https://korvexa.example/p#pair=AbC", "Scan with a phone camera", "Valid for 5 min 0 s", "Valid for 4 min 59 s"],
      ["id", null, "Ketik kode ini di komputer lain", "Berlaku 5 mnt 0 dtk lagi", "Berlaku 4 mnt 59 dtk lagi"],
    ]) {
      const app = await open(env.browser, env.server.url, { hash: "#/devices", clock: true, state: { settings: { language } } });
      const { page } = app;
      // The clock stands still from before the dialog opens, so the dialog's
      // own second tick cannot lag the expiry set below by a busy moment.
      await app.pauseClock();
      await page.getByRole("button", { name: language === "en" ? "Add device" : "Tambah perangkat" }).first().click();
      await page.clock.runFor(50);
      await waitCalls(app, "startPairing", 1);
      const now = await page.evaluate(() => Date.now());
      await app.setState({ pairing: pairing({ qr, expiresAt: now + 299_600 }) });
      await page.clock.runFor(50);
      const dialog = page.getByRole("dialog");
      await dialog.getByText(valid).waitFor();
      assert.equal(await dialog.getByTestId("pair-code").textContent(), "048 213");
      await dialog.getByText(hint).waitFor();
      assert.equal(await dialog.getByRole("img", { name: "QR" }).count(), qr ? 1 : 0, language);
      await page.clock.runFor(1000);
      await dialog.getByText(later).waitFor();
      await page.clock.runFor(300_000);
      await dialog.getByText(language === "en" ? "Getting KORVEXA ready" : "Menyiapkan KORVEXA").waitFor();
      assert.equal(await dialog.getByTestId("pair-code").count(), 0);
      assert.equal((await app.calls("startPairing")).length, 1);
      await app.close();
    }
  });

  it("offline it starts nothing until a path comes up; the selected tab again replaces the code", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/devices", state: { signaling: "offline", lan: "off" } });
    const { page } = app;
    await page.getByRole("button", { name: "Add device" }).click();
    const dialog = dialogOf(page);
    await dialog.getByText("No other KORVEXA device in sight", { exact: false }).waitFor();
    assert.deepEqual(await app.calls("startPairing"), []);
    await app.setState({ lan: "on" });
    await waitCalls(app, "startPairing", 1);
    await app.setState({ pairing: pairing({ expiresAt: Date.now() + 60_000 }) });
    await dialog.getByTestId("pair-code").waitFor();
    await dialog.getByRole("tab", { name: "Show code" }).click();
    await waitCalls(app, "closePairing", 1);
    await app.setState({ pairing: null });
    await waitCalls(app, "startPairing", 2);
    assert.deepEqual((await app.calls()).filter((c) => c.cmd.endsWith("Pairing")).map((c) => c.cmd), ["startPairing", "closePairing", "startPairing"]);
    await app.close();
  });

  it("a pairing the backend starts opens the dialog in show mode; They differ declines, then one alert and the tabs", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/devices" });
    const { page } = app;
    await page.getByRole("heading", { name: "Devices", level: 1 }).waitFor();
    await app.setState({ pairing: pairing({ stage: "confirm", code: null, peer: laptop, sas: "048213", qrVerified: true }) });
    const dialog = dialogOf(page);
    await dialog.getByRole("heading", { name: "Connect with Laptop?" }).waitFor();
    assert.equal(await dialog.getByRole("tab").count(), 0);
    assert.equal(await dialog.getByTestId("pair-sas").textContent(), "048 213");
    await dialog.getByText("Verified by QR").waitFor();
    await dialog.getByRole("button", { name: "They differ" }).click();
    await waitCalls(app, "confirmPairing", 1);
    assert.deepEqual(await app.calls("confirmPairing"), [{ cmd: "confirmPairing", args: { yes: false } }]);
    assert.equal(await dialog.getByRole("alert").count(), 0);
    await app.setState({ pairing: pairing({ stage: "failed", code: null, peer: laptop, error: "declined" }) });
    await dialog.getByRole("alert").filter({ hasText: "Pairing cancelled." }).waitFor();
    assert.equal(await dialog.getByRole("alert").count(), 1);
    assert.equal(await dialog.getByRole("tab", { name: "Show code" }).getAttribute("aria-selected"), "true");
    await dialog.getByRole("button", { name: "Make a new code" }).waitFor();
    // No start of its own while the failed pairing stands.
    assert.deepEqual(await app.calls("startPairing"), []);
    await dialog.getByRole("button", { name: "Close" }).click();
    await waitCalls(app, "closePairing", 1);
    await app.setState({ pairing: null });
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await app.problems(), []);
    await app.close();
  });

  it("each stage in progress: exchange, waiting for the peer, done", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/devices" });
    const { page } = app;
    await page.getByRole("heading", { name: "Devices", level: 1 }).waitFor();
    const dialog = dialogOf(page);
    for (const [stage, text] of [["exchange", "Exchanging keys"], ["waitingPeer", "Waiting for confirmation on Laptop"], ["done", "Laptop is now trusted"]]) {
      await app.setState({ pairing: pairing({ stage, peer: laptop, sas: "111222" }) });
      await dialog.getByText(text).waitFor();
      assert.equal(await dialog.getByRole("tab").count(), 0, stage);
      assert.equal(await dialog.getByText("Verified by QR").count(), 0, stage);
    }
    await dialog.getByRole("button", { name: "Done" }).click();
    await waitCalls(app, "closePairing", 1);
    await app.setState({ pairing: null });
    await dialog.waitFor({ state: "detached" });
    await app.close();
  });
});

describe("devices page", () => {
  it("device cards: link texts, verification, rename and revoke only when confirmed, automatic receiving", async () => {
    const devices = [
      device("a", { name: "Laptop", online: true, link: "relay", verified: "qr" }),
      device("b", { name: "Desk", online: true, via: "lan" }),
      device("c", { name: "Old", verified: null }),
    ];
    const app = await open(env.browser, env.server.url, { hash: "#/devices", state: { devices } });
    const { page } = app;
    const card = (name) => page.getByRole("article", { name });
    await card("Laptop").getByText("Through relay").waitFor();
    await card("Laptop").getByText("Verified by QR").waitFor();
    await card("Desk").getByText("Local network").waitFor();
    await card("Old").getByText("Last seen 5 Jan 2026", { exact: false }).waitFor();
    await card("Old").getByText("Verified by code").waitFor();

    const menu = async (name, item) => {
      await card(name).getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitem", { name: item }).click();
    };
    await menu("Desk", "Rename");
    const rename = page.getByRole("dialog", { name: "Rename" });
    assert.equal(await rename.getByLabel("New name").inputValue(), "Desk");
    await rename.getByRole("button", { name: "Cancel" }).click();
    await menu("Desk", "Rename");
    await rename.getByLabel("New name").fill(" Study ");
    await rename.getByRole("button", { name: "Save" }).click();
    await menu("Old", "Revoke access");
    const revoke = page.getByRole("dialog", { name: "Revoke access for Old?" });
    await revoke.getByText("This device can no longer send", { exact: false }).waitFor();
    await revoke.getByRole("button", { name: "Cancel" }).click();
    await menu("Old", "Revoke access");
    await revoke.getByRole("button", { name: "Revoke access" }).click();
    await card("Laptop").getByRole("switch", { name: "Receive automatically from this device" }).click();
    await waitCalls(app, "deviceAuto", 1);
    const sent = (await app.calls()).filter((c) => c.cmd.startsWith("device"));
    assert.deepEqual(sent, [
      { cmd: "deviceRename", args: { id: "b", name: " Study " } },
      { cmd: "deviceRevoke", args: { id: "c" } },
      { cmd: "deviceAuto", args: { id: "a", on: true } },
    ]);
    // With trusted devices the heading carries the two pairing buttons.
    const heading = page.locator("section", { has: page.getByRole("heading", { name: "Your devices" }) });
    assert.deepEqual(await heading.getByRole("button", { name: /Enter code|Add device/ }).allTextContents(), ["Enter code", "Add device"]);
    await app.close();
  });

  it("nearby devices offer Pair only when untrusted; no LAN, no nearby panel; no devices, the buttons in the empty state", async () => {
    const nearby = [device("n1", { name: "Neighbour", trusted: false, online: true, via: "lan" }), device("n2", { name: "Mine", online: true, via: "lan" })];
    const app = await open(env.browser, env.server.url, { hash: "#/devices", state: { nearby } });
    const { page } = app;
    const panel = page.locator("section", { has: page.getByRole("heading", { name: "On this network" }) });
    await panel.getByText("Neighbour").waitFor();
    await panel.getByText("Linux, Local network").first().waitFor();
    assert.equal(await panel.getByRole("button", { name: "Pair" }).count(), 1);
    await panel.getByRole("button", { name: "Pair" }).click();
    await waitCalls(app, "pairNearby", 1);
    assert.deepEqual(await app.calls("pairNearby"), [{ cmd: "pairNearby", args: { id: "n1" } }]);
    const yours = page.locator("section", { has: page.getByRole("heading", { name: "Your devices" }) });
    await yours.getByText("No devices yet").waitFor();
    assert.deepEqual(await yours.getByRole("button").allTextContents(), ["Add device", "Enter code"]);
    await app.setState({ caps: { lan: false } });
    await panel.waitFor({ state: "detached" });
    await app.close();
  });
});
