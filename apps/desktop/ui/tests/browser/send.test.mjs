// The home and send pages on the built page against the fake backend.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { device, staged, transfer } from "./fixtures.mjs";
import { open, setup } from "./support.mjs";

const env = setup();
const hash = (page) => new URL(page.url()).hash;

describe("home page", () => {
  it("a pick that stages goes on to the send page; a cancelled one over nothing stays", async () => {
    const app = await open(env.browser, env.server.url);
    const { page } = app;
    const pool = page.getByRole("region", { name: "Drop files here" });
    await pool.getByRole("button", { name: "Choose files" }).click();
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "pickFiles"));
    await page.waitForFunction(() => window.__mock.calls.filter((c) => c.cmd === "state").length >= 2);
    assert.equal(hash(page), "");
    await page.evaluate(() =>
      window.__mock.reply("pickFolder", () => {
        window.__mock.setState({ staged: [{ id: "s1", name: "Projects", size: 5 * 1024 * 1024, files: 12, folder: true }] });
        return null;
      }),
    );
    await pool.getByRole("button", { name: "Choose folder" }).click();
    await page.getByRole("list", { name: "Ready to send" }).getByText("5 MB, 12 files").waitFor();
    assert.equal(hash(page), "#/send");
    // A cancelled picker over earlier items still goes to the send page.
    await page.evaluate(() => (location.hash = "#/home"));
    await page.getByRole("region", { name: "Drop files here" }).getByRole("button", { name: "Choose files" }).click();
    await page.getByRole("list", { name: "Ready to send" }).waitFor();
    await app.close();
  });

  it("lists four transfers, five devices and five nearby, with See all only over a list", async () => {
    const devices = Array.from({ length: 7 }, (_, i) => device(`d${i}`));
    const nearby = Array.from({ length: 6 }, (_, i) => device(`n${i}`, { trusted: i > 0 }));
    const transfers = Array.from({ length: 6 }, (_, i) => transfer(`t${i}`));
    const app = await open(env.browser, env.server.url, { state: { devices, nearby, transfers } });
    const { page } = app;
    const activity = page.locator("section", { has: page.getByRole("heading", { name: "Transfer activity" }) });
    assert.equal(await activity.getByRole("progressbar").count(), 4);
    assert.equal(await page.getByRole("list", { name: "Your devices" }).getByRole("listitem").count(), 5);
    const near = page.getByRole("list", { name: "On this network" });
    assert.equal(await near.getByRole("listitem").count(), 5);
    assert.equal(await page.getByRole("button", { name: "See all" }).count(), 2);
    // Only the untrusted nearby device offers pairing.
    assert.equal(await near.getByRole("button", { name: "Pair" }).count(), 1);
    await near.getByRole("button", { name: "Pair" }).click();
    assert.deepEqual((await app.calls("pairNearby")).map((c) => c.args), [{ id: "n0" }]);
    await activity.getByRole("button", { name: "See all" }).click();
    assert.equal(hash(page), "#/transfers");

    await app.setState({ devices: [], nearby: [], transfers: [] });
    await page.evaluate(() => (location.hash = "#/home"));
    await page.getByText("No transfers yet").waitFor();
    await page.getByText("No devices yet").waitFor();
    assert.equal(await page.getByRole("button", { name: "See all" }).count(), 0);
    assert.equal(await page.getByRole("list", { name: "On this network" }).count(), 0);
    await page.getByRole("button", { name: "Enter code" }).click();
    await page.getByRole("dialog", { name: "Add device" }).waitFor();
    await app.close();
  });

  it("a web drag of files raises the overlay, nested entries do not flicker, a drop opens the send page", async () => {
    const app = await open(env.browser, env.server.url);
    const { page } = app;
    const pool = page.getByRole("region", { name: "Drop files here" });
    await pool.waitFor();
    const fire = (type, target = "main") =>
      page.evaluate(
        ([type, target]) => {
          const data = new DataTransfer();
          data.items.add(new File(["x"], "x.txt"));
          document.querySelector(target).dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
        },
        [type, target],
      );
    await fire("dragenter");
    await fire("dragenter", "h2");
    await pool.getByRole("heading", { name: "Release to add" }).waitFor();
    assert.equal(await pool.getAttribute("data-over"), "true");
    await fire("dragleave", "h2");
    assert.equal(await page.getByTestId("drag-overlay").count(), 1);
    await fire("dragleave");
    await page.getByTestId("drag-overlay").waitFor({ state: "detached" });
    await pool.getByRole("heading", { name: "Drop files here" }).waitFor();
    await fire("dragenter");
    await fire("drop");
    await page.waitForURL(/#\/send$/);
    assert.equal(await page.getByTestId("drag-overlay").count(), 0);
    await app.close();
  });
});

describe("send page", () => {
  const two = [device("a", { name: "Laptop" }), device("b", { name: "Desk", online: false, via: null, lastSeen: 1_900_000_000_000 })];

  it("staged rows with folder counts and the total; remove and clear", async () => {
    const items = [staged("s1", { size: 2048 }), staged("s2", { name: "Photos", folder: true, files: 3, size: 1024 })];
    const app = await open(env.browser, env.server.url, { hash: "#/send", state: { staged: items, settings: { language: "id" } } });
    const { page } = app;
    const list = page.getByRole("list", { name: "Akan dikirim" });
    await list.getByText("1 KB, 3 file", { exact: true }).waitFor();
    await list.getByText("2 KB", { exact: true }).waitFor();
    assert.equal(await page.getByTestId("staged-total").textContent(), "3 KB");
    await list.getByRole("button", { name: "Hapus Photos" }).click();
    assert.deepEqual((await app.calls("unstage")).map((c) => c.args), [{ id: "s2" }]);
    await page.getByRole("button", { name: "Kosongkan" }).click();
    await page.getByText("Belum ada file dipilih").waitFor();
    assert.equal(await page.getByRole("button", { name: "Kosongkan" }).count(), 0);
    assert.equal((await app.calls("clearStaged")).length, 1);
    await app.close();
  });

  it("destinations: the offline one queues when chosen, a revoked one drops out, the ids go in selection order", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/send", state: { devices: two, staged: [staged("s1")] } });
    const { page } = app;
    const send = page.getByRole("button", { name: /^(Send to|Choose a destination|Schedule for)/ });
    assert.equal(await send.textContent(), "Choose a destination");
    assert.equal(await send.isDisabled(), true);
    const desk = page.getByRole("checkbox", { name: /Desk/ });
    const laptop = page.getByRole("checkbox", { name: /Laptop/ });
    await desk.getByText("Offline", { exact: true }).waitFor();
    await laptop.getByText("Local network").waitFor();
    await desk.click();
    await desk.getByText("Offline right now. Files go out when this device returns.").waitFor();
    assert.equal(await desk.getAttribute("aria-checked"), "true");
    await laptop.click();
    assert.equal(await send.textContent(), "Send to 2 device(s)");
    await app.setState({ devices: [two[0]] });
    await page.getByRole("button", { name: "Send to 1 device(s)" }).waitFor();
    await app.setState({ devices: two });
    await page.getByRole("button", { name: "Send to 2 device(s)" }).click();
    await page.waitForURL(/#\/transfers$/);
    assert.deepEqual((await app.calls("sendStaged")).map((c) => c.args), [{ devices: ["b", "a"], at: null }]);
    await app.close();
  });

  it("a refused send keeps the selection and the page, with the error toast", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/send", state: { devices: two, staged: [staged("s1")] } });
    const { page } = app;
    await page.evaluate(() => window.__mock.reply("sendStaged", () => { throw "untrusted"; }));
    await page.getByRole("checkbox", { name: /Laptop/ }).click();
    await page.getByRole("button", { name: "Send to 1 device(s)" }).click();
    await page.locator('[data-toast="error"]', { hasText: "That device is not paired" }).waitFor();
    assert.equal(await page.getByRole("checkbox", { name: /Laptop/ }).getAttribute("aria-checked"), "true");
    assert.equal(hash(page), "#/send");
    await app.close();
  });

  it("the schedule starts an hour ahead to the minute, refuses a cleared or past time, and sends epoch ms", async () => {
    const app = await open(env.browser, env.server.url, {
      hash: "#/send", clock: true, timezoneId: "Asia/Jakarta", state: { devices: two, staged: [staged("s1")] },
    });
    const { page } = app;
    await app.pauseAt(new Date("2030-03-10T08:15:42Z"));
    await page.getByRole("checkbox", { name: /Desk/ }).click();
    await page.getByRole("checkbox", { name: /Laptop/ }).click();
    const on = page.getByRole("switch", { name: /Scheduled sending/ });
    await on.click();
    const when = page.getByLabel("Send time");
    assert.equal(await when.inputValue(), "2030-03-10T16:15");
    assert.equal(await when.getAttribute("min"), "2030-03-10T15:15");
    const send = page.getByRole("button", { name: "Schedule for 2 device(s)" });
    assert.equal(await send.isEnabled(), true);
    for (const value of ["", "2030-03-10T15:14"]) {
      await when.fill(value);
      assert.equal(await send.isDisabled(), true, value);
    }
    await on.click();
    assert.equal(await when.count(), 0);
    await page.getByRole("button", { name: "Send to 2 device(s)" }).waitFor();
    await page.clock.runFor(10 * 60 * 1000);
    await on.click();
    assert.equal(await when.inputValue(), "2030-03-10T16:25");
    await when.fill("2030-03-10T18:00");
    await send.click();
    await page.waitForURL(/#\/transfers$/);
    assert.deepEqual((await app.calls("sendStaged")).map((c) => c.args), [{ devices: ["b", "a"], at: Date.UTC(2030, 2, 10, 11, 0) }]);
    await app.close();
  });
});
