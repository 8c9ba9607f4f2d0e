#!/usr/bin/env python3
"""Two real programs on the test LAN (netlab.py) send a folder of 1 GiB to
each other.
1. From the window: the folder is staged, the device chosen and the send
   button pressed on the send page; the receiver, which does not receive
   automatically from a newly paired device, asks, and the user accepts in
   its approval dialog. The received folder is byte-identical, empty files
   and the empty folders included, and both histories list the transfer.
2. The receiving program is killed (SIGKILL) in the middle of the large
   file and started again on the same folders: the transfer resumes from its
   partial file and completes byte-identical, and the sender sends only what
   was missing.
Usage: transfer_test.py KORVEXA. Needs root; exits 77 (skipped) otherwise.
With KORVEXA_E2E_SCREENSHOTS=FOLDER the windows are saved there."""

import json
import os
import shutil
import subprocess
import tempfile
import time

from harness import (Device, nearby_entry, pair_by_code, require_namespaces, run, shot,
                     tree_digest, write_file)
from webdriver import ELEMENT, wait_for

require_namespaces("the transfer end-to-end test")

MIB = 1 << 20
TOTAL = 1 << 30
FOLDER = "Trip 2026"
LARGE = "media/holiday.mkv"
# (path inside the folder, size); the last medium file takes up what is left
# of TOTAL.
FILES = [
    ("empty.txt", 0),
    ("docs/notes/empty.md", 0),
    ("docs/readme.txt", 1234),
    ("docs/notes/todo.txt", 77),
    ("docs/report.pdf", 180_001),
    ("photos/2026/img-001.jpg", 2 * MIB + 512_345),
    ("photos/2026/img-002.jpg", 3 * MIB + 99),
    ("photos/2026/img-003.jpg", 700_000),
    ("photos/2026/raw/scan.tiff", 48 * MIB + 3),
    ("music/track-01.flac", 31 * MIB + 77_777),
    ("music/track-02.flac", 27 * MIB + 1),
    (LARGE, 333 * MIB + 12_345),
    ("video/clip.mp4", 96 * MIB + 4_321),
]
EMPTY_FOLDERS = ["empty-folder", "photos/2026/unsorted"]


def make_folder(root):
    folder = os.path.join(root, FOLDER)
    sizes = dict(FILES)
    sizes["archive/backup.tar"] = TOTAL - sum(sizes.values())
    assert sizes["archive/backup.tar"] > 64 * MIB, sizes
    for seed, (rel, size) in enumerate(sorted(sizes.items())):
        write_file(os.path.join(folder, rel), size, seed)
    for rel in EMPTY_FOLDERS:
        os.makedirs(os.path.join(folder, rel))
    return folder, sizes


PAGES = ["home", "send", "receive", "devices", "transfers", "history", "settings", "about"]


def go(device, page):
    """Clicks the page's entry in the side navigation."""
    index = PAGES.index(page)
    device.driver.click(device.driver.find_all("aside nav button")[index])
    wait_for(lambda: device.driver.find_all("aside nav button[aria-current=page]")
             == [device.driver.find_all("aside nav button")[index]], 10,
             f"the {page} page of {device.name}")


def one(device, selector, using="css selector"):
    """The one element the selector finds once it is there."""
    found = wait_for(lambda: device.driver.find_all(selector, using), 20,
                     f"{selector} in the window of {device.name}")
    assert len(found) == 1, (selector, found)
    return found[0]


def shown(device, name):
    """A screenshot once the window has painted what its page holds now."""
    device.driver.async_script("const done = arguments[arguments.length - 1];"
                               "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    shot(device, name)


def transfer(device, tid):
    return next((x for x in device.state()["transfers"] if x["id"] == tid), None)


def status_of(device, tid):
    return (transfer(device, tid) or {}).get("status")


def tx_bytes(netns):
    """Bytes sent so far through the namespace's link to the LAN."""
    out = subprocess.run(["ip", "-n", netns, "-s", "-j", "link", "show", "lan0"],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)[0]["stats64"]["tx"]["bytes"]


def body(lan, korvexa, devices):
    work = tempfile.mkdtemp(prefix="korvexa-e2e-transfer.", dir="/tmp")
    try:
        run_cases(lan, korvexa, devices, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_cases(lan, korvexa, devices, work):
    for name in ("a", "b"):
        devices.append(Device(lan, name, korvexa))
    a, b = (d.start() for d in devices)
    for d, other in ((a, b), (b, a)):
        wait_for(lambda: nearby_entry(d, other), 30, f"{other.name} under nearby on {d.name}")
    # Both users close the dialog that says the other is now trusted.
    pair_by_code(a, b)
    folder, sizes = make_folder(work)
    dest = os.path.join(b.state()["settings"]["receiveDir"], FOLDER)
    overhead = send_from_window(a, b, folder, sizes, dest)
    shutil.rmtree(dest)
    resume_after_kill(a, b, folder, sizes, dest, overhead)


def send_from_window(a, b, folder, sizes, dest):
    print("a newly paired device is received from without asking; b turns that off for a")
    entry = next(d for d in b.state()["devices"] if d["id"] == a.id)
    assert entry["autoReceive"] is True, entry
    go(b, "devices")
    b.driver.click(one(b, "article button[role=switch][aria-checked=true]"))
    wait_for(lambda: not next(d for d in b.state()["devices"] if d["id"] == a.id)["autoReceive"],
             10, "automatic receiving from a off on b")

    print("a stages the folder, picks b and presses send on its send page")
    a.call("stage", {"paths": [folder]})
    staged = wait_for(lambda: a.state()["staged"], 30, "the staged folder on a")
    assert [(x["name"], x["size"], x["files"], x["folder"]) for x in staged] == \
        [(FOLDER, TOTAL, len(sizes), True)], staged
    go(a, "send")
    choice = one(a, "button[role=checkbox]")
    a.driver.click(choice)
    wait_for(lambda: a.driver.attribute(choice, "aria-checked") == "true", 10, "b chosen on a")
    a.driver.click(one(a, "//section[.//button[@role='checkbox']]/button[contains(@class,'btn-main')]",
                       "xpath"))

    print("b asks in its approval dialog; the user accepts")
    approval = wait_for(lambda: b.state()["approvals"], 30, "the approval on b")[0]
    assert (approval["name"], approval["totalSize"], approval["fileCount"], approval["peerId"],
            approval["conflicts"]) == (FOLDER, TOTAL, len(sizes), a.id, []), approval
    tid = approval["transferId"]
    one(b, "dialog[open]")
    shown(b, "send-approval")
    started = time.monotonic()
    sent_before = tx_bytes(a.session.netns)
    b.driver.click(one(b, "dialog[open] button.btn-main"))
    wait_for(lambda: not b.driver.find_all("dialog[open]"), 10, "the approval dialog gone on b")

    # The send page moved on to the transfers page, which shows the progress.
    wait_for(lambda: a.driver.find_all(f'li[data-transfer="{tid}"] [role=progressbar]'), 20,
             "the transfer's row on a")
    wait_for(lambda: status_of(a, tid) in ("transferring", "verifying", "completed"), 30,
             "the transfer running on a")
    shown(a, "send-progress")
    for d in (a, b):
        wait_for(lambda: status_of(d, tid) == "completed", 120, f"the transfer completed on {d.name}")
    # What the link carries for each byte of the files: the measure for the
    # resumed send below.
    overhead = (tx_bytes(a.session.netns) - sent_before) / TOTAL
    print(f"1 GiB sent and received in {time.monotonic() - started:.1f} s; "
          f"{overhead:.3f} bytes on the link per byte of the files")

    print("the received folder is byte-identical, empty files and folders included")
    assert tree_digest(dest) == tree_digest(folder)
    for rel in EMPTY_FOLDERS:
        assert os.path.isdir(os.path.join(dest, rel)), rel
    wait_for(lambda: not os.path.exists(os.path.join(os.path.dirname(dest), ".korvexa-partial")),
             10, "the partial folder removed on b")

    print("both histories list the transfer, and so do their history pages")
    for d, direction in ((a, "send"), (b, "receive")):
        rows = d.call("history", {"search": "", "direction": "all", "status": "all"})
        row = next((r for r in rows if r["id"] == tid), None)
        assert row is not None, rows
        assert (row["direction"], row["status"], row["name"], row["totalSize"], row["doneBytes"],
                row["fileCount"], row["doneFiles"]) == \
            (direction, "completed", FOLDER, TOTAL, TOTAL, len(sizes), len(sizes)), row
        assert row["completedAt"] >= row["startedAt"] >= row["createdAt"], row
        go(d, "history")
        item = one(d, f'li[data-transfer="{tid}"]')
        text = d.driver.script("return arguments[0].innerText;", {ELEMENT: item})
        assert FOLDER in text, text
        shown(d, f"history-{direction}")
    return overhead


def resume_after_kill(a, b, folder, sizes, dest, overhead):
    print("a sends the folder again; b accepts")
    a.call("stage", {"paths": [folder]})
    wait_for(lambda: a.state()["staged"], 30, "the staged folder on a")
    a.call("sendStaged", {"devices": [b.id], "at": None})
    approval = wait_for(lambda: b.state()["approvals"], 30, "the approval on b")[0]
    tid = approval["transferId"]
    large, size = f"{FOLDER}/{LARGE}", sizes[LARGE]
    # The manifest's order, as the approval lists it: the bytes before the
    # large file.
    order = approval["files"]
    before = sum(sizes.get(p.split("/", 1)[1], 0) for p in order[:order.index(large)])
    b.call("approve", {"id": tid})

    print("b is killed while its snapshot shows the large file partly received")
    deadline = time.monotonic() + 60
    while True:
        x = transfer(b, tid) or {}
        held = x.get("doneBytes", 0) - before
        if x.get("currentFile") == large and size * 3 // 10 <= held <= size * 6 // 10:
            break
        assert x.get("status") != "completed" and time.monotonic() < deadline, x
        time.sleep(0.02)
    b.kill()
    killed = time.monotonic()
    wait_for(lambda: status_of(a, tid) == "interrupted", 60, "the send interrupted on a")
    acknowledged = transfer(a, tid)["doneBytes"]
    print(f"killed with {held} of {size} bytes of the large file received; a saw the loss "
          f"after {time.monotonic() - killed:.1f} s, with {acknowledged} bytes acknowledged")
    go(a, "transfers")
    one(a, f'li[data-transfer="{tid}"]')
    shown(a, "resume-interrupted")
    partial = os.path.join(os.path.dirname(dest), ".korvexa-partial", tid)
    index = order.index(large)
    assert os.path.getsize(os.path.join(partial, f"{index}.part")) >= held, os.listdir(partial)
    missing = TOTAL - acknowledged
    sent_before = tx_bytes(a.session.netns)

    print("b starts again on the same folders; the transfer resumes from its partial file")
    restarted = time.monotonic()
    b.restart()
    # Taken up where it stopped: the first figures of the resumed run count
    # what b already held.
    first = {}

    def running(d):
        x = transfer(d, tid) or {}
        if x.get("status") == "transferring" and d.name not in first:
            first[d.name] = x["doneBytes"]
            if d is b:
                shown(b, "resume-progress")
        return x.get("status") == "completed"

    wait_for(lambda: all([running(a), running(b)]), 120, "the resumed transfer completed on both")
    sent_after = tx_bytes(a.session.netns) - sent_before
    print(f"resumed and completed {time.monotonic() - restarted:.1f} s after the restart; "
          f"first figures {first}; {sent_after} bytes sent for {missing} missing")
    # A few chunks may have been acknowledged but not yet recorded by b.
    assert sorted(first) == ["a", "b"], first
    for name, done in first.items():
        assert done >= before + held - 8 * MIB, (name, done, before + held)
    # On the link: the missing bytes, what was in flight (at most the
    # sender's window of 16 MiB), the new session and some retransmission.
    # Sending again what b held would exceed that by far.
    allowed = (missing + 16 * MIB) * overhead * 1.03
    assert held > 2 * (allowed - missing * overhead), (held, allowed)
    assert missing <= sent_after <= allowed, (sent_after, missing, allowed)

    print("the received folder is byte-identical; the partial folder is gone")
    assert tree_digest(dest) == tree_digest(folder)
    wait_for(lambda: not os.path.exists(os.path.dirname(partial)), 10,
             "the partial folder removed on b")
    for d in (a, b):
        rows = d.call("history", {"search": "", "direction": "all", "status": "all"})
        row = next((r for r in rows if r["id"] == tid), None)
        assert row is not None, rows
        assert (row["status"], row["error"], row["verification"], row["doneBytes"],
                row["doneFiles"]) == ("completed", None, "verified", TOTAL, len(sizes)), row


run(body)
