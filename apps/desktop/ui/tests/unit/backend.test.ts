import { describe, expect, it, vi } from "vitest";
import { Backend } from "../../src/lib/backend";
import { httpTransport } from "../../src/lib/transport/http-transport";
import { mockTransport } from "../../src/lib/transport/mock-transport";
import { webkitTransport, type PageBridge } from "../../src/lib/transport/webkit-transport";

describe("Backend over the mock", () => {
  it("refuses a command the backend does not know, with its reply as the message", async () => {
    const b = await Backend.create(mockTransport());
    await expect(b.call("State")).rejects.toThrow(/^unknown$/);
    await expect(b.call("state ")).rejects.toThrow(/^unknown$/);
  });

  it("turns a rejection that is not a text into the message error", async () => {
    const mock = mockTransport();
    mock.reply("pause", () => {
      throw { code: 1 };
    });
    const b = await Backend.create(mock);
    await expect(b.pause("t1")).rejects.toThrow(/^error$/);
  });

  it("sends each wrapper's arguments as the command table has them", async () => {
    const mock = mockTransport();
    const b = await Backend.create(mock);
    await b.approve("a");
    await b.approve("b", "skip");
    await b.sendStaged(["d1"]);
    await b.history({ search: "x", direction: "all", status: "failed" });
    await b.saveTransfer("t");
    expect(mock.calls.slice(1)).toEqual([
      { cmd: "approve", args: { id: "a" } },
      { cmd: "approve", args: { id: "b", conflict: "skip" } },
      { cmd: "sendStaged", args: { devices: ["d1"], at: null } },
      { cmd: "history", args: { search: "x", direction: "all", status: "failed" } },
      { cmd: "openTransferFolder", args: { id: "t" } },
    ]);
  });

  it("replaces the snapshot on each state event and tells its listeners", async () => {
    const mock = mockTransport();
    const b = await Backend.create(mock);
    const seen = vi.fn();
    const stop = b.subscribe(() => seen(b.getState().signaling));
    mock.emit("state", { ...mock.state, signaling: "offline" });
    stop();
    mock.emit("state", { ...mock.state, signaling: "connecting" });
    expect(seen.mock.calls).toEqual([["offline"]]);
    expect(b.getState().signaling).toBe("connecting");
  });

  it("stages a native drop and raises the window's drag events", async () => {
    const mock = mockTransport();
    await Backend.create(mock);
    const details: string[] = [];
    window.addEventListener("korvexa-drag", (e) => details.push((e as CustomEvent).detail));
    mock.emit("drag-enter", { paths: [] });
    mock.emit("drag-leave", { paths: [] });
    mock.emit("drag-drop", { paths: ["/home/u/a.txt", "/home/u/dir"] });
    expect(details).toEqual(["over", "leave", "drop"]);
    expect(mock.calls.at(-1)).toEqual({ cmd: "stage", args: { paths: ["/home/u/a.txt", "/home/u/dir"] } });
  });

  it("has the picked items in its snapshot when a pick resolves", async () => {
    const mock = mockTransport();
    mock.reply("pickFiles", () => {
      mock.state.staged.push({ id: "s1", name: "a.txt", size: 1, files: 1, folder: false });
      return null;
    });
    const b = await Backend.create(mock);
    await b.pickFiles();
    expect(b.getState().staged.map((s) => s.name)).toEqual(["a.txt"]);
  });
});

describe("transports", () => {
  it("the program's bridge gets every command as one call", async () => {
    const invoke = vi.fn(async (_name: string, _args: object) => 7);
    const bridge: PageBridge = { invoke, listen: async () => () => {} };
    expect(await webkitTransport(bridge).call("clearTemp", {})).toBe(7);
    expect(invoke).toHaveBeenCalledWith("call", { cmd: "clearTemp", args: {} });
  });

  it("the test server's transport posts calls and reads its event stream", async () => {
    const fetch = vi.fn(async (_url: string, init?: RequestInit) =>
      JSON.parse(String(init?.body)).cmd === "pause" ? new Response("not-found", { status: 400 }) : new Response("null"),
    );
    const handlers = new Map<string, (e: MessageEvent) => void>();
    const events = {
      addEventListener: (type: string, fn: (e: MessageEvent) => void) => void handlers.set(type, fn),
      removeEventListener: (type: string) => void handlers.delete(type),
    };
    const t = httpTransport({ base: "http://127.0.0.1:9", fetch: fetch as unknown as typeof globalThis.fetch, events });
    expect(await t.call("stopShare", {})).toBeNull();
    await expect(t.call("pause", { id: "x" })).rejects.toBe("not-found");
    expect(fetch.mock.calls[0][0]).toBe("http://127.0.0.1:9/call");
    const got: unknown[] = [];
    const stop = await t.listen("toast", (p) => got.push(p));
    handlers.get("toast")!(new MessageEvent("toast", { data: '{"level":"info","code":"paired"}' }));
    stop();
    expect(got).toEqual([{ level: "info", code: "paired" }]);
    expect(handlers.has("toast")).toBe(false);
  });
});
