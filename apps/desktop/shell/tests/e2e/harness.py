"""What the end-to-end tests share: the checks that the machine can build a
LAN of namespaces, starting programs on it, the snapshot, pairing, folders
of known content, screenshots, and a run that always cleans up."""

import hashlib
import os
import random
import signal
import sys
import time

from netlab import Lan
from webdriver import DesktopSession, WebDriverError, wait_for

SKIP = 77


def require_namespaces(what):
    """Exits 77 (skipped) where no LAN of namespaces can be built: not root,
    or a root that is no mount point (a chroot, where `ip -n` cannot make
    the root a slave mount)."""
    if os.geteuid() != 0:
        print(f"skipped: {what} needs root (network namespaces and veth pairs)")
        sys.exit(SKIP)
    with open("/proc/self/mountinfo") as info:
        if not any(line.split()[4] == "/" for line in info):
            print("skipped: the root is no mount point here (a chroot?), so `ip -n` cannot enter namespaces")
            sys.exit(SKIP)


def state(driver):
    """The program's snapshot, read through the page's bridge."""
    reply = driver.call("state")
    assert "ok" in reply, reply
    return reply["ok"]


def call_ok(driver, cmd, args=None):
    """A command that must succeed: its value."""
    reply = driver.call(cmd, args)
    assert "ok" in reply, (cmd, args, reply)
    return reply["ok"]


def frame_shown(driver):
    return driver.script("return document.querySelector('nav') !== null && "
                         "document.querySelector('[data-testid=signaling]') !== null;")


class Device:
    """One program on the LAN: its desktop session, namespace, address and
    own card (id, name, type, os) once started."""

    # What the windows are called in the user guide's screenshots.
    GUIDE_NAMES = {"a": "Laptop", "b": "Desk PC", "c": "Tablet"}

    def __init__(self, lan, name, korvexa, extra_env=None):
        self.name = name
        self.korvexa = korvexa
        self.netns, self.address = lan.add(name)
        self.session = DesktopSession(name, netns=self.netns, extra_env=extra_env)
        self.driver = self.session.driver
        self.card = None

    def start(self):
        self.driver.start(self.korvexa)
        wait_for(lambda: frame_shown(self.driver), 30, f"the frame of {self.name}")
        self.card = state(self.driver)["self"]
        if os.environ.get("KORVEXA_E2E_SCREENSHOTS"):
            # The user guide is written in English.
            patch = {"language": "en"}
            if self.name in self.GUIDE_NAMES:
                patch["deviceName"] = self.GUIDE_NAMES[self.name]
            self.call("settings", {"patch": patch})
            self.card = state(self.driver)["self"]
        return self

    @property
    def id(self):
        return self.card["id"]

    def state(self):
        return state(self.driver)

    def call(self, cmd, args=None):
        return call_ok(self.driver, cmd, args)

    def kill(self):
        """Ends the program at once (SIGKILL), as a crash or power loss would,
        and waits until it is gone; its desktop session, data folder and XDG
        folders stay for a restart."""
        pids = wait_for(lambda: self.session.program_pids(), 10, f"the program of {self.name}")
        assert len(pids) == 1, pids
        os.kill(pids[0], signal.SIGKILL)
        wait_for(lambda: not os.path.exists(f"/proc/{pids[0]}") or _zombie(pids[0]), 10,
                 f"the end of the program of {self.name}")
        return pids[0]

    def restart(self):
        """A new WebDriver session of the same desktop session: the program
        starts again on the same data folder and XDG folders."""
        self.driver.stop()
        return self.start()

    def close(self):
        self.session.close()


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def nearby_entry(device, other):
    return next((n for n in device.state()["nearby"] if n["id"] == other.id), None)


def pair_by_code(a, b, seconds=30, shots=False):
    """Pairs `a` (shows the code) with `b` (enters it); both confirm equal
    short strings. Returns the short string. With `shots`, the dialogs are
    saved as they show the code and the short string."""
    a.call("startPairing")
    code = wait_for(lambda: (a.state()["pairing"] or {}).get("code"), 20, "the pairing code on a")
    if shots:
        wait_for(lambda: a.driver.find_all("dialog[open]"), 10, "the pairing dialog on a")
        shot(a, "pair-code")
    b.call("joinPairing", {"input": code})

    def at_confirm(d):
        p = d.state()["pairing"] or {}
        assert p.get("stage") != "failed", f"{d.name}: {p}"
        return p if p.get("stage") == "confirm" else None

    views = [wait_for(lambda: at_confirm(d), seconds, f"the short string on {d.name}") for d in (a, b)]
    assert views[0]["sas"] and views[0]["sas"] == views[1]["sas"], views
    if shots:
        shot(b, "pair-confirm")
    for d in (a, b):
        d.call("confirmPairing", {"yes": True})
    for d, other in ((a, b), (b, a)):
        wait_for(lambda: any(x["id"] == other.id and x["trusted"] and x["verified"]
                             for x in d.state()["devices"]), seconds,
                 f"{other.name} verified among the devices of {d.name}")
    # Each window's dialog says so; its button closes it, as a user would.
    for d in (a, b):
        wait_for(lambda: (d.state()["pairing"] or {}).get("stage") == "done", 10,
                 f"the pairing done on {d.name}")
        wait_for(lambda: d.driver.find_all("dialog[open] button.btn-main"), 10,
                 f"the done button on {d.name}")
        if shots and d is a:
            shot(a, "pair-done")
        click_until(d.driver, "dialog[open] button.btn-main",
                    lambda: not d.driver.find_all("dialog[open]"), f"the dialog closed on {d.name}")
    return views[0]["sas"]


def click_until(driver, css, condition, what, seconds=10):
    """Clicks the first element matching `css` until `condition` holds: a
    dialog that still moves into place can take a click beside its button."""
    deadline = time.monotonic() + seconds
    while True:
        found = driver.find_all(css)
        if found:
            try:
                driver.click(found[0])
            except WebDriverError:
                pass  # replaced or covered meanwhile: look again
        try:
            return wait_for(condition, 1.5, what)
        except AssertionError:
            if time.monotonic() > deadline:
                raise


def shot(device, name, page=None):
    """Saves the window of `device` as NAME.png into KORVEXA_E2E_SCREENSHOTS,
    when that variable names a folder; with `page` ("devices", "history"...)
    that page is opened first."""
    folder = os.environ.get("KORVEXA_E2E_SCREENSHOTS")
    if not folder:
        return
    if page is not None:
        device.driver.script("location.hash = arguments[0];", f"#/{page}")
        wait_for(lambda: device.driver.script(
            "return document.querySelector('nav [aria-current=page]') !== null && "
            "location.hash === arguments[0];", f"#/{page}"), 10, f"the {page} page")
        # The page's own fetches (history, storage) land within a moment.
        time.sleep(0.5)
    os.makedirs(folder, exist_ok=True)
    # The picture is the last frame painted: after two animation frames it
    # shows the page as it is now, not as it was seconds ago (a page that
    # paints no frames goes on after half a second).
    device.driver.async_script(
        "const done = arguments[0]; setTimeout(() => done(false), 500);"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    device.driver.screenshot(os.path.join(folder, f"{name}.png"))


def write_file(path, size, seed):
    """A file of `size` pseudo-random bytes, the same for the same seed."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        block = rng.randbytes(1 << 20)
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
            # A new block now and then, so that no two files share content.
            block = block[1:] + block[:1] if left % (7 << 20) else rng.randbytes(1 << 20)


def tree_digest(root):
    """{relative path: SHA-256 hex, or "dir" for a folder} of everything
    under `root`."""
    out = {}
    for base, dirs, files in os.walk(root):
        rel = os.path.relpath(base, root)
        if rel != ".":
            out[rel] = "dir"
        for name in files:
            h = hashlib.sha256()
            with open(os.path.join(base, name), "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            out[os.path.normpath(os.path.join(rel, name))] = h.hexdigest()
    return out


def run(body):
    """Runs `body(lan, korvexa, devices)` on a new LAN, where `body` appends
    each Device it makes to `devices`; prints the programs' logs when it
    fails and always removes the namespaces and sessions. Exits 0 when it
    passed."""
    korvexa = os.path.abspath(sys.argv[1])
    # A stop from outside (a timeout) still cleans up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    devices = []
    lan = None
    status = 1
    try:
        lan = Lan()
        body(lan, korvexa, devices)
        print("passed")
        status = 0
    except BaseException:
        for d in devices:
            print(f"--- {d.name}: {d.session.log_path}")
            print(d.session.log_text()[-2500:])
        raise
    finally:
        for d in devices:
            d.close()
        if lan is not None:
            lan.close()
    sys.exit(status)
