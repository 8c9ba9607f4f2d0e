// The settings page and the automatic-send rules on the built page, against
// the fake backend.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { device } from "./devices-fixtures.mjs";
import { open, setup } from "./support.mjs";

const env = setup();

const notify = { incoming: true, started: false, completed: true, failed: true, newDevice: true, sound: true, hideNames: false };
const openSettings = async (state = {}) => {
  const app = await open(env.browser, env.server.url, { hash: "#/settings", state: { ...state, settings: { notify, ...state.settings } } });
  await app.page.getByRole("heading", { name: /^(Settings|Pengaturan)$/, level: 1 }).waitFor();
  return app;
};
const patches = async (app) => (await app.calls("settings")).map((c) => c.args.patch);
const waitCalls = (app, cmd, n) => app.page.waitForFunction(([c, k]) => window.__mock.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);

describe("settings page", () => {
  it("names both languages in either language", async () => {
    for (const language of ["en", "id"]) {
      const app = await openSettings({ settings: { language } });
      const select = app.page.getByLabel(language === "en" ? "Language" : "Bahasa", { exact: true });
      assert.deepEqual(await select.locator("option").allTextContents(), ["Bahasa Indonesia", "English"]);
      assert.equal(await select.inputValue(), language);
      await app.close();
    }
  });

  it("replacing old files is confirmed first; a cancel sends nothing and the choice shows the stored policy", async () => {
    const app = await openSettings();
    const { page } = app;
    const select = page.getByLabel("If a file name already exists");
    await select.selectOption("overwrite");
    const ask = page.getByRole("dialog", { name: "Always replace old files?" });
    await ask.getByText("Files with the same name", { exact: false }).waitFor();
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "detached" });
    assert.equal(await select.inputValue(), "rename");
    assert.deepEqual(await patches(app), []);
    await select.selectOption("skip");
    await waitCalls(app, "settings", 1);
    await page.waitForFunction(() => document.querySelector("select option[value=skip]")?.parentElement.value === "skip");
    await select.selectOption("overwrite");
    await ask.getByRole("button", { name: "Always replace" }).click();
    await waitCalls(app, "settings", 2);
    assert.deepEqual(await patches(app), [{ conflictPolicy: "skip" }, { conflictPolicy: "overwrite" }]);
    await app.close();
  });

  it("text fields send on leaving or Enter, only a change; the limit keeps digits and sends 0 when empty", async () => {
    const app = await openSettings({ settings: { maxAutoReceiveMb: 5 } });
    const { page } = app;
    const name = page.getByLabel("Device name");
    await name.focus();
    await name.blur();
    const limit = page.getByLabel("Automatic receive limit (MB)");
    await limit.fill("");
    await limit.pressSequentially("12ab");
    assert.equal(await limit.inputValue(), "12");
    assert.deepEqual(await patches(app), []);
    await limit.blur();
    await waitCalls(app, "settings", 1);
    await limit.fill("");
    await limit.blur();
    await waitCalls(app, "settings", 2);
    await name.fill("Studio");
    await name.press("Enter");
    await waitCalls(app, "settings", 3);
    assert.deepEqual(await patches(app), [{ maxAutoReceiveMb: 12 }, { maxAutoReceiveMb: 0 }, { deviceName: "Studio" }]);
    // A stored value that the backend cleaned replaces the field's text.
    await app.setState({ settings: { deviceName: "Studio 2" } });
    await page.waitForFunction(() => [...document.querySelectorAll("input")].some((i) => i.value === "Studio 2"));
    await app.close();
  });

  it("a refused signaling address is toasted and stays in the field as typed", async () => {
    const app = await openSettings({ settings: { language: "id" } });
    const { page } = app;
    await page.evaluate(() => window.__mock.reply("settings", () => { throw "insecure-url"; }));
    const field = page.getByLabel("Alamat server signaling");
    await field.fill("ws://plain.example");
    await field.press("Enter");
    await page.locator('[data-toast="error"]', { hasText: "Alamat harus diawali wss://" }).waitFor();
    assert.equal(await field.inputValue(), "ws://plain.example");
    assert.equal(await page.evaluate(() => window.__mock.state.settings.signalingUrl), "wss://signal.example/ws");
    await app.close();
  });

  it("a notification switch sends the whole notify object with one key changed", async () => {
    const app = await openSettings();
    const started = app.page.getByRole("switch", { name: "Transfer started" });
    await started.click();
    await app.page.locator('[role=switch][aria-checked=true]', { hasText: "Transfer started" }).waitFor();
    await app.page.getByRole("switch", { name: "Hide file names in notifications" }).click();
    await waitCalls(app, "settings", 2);
    // The second starts from the snapshot the first one left.
    assert.deepEqual(await patches(app), [
      { notify: { ...notify, started: true } },
      { notify: { ...notify, started: true, hideNames: true } },
    ]);
    await app.close();
  });

  it("capabilities gate their controls", async () => {
    const groups = {
      lan: ["Find devices on the local network", "Transfer over the internet", "New device in sight", "Visible on the local network"],
      receiveFolder: ["Make a folder for each sender", "Keep folder structure", "Skip files that are already there and identical"],
      startup: ["Open when the computer starts", "Start without showing the window", "Keep running in the tray when the window closes"],
    };
    const app = await openSettings();
    const { page } = app;
    // A switch's name is its label, then its hint.
    const named = (label) => page.getByRole("switch", { name: new RegExp(`^${label}`) });
    const count = (label) => named(label).count();
    for (const [cap, labels] of Object.entries(groups)) {
      for (const label of labels) assert.equal(await count(label), 1, label);
      await app.setState({ caps: { [cap]: false } });
      await named(labels[0]).waitFor({ state: "detached" });
      for (const label of labels) assert.equal(await count(label), 0, label);
      await app.setState({ caps: { [cap]: true } });
    }
    await app.setState({ caps: { receiveFolder: false, autoSend: false } });
    await page.getByLabel("If a file name already exists").waitFor({ state: "detached" });
    assert.equal(await page.getByText("Receive folder", { exact: true }).count(), 0);
    assert.equal(await page.getByRole("heading", { name: "Automatic send folder" }).count(), 0);
    assert.equal(await count("Allow a relay when a direct path fails"), 1);
    await app.close();
  });

  it("the connection check: busy while it runs, then one line per path", async () => {
    const app = await openSettings();
    const { page } = app;
    await page.evaluate(() => {
      window.__mock.reply("diagnostics", () => new Promise((done) => (window.__finish = done)));
    });
    await page.getByRole("button", { name: "Check connection" }).click();
    const busy = page.getByRole("button", { name: "Connecting" });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    await page.evaluate(() =>
      window.__finish([
        { id: "signaling", ok: false, detail: "wss://x" },
        { id: "lan", ok: true, detail: "2" },
        { id: "stun", ok: false, detail: "" },
        { id: "turn", ok: null, detail: "" },
      ]),
    );
    const line = (id) => page.getByTestId(`diag-${id}`);
    await line("turn").waitFor();
    const read = async (id) => [await line(id).textContent(), await line(id).locator("dd").evaluate((el) => getComputedStyle(el).color)];
    const [signaling, lan, stun, turn] = [await read("signaling"), await read("lan"), await read("stun"), await read("turn")];
    assert.deepEqual([signaling[0], lan[0], stun[0], turn[0]], ["Internet server (optional)Unreachable", "Local networkWorking", "STUNFailed", "TURN relayNot used"]);
    assert.equal(signaling[1], turn[1], "an unreachable server is grey while the local network is on");
    assert.notEqual(signaling[1], stun[1]);
    await app.setState({ lan: "off" });
    await page.waitForFunction(() => {
      const [a, b] = ["signaling", "stun"].map((id) => getComputedStyle(document.querySelector(`[data-testid=diag-${id}] dd`)).color);
      return a === b;
    });
    // A failed check clears the lines and shows its toast.
    await page.evaluate(() => window.__mock.reply("diagnostics", () => { throw "error"; }));
    await page.getByRole("button", { name: "Check connection" }).click();
    await line("turn").waitFor({ state: "detached" });
    await page.locator('[data-toast="error"]').waitFor();
    await app.close();
  });

  it("the storage list shows placeholders before the first reply, then the report; clearing refreshes it without a toast", async () => {
    const app = await open(env.browser, env.server.url);
    const { page } = app;
    await page.getByTestId("signaling").waitFor();
    await page.evaluate(() => {
      window.__reports = [];
      window.__mock.reply("storage", () => new Promise((done) => window.__reports.push(done)));
    });
    await page.evaluate(() => (location.hash = "/settings"));
    const value = (key) => page.getByTestId(key).textContent();
    await page.getByTestId("stLocation").waitFor();
    assert.deepEqual([await value("stLocation"), await value("stFree"), await value("stReceived"), await value("stPartial")], ["Not chosen", "?", "0 B", "0 B"]);
    await page.evaluate(() => window.__reports.shift()({ location: "/home/u/In", free: 2048, receivedBytes: 1536, partialBytes: 5 }));
    await page.getByTestId("stLocation").filter({ hasText: "/home/u/In" }).waitFor();
    assert.deepEqual([await value("stFree"), await value("stReceived"), await value("stPartial")], ["2 KB", "1.5 KB", "5 B"]);
    await page.evaluate(() => window.__mock.reply("storage", () => ({ location: "/home/u/In", free: 4096, receivedBytes: 1536, partialBytes: 0 })));
    await page.getByRole("button", { name: "Clear temporary data" }).click();
    await page.getByTestId("stFree").filter({ hasText: "4 KB" }).waitFor();
    assert.equal(await value("stPartial"), "0 B");
    assert.deepEqual((await app.calls()).map((c) => c.cmd).filter((c) => c === "storage" || c === "clearTemp"), ["storage", "clearTemp", "storage"]);
    assert.equal(await page.locator("[data-toast]").count(), 0);
    // A new history revision asks for a fresh report.
    await app.setState({ historyRev: 1 });
    await waitCalls(app, "storage", 3);
    await app.close();
  });
});

describe("automatic-send rules", () => {
  const rules = [
    { id: "r1", folder: "/home/u/Scans", device: "gone", on: true, error: null },
    { id: "r2", folder: "/home/u/Camera", device: "b", on: false, error: "folder-missing" },
    { id: "r3", folder: "/home/u/Out", device: "a", on: true, error: "source-missing" },
  ];

  it("each rule names its device or its error, switches, and is removed at once", async () => {
    const devices = [device("a", { name: "Laptop" }), device("b", { name: "Desk" })];
    const app = await openSettings({ autoSend: rules, devices });
    const { page } = app;
    const rule = (folder) => page.getByRole("switch", { name: folder });
    await rule("/home/u/Scans").filter({ hasText: "Send to ?" }).waitFor();
    await rule("/home/u/Camera").filter({ hasText: "Folder not found" }).waitFor();
    await rule("/home/u/Out").filter({ hasText: "A file could not be read. Trying again." }).waitFor();
    await rule("/home/u/Camera").click();
    await page.getByRole("button", { name: "Stop /home/u/Scans" }).click();
    const destination = page.getByLabel("Destination device");
    assert.deepEqual(await destination.locator("option").allTextContents(), ["Laptop", "Desk"]);
    await page.getByRole("button", { name: "Add folder" }).click();
    await destination.selectOption("b");
    await page.getByRole("button", { name: "Add folder" }).click();
    await waitCalls(app, "addAutoSend", 2);
    const sent = (await app.calls()).filter((c) => /AutoSend$/.test(c.cmd));
    assert.deepEqual(sent, [
      { cmd: "setAutoSend", args: { id: "r2", on: true } },
      { cmd: "removeAutoSend", args: { id: "r1" } },
      { cmd: "addAutoSend", args: { device: "a" } },
      { cmd: "addAutoSend", args: { device: "b" } },
    ]);
    assert.equal(await page.getByRole("dialog").count(), 0);
    // A refusal is a toast; the rules change only through the snapshot.
    await page.evaluate(() => window.__mock.reply("addAutoSend", () => { throw "auto-exists"; }));
    await page.getByRole("button", { name: "Add folder" }).click();
    await page.locator('[data-toast="error"]', { hasText: "That folder already goes to that device" }).waitFor();
    await app.close();
  });

  it("with no trusted device, Add device opens the devices page", async () => {
    const app = await openSettings({ autoSend: rules.slice(0, 1) });
    const { page } = app;
    await page.getByRole("switch", { name: "/home/u/Scans" }).filter({ hasText: "Send to ?" }).waitFor();
    assert.equal(await page.getByLabel("Destination device").count(), 0);
    const panel = page.locator("section", { has: page.getByRole("heading", { name: /^Automatic send folder/ }) });
    await panel.getByRole("button", { name: "Add device" }).click();
    await page.getByRole("heading", { name: "Devices", level: 1 }).waitFor();
    assert.equal(new URL(page.url()).hash, "#/devices");
    await app.close();
  });
});
