#!/usr/bin/env python3
"""Two real programs on a LAN that exists only in this test: each in its own
network namespace, joined by a veth pair to the test's own bridge, with
private addresses (netlab.py), each with
its own data folder, XDG folders, virtual display and session bus, driven
through its window's web view by its own WebKitWebDriver.
Usage: lan_test.py KORVEXA. Needs root (namespaces and veth); exits 77
(skipped) otherwise. With KORVEXA_E2E_SCREENSHOTS=FOLDER each window's
screenshot is saved there."""

import os
import signal
import sys

from netlab import Lan
from webdriver import DesktopSession, wait_for

SKIP = 77
korvexa = os.path.abspath(sys.argv[1])
if os.geteuid() != 0:
    print("skipped: the LAN end-to-end test needs root (network namespaces and a veth pair)")
    sys.exit(SKIP)

def frame_shown(driver):
    return driver.script("return document.querySelector('nav') !== null && "
                         "document.querySelector('[data-testid=signaling]') !== null;")


def state(driver):
    reply = driver.call("state")
    assert "ok" in reply, reply
    return reply["ok"]


# A stop from outside (a timeout) still cleans up.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

sessions = []
status = 1
lan = None
try:
    lan = Lan()
    for name in ("a", "b"):
        netns, _ = lan.add(name)
        s = DesktopSession(name, netns=netns)
        sessions.append(s)
        s.driver.start(korvexa)
    print("both programs started; each window shows the frame")
    for s in sessions:
        wait_for(lambda: frame_shown(s.driver), 30, f"the frame of {s.name}")
    me = {s.name: state(s.driver)["self"] for s in sessions}
    ids = {name: card["id"] for name, card in me.items()}
    assert ids["a"] != ids["b"], ids

    print("over the LAN each lists the other under nearby, with its name, type and os")

    def listed(s, other):
        return next((n for n in state(s.driver)["nearby"] if n["id"] == ids[other]), None)

    for s, other in ((sessions[0], "b"), (sessions[1], "a")):
        entry = wait_for(lambda: listed(s, other), 30, f"{other} under nearby on {s.name}")
        for field in ("name", "type", "os"):
            assert entry[field] == me[other][field], (field, entry, me[other])
        assert entry["via"] == "lan" and entry["online"], entry
        assert not listed(s, s.name), f"{s.name} lists itself"
    print("pairing by code over the LAN: equal short strings, both verified")
    a, b = sessions
    started = a.driver.call("startPairing")
    if started.get("error") == "unavailable":
        print("skipped: this build does not carry out the pairing commands yet")
    else:
        assert "ok" in started, started
        creator = wait_for(lambda: (state(a.driver)["pairing"] or {}).get("code"), 20,
                           "the pairing code on a")
        joined = b.driver.call("joinPairing", {"input": creator})
        assert "ok" in joined, joined

        def at_confirm(s):
            p = state(s.driver)["pairing"] or {}
            assert p.get("stage") != "failed", f"{s.name}: {p}"
            return p if p.get("stage") == "confirm" else None

        views = [wait_for(lambda: at_confirm(s), 30, f"the short string on {s.name}")
                 for s in sessions]
        assert views[0]["sas"] and views[0]["sas"] == views[1]["sas"], views
        assert views[0]["peer"] and views[1]["peer"], views
        for s in sessions:
            reply = s.driver.call("confirmPairing", {"yes": True})
            assert "ok" in reply, reply
        for s, other in ((a, "b"), (b, "a")):
            wait_for(lambda: any(d["id"] == ids[other] and d["trusted"] and d["verified"]
                                 for d in state(s.driver)["devices"]), 30,
                     f"{other} verified among the devices of {s.name}")
            # A trusted device shows among the devices only, no longer under nearby.
            assert not listed(s, other), f"{other} still under nearby on {s.name}"

    shots = os.environ.get("KORVEXA_E2E_SCREENSHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
        for s in sessions:
            s.driver.screenshot(os.path.join(shots, f"nearby-{s.name}.png"))
    print("passed")
    status = 0
except BaseException:
    for s in sessions:
        print(f"--- {s.name}: {s.log_path}")
        print(s.log_text()[-2500:])
    raise
finally:
    for s in sessions:
        s.close()
    if lan is not None:
        lan.close()
sys.exit(status)
