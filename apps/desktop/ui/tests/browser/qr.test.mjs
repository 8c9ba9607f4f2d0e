// The QR path both ways: the drawn code read back from a screenshot, and the
// scanner reading a camera that Chromium plays from a video file.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import QRCode from "qrcode";
import { launch, open, readQr, setup } from "./support.mjs";

const env = setup();

const pairing = (over = {}) => ({
  role: "creator", stage: "code", code: "048213", qr: null, expiresAt: Date.now() + 240_000, peer: null, sas: null, qrVerified: false, error: null, ...over,
});

/** A 4:2:0 video of square frames, each showing one of the texts as a QR
 *  code; `frames` lists how many frames each text stands. */
function qrVideo(path, parts, side = 256, fps = 10) {
  const frames = [];
  for (const [text, count] of parts) {
    const { modules } = QRCode.create(text, { errorCorrectionLevel: "M" });
    const scale = Math.floor(side / (modules.size + 8));
    const offset = Math.floor((side - modules.size * scale) / 2);
    const y = Buffer.alloc(side * side, 235);
    for (let r = 0; r < modules.size; r++)
      for (let c = 0; c < modules.size; c++)
        if (modules.get(r, c))
          for (let dy = 0; dy < scale; dy++) y.fill(16, (offset + r * scale + dy) * side + offset + c * scale, (offset + r * scale + dy) * side + offset + (c + 1) * scale);
    const chroma = Buffer.alloc((side / 2) * (side / 2) * 2, 128);
    const frame = Buffer.concat([Buffer.from("FRAME\n"), y, chroma]);
    for (let i = 0; i < count; i++) frames.push(frame);
  }
  writeFileSync(path, Buffer.concat([Buffer.from(`YUV4MPEG2 W${side} H${side} F${fps}:1 Ip A1:1 C420jpeg\n`), ...frames]));
}

describe("QR code", () => {
  it("the drawn pairing link reads back from a screenshot, in byte mode", async () => {
    const link = "https://korvexa.example/p#pair=1234567890123456789012-AbC_x";
    const app = await open(env.browser, env.server.url, { hash: "#/devices" });
    const { page } = app;
    await page.getByRole("button", { name: "Add device" }).click();
    await app.setState({ pairing: pairing({ qr: link }) });
    const svg = page.getByRole("dialog").getByRole("img", { name: "QR" });
    await svg.waitFor();
    const found = await readQr(svg);
    assert.equal(found?.data, link);
    // The digits stay in byte mode, not a numeric segment of their own.
    assert.deepEqual([...new Set(found.chunks.map((c) => c.type))], ["byte"]);
    await app.close();
  });
});

describe("QR scanner without a camera", () => {
  const scan = async (init) => {
    const app = await open(env.browser, env.server.url, { hash: "#/devices", init });
    await app.page.getByRole("button", { name: "Enter code" }).click();
    const dialog = app.page.getByRole("dialog", { name: "Add device" });
    await dialog.getByLabel("6-digit code from the other device").waitFor();
    return { app, dialog };
  };

  it("no capture in the web view, no scan button", async () => {
    const { app, dialog } = await scan(() => Object.defineProperty(Navigator.prototype, "mediaDevices", { get: () => undefined }));
    assert.equal(await dialog.getByRole("button", { name: "Connect" }).count(), 1);
    assert.equal(await dialog.getByRole("button", { name: "Scan QR" }).count(), 0);
    await app.close();
  });

  it("a refused camera reads as such and the code can still be typed", async () => {
    const { app, dialog } = await scan(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("no", "NotAllowedError"));
    });
    await dialog.getByRole("button", { name: "Scan QR" }).click();
    await dialog.getByRole("alert").filter({ hasText: "The camera could not be opened. Type the code instead." }).waitFor();
    await dialog.getByRole("button", { name: "Stop scanning" }).click();
    await dialog.getByLabel("6-digit code from the other device").fill("123456");
    await app.close();
  });

  it("a camera granted after the scanner closed is stopped at once", async () => {
    const { app, dialog } = await scan(() => {
      navigator.mediaDevices.getUserMedia = () =>
        new Promise((done) => {
          window.__grant = () => {
            const canvas = document.createElement("canvas");
            canvas.getContext("2d").fillRect(0, 0, 1, 1);
            window.__late = canvas.captureStream(5);
            done(window.__late);
          };
        });
    });
    await dialog.getByRole("button", { name: "Scan QR" }).click();
    await app.page.waitForFunction(() => typeof window.__grant === "function");
    await dialog.getByRole("button", { name: "Stop scanning" }).click();
    await dialog.getByLabel("6-digit code from the other device").waitFor();
    await app.page.evaluate(() => window.__grant());
    await app.page.waitForFunction(() => window.__late.getTracks().every((t) => t.readyState === "ended"));
    await app.close();
  });
});

describe("QR scanner", () => {
  let dir;
  let camera;
  const link = "https://korvexa.example/p#pair=Zx9-camera";
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "korvexa-camera-"));
    const video = join(dir, "camera.y4m");
    // First the share page's code, which the scanner must pass over, then
    // a pairing link.
    qrVideo(video, [["http://192.168.1.5:48620/AbCdEfGhIjKlMnOpQrStUv/", 12], [link, 12]]);
    camera = await launch(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-video-capture=${video}`]);
  });
  after(async () => {
    await camera?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("loads its decoder on opening, joins a pairing link once and switches the camera off", async () => {
    const app = await open(camera, env.server.url, {
      hash: "#/devices",
      init: () => {
        window.__streams = [];
        const media = navigator.mediaDevices;
        const get = media.getUserMedia.bind(media);
        media.getUserMedia = async (constraints) => {
          window.__constraints = constraints;
          const stream = await get(constraints);
          window.__streams.push(stream);
          return stream;
        };
      },
    });
    const { page } = app;
    const decoderLoaded = () => page.evaluate(() => performance.getEntriesByType("resource").some((e) => /jsQR/i.test(e.name)));
    await page.getByRole("button", { name: "Enter code" }).click();
    const dialog = page.getByRole("dialog", { name: "Add device" });
    await dialog.getByLabel("6-digit code from the other device").waitFor();
    assert.equal(await decoderLoaded(), false);
    await dialog.getByRole("button", { name: "Scan QR" }).click();
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "joinPairing"), null, { timeout: 15_000 });
    await dialog.getByLabel("6-digit code from the other device").waitFor();
    assert.equal(await dialog.locator("video").count(), 0);
    assert.equal(await decoderLoaded(), true);
    assert.deepEqual(await page.evaluate(() => window.__constraints), { video: { facingMode: "environment" } });
    assert.deepEqual(await page.evaluate(() => window.__streams.flatMap((s) => s.getTracks().map((t) => `${t.kind} ${t.readyState}`))), ["video ended"]);
    // Long enough for the loop to have run on, had it not stopped.
    await page.waitForTimeout(500);
    assert.deepEqual(await app.calls("joinPairing"), [{ cmd: "joinPairing", args: { input: link } }]);
    assert.deepEqual(await app.problems(), []);
    await app.close();
  });
});
