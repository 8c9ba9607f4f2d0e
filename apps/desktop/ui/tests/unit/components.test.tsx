// Shared components rendered in the provider over the fake backend.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../../src/app/app-provider";
import { DeviceIcon } from "../../src/components/ui/device-icon";
import { FileIcon } from "../../src/components/ui/file-icon";
import { Logo } from "../../src/components/ui/logo";
import { MoreMenu } from "../../src/components/ui/more-menu";
import { Switch } from "../../src/components/ui/switch";
import { Backend } from "../../src/lib/backend";
import { mockTransport } from "../../src/lib/transport/mock-transport";

let root: HTMLElement;
async function mount(node: preact.ComponentChildren) {
  const b = await Backend.create(mockTransport());
  root = document.createElement("div");
  document.body.append(root);
  await act(() => render(<AppProvider backend={b}>{node}</AppProvider>, root));
}
afterEach(() => {
  render(null, root);
  root.remove();
});
const q = (sel: string) => root.querySelector(sel) as HTMLElement | null;

describe("MoreMenu", () => {
  it("opens, runs an item and closes; Escape and a press outside close it", async () => {
    const on = vi.fn();
    await mount(<MoreMenu items={[{ icon: null, text: "Rename", on }, { icon: null, text: "Delete", on: () => {}, bad: true }]} />);
    const toggle = q('button[aria-label="More"]')!;
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    await act(() => toggle.click());
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    expect([...root.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent)).toEqual(["Rename", "Delete"]);
    expect(q('[role="menuitem"]:last-child')!.className).toContain("text-bad");
    await act(() => (q('[role="menuitem"]') as HTMLElement).click());
    expect(on).toHaveBeenCalledOnce();
    expect(q('[role="menu"]')).toBeNull();

    await act(() => toggle.click());
    await act(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(q('[role="menu"]')).toBeNull();

    await act(() => toggle.click());
    await act(() => q('[role="menu"]')!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    expect(q('[role="menu"]')).not.toBeNull();
    await act(() => document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    expect(q('[role="menu"]')).toBeNull();
  });
});

describe("Switch", () => {
  it("announces its state and asks for the opposite; disabled it does nothing", async () => {
    const set = vi.fn();
    await mount(
      <>
        <Switch label="Sound" hint="On arrival" on={true} set={set} />
        <Switch label="Hide" on={false} set={set} disabled />
      </>,
    );
    const [on, off] = [...root.querySelectorAll('[role="switch"]')] as HTMLButtonElement[];
    expect([on.getAttribute("aria-checked"), off.getAttribute("aria-checked")]).toEqual(["true", "false"]);
    expect(on.textContent).toBe("SoundOn arrival");
    await act(() => on.click());
    await act(() => off.click());
    expect(set.mock.calls).toEqual([[false]]);
  });
});

describe("Logo", () => {
  it("gives each drawing its own gradient", async () => {
    await mount(
      <>
        <Logo />
        <Logo size={76} />
      </>,
    );
    const ids = [...root.querySelectorAll("linearGradient")].map((g) => g.id);
    expect(new Set(ids).size).toBe(2);
    expect([...root.querySelectorAll("rect")].map((r) => r.getAttribute("fill"))).toEqual(ids.map((id) => `url(#${id})`));
    expect(q('svg[role="img"]')!.getAttribute("aria-label")).toBe("KORVEXA");
  });
});

describe("useApp", () => {
  it("outside the provider fails with no app", async () => {
    const { useApp } = await import("../../src/lib/app-context");
    const Probe = () => (useApp(), null);
    root = document.createElement("div");
    expect(() => render(<Probe />, root)).toThrow("no app");
  });
});

describe("icons", () => {
  const iconOf = () => [...root.querySelector("svg")!.classList].find((c) => c !== "lucide");

  it.each([
    [{ name: "a.png" }, "lucide-file-image"],
    [{ name: "a.MKV" }, "lucide-file-play"],
    [{ name: "a.flac" }, "lucide-file-headphone"],
    [{ name: "a.docx" }, "lucide-file-text"],
    [{ name: "a.zst" }, "lucide-archive"],
    [{ name: "a.deb" }, "lucide-package"],
    [{ name: "README" }, "lucide-file"],
    [{ name: "photos.png", kind: "folder" as const }, "lucide-folder"],
    [{ name: "a.png", kind: "files" as const }, "lucide-files"],
  ])("FileIcon %o", async (props, icon) => {
    await mount(<FileIcon {...props} />);
    expect(iconOf()).toBe(icon);
    expect(root.querySelector("svg")!.getAttribute("width")).toBe("20");
  });

  it.each([
    ["desktop", "lucide-monitor"],
    ["laptop", "lucide-laptop"],
    ["phone", "lucide-smartphone"],
    ["tablet", "lucide-tablet"],
    ["browser", "lucide-globe"],
    ["toaster", "lucide-app-window"],
  ])("DeviceIcon %s", async (type, icon) => {
    await mount(<DeviceIcon type={type} />);
    expect(iconOf()).toBe(icon);
    expect(root.querySelector("svg")!.getAttribute("width")).toBe("22");
  });
});
