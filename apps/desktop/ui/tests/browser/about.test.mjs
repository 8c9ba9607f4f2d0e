// The about page on the built page.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { open, setup } from "./support.mjs";

const env = setup();

const questions = (page) => page.locator("main details summary.font-semibold").allTextContents();

describe("about page", () => {
  it("shows the device id in four groups of eight", async () => {
    const id = "9f86d081884c7d659a2feaa0c55ad015";
    const app = await open(env.browser, env.server.url, { hash: "#/about", state: { self: { id, name: "Desk", type: "desktop", os: "Linux", version: "1.4.1" } } });
    await app.page.getByRole("heading", { name: "KORVEXA", level: 1 }).waitFor();
    assert.equal(await app.page.getByTestId("device-id").textContent(), "9f86d081 884c7d65 9a2feaa0 c55ad015");
    await app.page.getByText("Version 1.4.1").waitFor();
    await app.close();
  });

  it("orders the help by whether sharing exists", async () => {
    for (const [share, order] of [[true, [1, 6, 7, 2, 3, 4, 5]], [false, [1, 2, 3, 4, 5]]]) {
      const app = await open(env.browser, env.server.url, { hash: "#/about", state: { caps: { share } } });
      await app.page.getByRole("heading", { name: "Help" }).waitFor();
      const want = await app.page.evaluate(async (o) => o, order);
      const en = {
        1: "How do I start?", 2: "Does the receiver need the app open?", 3: "What if the connection drops?",
        4: 'What does "Through relay" mean?', 5: "Where are my files in the web version?",
        6: "Does it work without internet?", 7: "The phone can't open the QR address?",
      };
      assert.deepEqual(await questions(app.page), want.map((n) => en[n]));
      await app.close();
    }
  });

  it("the privacy notice stays closed until opened and follows a language switch", async () => {
    const app = await open(env.browser, env.server.url, { hash: "#/about" });
    const { page } = app;
    const summary = page.getByText("Privacy policy", { exact: true });
    await summary.waitFor();
    assert.equal(await page.getByRole("heading", { name: "In short" }).isVisible(), false);
    await summary.click();
    await page.getByRole("heading", { name: "In short" }).waitFor();
    assert.equal(await page.locator("main details[open] h3").count(), 10);
    await app.setState({ settings: { language: "id" } });
    await page.getByRole("heading", { name: "Ringkasnya" }).waitFor();
    await page.getByRole("heading", { name: "Kontak" }).waitFor();
    await page.waitForFunction(() => document.documentElement.lang === "id");
    assert.equal(await page.getByText("Kebijakan privasi", { exact: true }).count(), 1);
    assert.deepEqual(await app.problems(), []);
    await app.close();
  });
});
