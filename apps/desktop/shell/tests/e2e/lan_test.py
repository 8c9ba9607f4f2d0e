#!/usr/bin/env python3
"""Two real programs on a LAN that exists only in this test (netlab.py): each
in its own network namespace with a private address, its own data folder,
XDG folders, virtual display and session bus, driven through its window's
web view by its own WebKitWebDriver. Each lists the other under nearby;
they pair by code with equal short strings and both end verified.
Usage: lan_test.py KORVEXA. Needs root; exits 77 (skipped) otherwise. With
KORVEXA_E2E_SCREENSHOTS=FOLDER the windows are saved there."""

from harness import Device, nearby_entry, pair_by_code, require_namespaces, run, shot
from webdriver import wait_for

require_namespaces("the LAN end-to-end test")


def body(lan, korvexa, devices):
    for name in ("a", "b"):
        devices.append(Device(lan, name, korvexa))
    print("both programs started; each window shows the frame")
    a, b = (d.start() for d in devices)
    assert a.id != b.id, (a.card, b.card)

    print("over the LAN each lists the other under nearby, with its name, type and os")
    for d, other in ((a, b), (b, a)):
        entry = wait_for(lambda: nearby_entry(d, other), 30, f"{other.name} under nearby on {d.name}")
        for field in ("name", "type", "os"):
            assert entry[field] == other.card[field], (field, entry, other.card)
        assert entry["via"] == "lan" and entry["online"], entry
        assert not nearby_entry(d, d), f"{d.name} lists itself"
    shot(a, "nearby", page="devices")

    print("pairing by code over the LAN: equal short strings, both verified")
    pair_by_code(a, b, shots=True)
    for d, other in ((a, b), (b, a)):
        # A trusted device shows among the devices only, no longer under nearby.
        assert not nearby_entry(d, other), f"{other.name} still under nearby on {d.name}"
    shot(a, "devices", page="devices")


run(body)
