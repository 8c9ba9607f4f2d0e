#!/usr/bin/env python3
"""Two real programs that paired over the LAN send a folder after the LAN is
gone, through a relay: beside the LAN (netlab.Lan) the test builds an
internet of its own (netlab.Internet), where a router lets each device reach
only the service host, on which the signaling service and a TURN server
(coturn) run. Both programs use that signaling service, whose welcome hands
them the TURN server; with no path between the devices but through it, the
session is relayed, and the transfers page says so.
Usage: relay_test.py KORVEXA KORVEXA_SIGNAL. Needs root; exits 77 (skipped)
otherwise. With KORVEXA_E2E_SCREENSHOTS=FOLDER the windows are saved there."""

import os
import shutil
import sys
import tempfile

import services
from harness import Device, pair_by_code, require_namespaces, run, shot, tree_digest, write_file
from netlab import Internet
from webdriver import ELEMENT, wait_for

require_namespaces("the relay end-to-end test")
if shutil.which("turnserver") is None or shutil.which("nft") is None:
    print("skipped: needs turnserver (coturn) and nft (nftables)")
    sys.exit(77)
SIGNAL = os.path.abspath(sys.argv[2])
# The texts of the interface (its i18n files) in the two languages.
TRANSFERS_TEXT = {"id": "Transfer", "en": "Transfers"}
RELAY_TEXT = {"id": "Lewat relay", "en": "Through relay"}


def device_row(d, other):
    return next((x for x in d.state()["devices"] if x["id"] == other.id), None)


def transfer_of(d, tid=None, direction=None):
    for x in d.state()["transfers"]:
        if (tid is None or x["id"] == tid) and (direction is None or x["direction"] == direction):
            return x
    return None


def finished(d, direction):
    x = transfer_of(d, direction=direction)
    if x is None:
        return None
    assert x["status"] not in ("failed", "cancelled"), f"{d.name}: {x}"
    return x if x["status"] == "completed" else None


def open_transfers(d, label):
    """Clicks the navigation's transfers button that the window shows."""
    def button():
        for e in d.driver.find_all("nav button"):
            if d.driver.script("const b = arguments[0]; return b.getClientRects().length > 0 && "
                               "b.textContent.trim().startsWith(arguments[1]);",
                               {ELEMENT: e}, label):
                return e
        return None
    d.driver.click(wait_for(button, 10, f"the transfers button on {d.name}"))
    wait_for(lambda: d.driver.script("return location.hash;") == "#/transfers", 10,
             f"the transfers page on {d.name}")


def body(lan, korvexa, devices):
    work = tempfile.mkdtemp(prefix="korvexa-e2e-relay.")
    internet = Internet(lan)
    try:
        url = services.start(internet, SIGNAL, os.path.join(work, "services"))
        for name in ("a", "b"):
            devices.append(Device(lan, name, korvexa))
            internet.join(name)
        a, b = (d.start() for d in devices)

        print("both programs use the test's signaling service and come online there")
        for d in (a, b):
            d.call("settings", {"patch": {"signalingUrl": url}})
        for d in (a, b):
            wait_for(lambda: d.state()["signaling"] == "online", 30, f"{d.name} online on the service")
            settings = d.state()["settings"]
            assert settings["internetTransfer"] and settings["allowRelay"], settings

        print("they pair by code over the LAN")
        wait_for(lambda: any(n["id"] == b.id for n in a.state()["nearby"]), 30, "b under nearby on a")
        pair_by_code(a, b)

        print("the LAN goes away: only the internet, through its router, is left")
        lan.cut("a")
        lan.cut("b")

        folder = os.path.join(work, "album")
        write_file(os.path.join(folder, "cover.jpg"), 300_000, 1)
        write_file(os.path.join(folder, "notes", "day one.txt"), 4_000, 2)
        write_file(os.path.join(folder, "notes", "deep", "track.ogg"), 6_000_000, 3)
        write_file(os.path.join(folder, "empty.bin"), 0, 4)
        sent = tree_digest(folder)

        print("a sends the folder to b; it goes through the relay")
        a.call("stage", {"paths": [folder]})
        wait_for(lambda: a.state()["staged"], 20, "the folder staged on a")
        a.call("sendStaged", {"devices": [b.id]})
        out = wait_for(lambda: finished(a, "send"), 60, "the transfer completed on a")
        got = wait_for(lambda: finished(b, "receive"), 30, "the transfer completed on b")
        for d, x in ((a, out), (b, got)):
            assert x["verification"] == "verified", f"{d.name}: {x}"
        print("both transfers and both device rows say relay")
        for d, other in ((a, b), (b, a)):
            wait_for(lambda: device_row(d, other)["link"] == "relay", 20,
                     f"{other.name} linked through the relay on {d.name}")
            wait_for(lambda: transfer_of(d)["relay"], 10, f"the transfer on {d.name} marked relay")
        assert internet.refused() > 0, "the router never refused a path between the devices"

        received = os.path.join(b.state()["settings"]["receiveDir"], "album")
        assert tree_digest(received) == sent, (tree_digest(received), sent)

        print("the transfers page of a shows the row through relay")
        language = a.state()["settings"]["language"]
        open_transfers(a, TRANSFERS_TEXT[language])
        marker = RELAY_TEXT[language]
        row = wait_for(lambda: a.driver.find_all(f"li[data-transfer='{out['id']}']"), 10,
                       "the transfer's row on a")
        assert marker in a.driver.text(row[0]), a.driver.text(row[0])
        shot(a, "transfers-relay")
    finally:
        internet.close()
        shutil.rmtree(work, ignore_errors=True)


run(body)
