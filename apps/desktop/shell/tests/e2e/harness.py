"""What the end-to-end tests share: the checks that the machine can build a
LAN of namespaces, starting programs on it, the snapshot, pairing, folders
of known content, screenshots, and a run that always cleans up."""

import hashlib
import os
import random
import signal
import sys

from netlab import Lan
from webdriver import DesktopSession, wait_for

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
        return self

    @property
    def id(self):
        return self.card["id"]

    def state(self):
        return state(self.driver)

    def call(self, cmd, args=None):
        return call_ok(self.driver, cmd, args)

    def close(self):
        self.session.close()


def nearby_entry(device, other):
    return next((n for n in device.state()["nearby"] if n["id"] == other.id), None)


def pair_by_code(a, b, seconds=30):
    """Pairs `a` (shows the code) with `b` (enters it); both confirm equal
    short strings. Returns the short string."""
    a.call("startPairing")
    code = wait_for(lambda: (a.state()["pairing"] or {}).get("code"), 20, "the pairing code on a")
    b.call("joinPairing", {"input": code})

    def at_confirm(d):
        p = d.state()["pairing"] or {}
        assert p.get("stage") != "failed", f"{d.name}: {p}"
        return p if p.get("stage") == "confirm" else None

    views = [wait_for(lambda: at_confirm(d), seconds, f"the short string on {d.name}") for d in (a, b)]
    assert views[0]["sas"] and views[0]["sas"] == views[1]["sas"], views
    for d in (a, b):
        d.call("confirmPairing", {"yes": True})
    for d, other in ((a, b), (b, a)):
        wait_for(lambda: any(x["id"] == other.id and x["trusted"] and x["verified"]
                             for x in d.state()["devices"]), seconds,
                 f"{other.name} verified among the devices of {d.name}")
    return views[0]["sas"]


def shot(device, name):
    """Saves the window of `device` as NAME.png into KORVEXA_E2E_SCREENSHOTS,
    when that variable names a folder."""
    folder = os.environ.get("KORVEXA_E2E_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        # The picture is the last frame painted: after two animation frames
        # it shows the page as it is now, not as it was seconds ago (a page
        # that paints no frames goes on after half a second).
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
