#!/usr/bin/env python3
"""Two paired programs on the test LAN; the user steers transfers from the
windows:
- on a (sends held to a speed limit, so they are seen running): a transfer
  paused by a click on the transfers page stands still on both sides,
  moves again after a click on resume and arrives byte-identical; a second
  one cancelled by a click ends cancelled on both sides and leaves no
  partial file at b;
- on b: a send scheduled on the send page for the next minute (typed into
  its time field in the window's own time zone, here Asia/Jakarta) starts
  in that minute, not before;
- on b: a watched folder, added on the settings page (the folder answered
  through the desktop's file-chooser portal), sends a file written in
  several steps once, whole, after it stopped changing.
The schedule's minute runs on the real clock while the other steps run.
Usage: control_test.py KORVEXA. Needs root; exits 77 (skipped) otherwise."""

import os
import threading
import time

from harness import (Device, nearby_entry, pair_by_code, require_namespaces, run, shot,
                     tree_digest, write_file)
from portal import FileChooserPortal
from webdriver import ELEMENT, wait_for

require_namespaces("the transfer control end-to-end test")

# Texts of the interface in English, the language both windows are set to.
PAUSE, RESUME, CANCEL = "Pause", "Resume", "Cancel"
NAV_SEND, NAV_TRANSFERS, SETTINGS = "Send", "Transfers", "Settings"
SCHEDULE_SWITCH, SCHEDULE_BUTTON, ADD_FOLDER = "Scheduled sending", "Schedule for 1 device(s)", "Add folder"

MiB = 1 << 20
LIMIT_KB = 2048  # a's sends: 2 MiB/s in all
# The schedule's start, from the set minute on: the scheduler looks every
# half second; the rest is margin for a busy machine.
SCHEDULE_MARGIN_MS = 8000


def find(device, selector, text="", exact=False):
    """The first element matching `selector` that is shown and whose text
    begins with (or is) `text`, else None."""
    found = device.driver.script(
        """const [sel, text, exact] = arguments;
        return [...document.querySelectorAll(sel)].find(e => {
          const t = e.textContent.trim();
          return e.getClientRects().length > 0 && (exact ? t === text : t.startsWith(text));
        }) || null;""", selector, text, exact)
    return found[ELEMENT] if found else None


def click(device, selector, text="", what=None, exact=False):
    element = wait_for(lambda: find(device, selector, text, exact), 15,
                       what or f"{selector} {text!r} on {device.name}")
    device.driver.click(element)


def calm_shot(device, name):
    """A screenshot once the toasts of earlier steps are gone."""
    if os.environ.get("KORVEXA_E2E_SCREENSHOTS"):
        wait_for(lambda: not device.driver.find_all("[data-toast]"), 10, f"no toast on {device.name}")
    shot(device, name)


def enabled(device, element):
    return device.driver.script("return !arguments[0].disabled;", {ELEMENT: element})


def wait_for_quietly(condition, seconds):
    try:
        return wait_for(condition, seconds, "")
    except AssertionError:
        return False


def transfer(device, name=None, tid=None, direction=None):
    for x in device.state()["transfers"]:
        if (tid is None or x["id"] == tid) and (name is None or x["name"] == name) and \
                (direction is None or x["direction"] == direction):
            return x
    return None


def status_is(device, tid, *wanted):
    x = transfer(device, tid=tid)
    return x if x and x["status"] in wanted else None


def click_row_button(device, tid, label):
    click(device, f'li[data-transfer="{tid}"] button[aria-label="{label}"]',
          what=f"the {label!r} button of {tid} on {device.name}")


def digest_of(path):
    return tree_digest(os.path.dirname(path))[os.path.basename(path)]


def holds_exactly(device, wanted):
    """Waits until the receive folder of `device` holds the files `wanted`
    ({name: source path}), byte-identical, and nothing else (no partial
    data either)."""
    folder = device.state()["settings"]["receiveDir"]
    expected = {name: digest_of(src) for name, src in wanted.items()}
    wait_for(lambda: tree_digest(folder) == expected, 15,
             f"the receive folder of {device.name} to hold exactly {sorted(wanted)}")


def body(lan, korvexa, devices):
    devices.append(Device(lan, "a", korvexa))
    # b answers its folder pickers through the portal and lives in another
    # time zone than the machine, with a fixed locale for its time field.
    devices.append(Device(lan, "b", korvexa, extra_env={
        "GTK_USE_PORTAL": "1", "TZ": "Asia/Jakarta", "LANG": "C.UTF-8"}))
    a, b = (d.start() for d in devices)
    for d in (a, b):
        d.call("settings", {"patch": {"language": "en"}})
    portal = FileChooserPortal(b.session)
    for d, other in ((a, b), (b, a)):
        wait_for(lambda: nearby_entry(d, other), 30, f"{other.name} under nearby on {d.name}")
    pair_by_code(a, b)
    for d, other in ((a, b), (b, a)):
        entry = next(x for x in d.state()["devices"] if x["id"] == other.id)
        assert entry["autoReceive"], f"{d.name} asks before receiving from {other.name}: {entry}"

    out_a = os.path.join(a.session.root, "out")
    out_b = os.path.join(b.session.root, "out")
    big_src = os.path.join(out_a, "big", "big.bin")
    gone_src = os.path.join(out_a, "gone", "gone.bin")
    sched_src = os.path.join(out_b, "sched", "planned.bin")
    write_file(big_src, 20 * MiB, seed=1)
    write_file(gone_src, 24 * MiB, seed=2)
    write_file(sched_src, 300 * 1024, seed=3)

    # Steps in this order: the clicks on a's transfers page end before
    # anything arrives at a (a row added above would move the rows under a
    # click), and the scheduled minute goes by while the rest runs.
    print("b schedules a send for the next minute on its send page")
    caps = b.state()["caps"]
    assert caps["schedule"] and caps["autoSend"], caps
    b.call("stage", {"paths": [sched_src]})
    click(b, "nav button", NAV_SEND)
    click(b, "[role=checkbox]", what="the device a on the send page of b")
    click(b, "[role=switch]", SCHEDULE_SWITCH)
    field = wait_for(lambda: find(b, "input[type=datetime-local]"), 10, "the time field")
    now = time.time() * 1000
    at = (int(now // 60000) + 1) * 60000
    if at - now < 20000:  # too close for a's steps to end before it
        at += 60000
    # The minute as the window shows it: its own zone and field order.
    keys, value = b.driver.script(
        """const d = new Date(arguments[0]), p = n => String(n).padStart(2, "0");
        return [`${p(d.getMonth() + 1)}/${p(d.getDate())}/${d.getFullYear()}, ${p(d.getHours())}:${p(d.getMinutes())}`,
                `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`];""",
        at)
    assert value != time.strftime("%Y-%m-%dT%H:%M", time.gmtime(at / 1000)), "the window runs on UTC"
    # The caret to the first part of the field (month), then the parts.
    b.driver.type(field, "\ue012" * 6 + keys)
    wait_for(lambda: b.driver.script("return arguments[0].value;", {ELEMENT: field}) == value, 5,
             f"the time field to hold {value}")
    button = wait_for(lambda: find(b, "button.btn-main", SCHEDULE_BUTTON), 10, "the schedule button")
    wait_for(lambda: enabled(b, button), 5, "the schedule button enabled")
    calm_shot(b, "send-schedule")
    b.driver.click(button)
    planned = wait_for(lambda: transfer(b, name="planned.bin"), 15, "the scheduled transfer on b")
    assert planned["scheduledAt"] == at and planned["status"] == "pending", (planned, at)
    # The transfers page that follows lists it for that minute, in the
    # window's own time.
    hour, minute = value[11:13], value[14:16]
    label = wait_for(lambda: find(b, f'li[data-transfer="{planned["id"]}"] [data-testid=status]'), 10,
                     "the scheduled row on b")
    text = b.driver.text(label)
    assert f"{hour}.{minute}" in text or f"{hour}:{minute}" in text, (text, value)

    print("a sends two files under a speed limit and steers them from its transfers page")
    a.call("settings", {"patch": {"speedLimitKb": LIMIT_KB}})
    for src in (big_src, gone_src):
        a.call("stage", {"paths": [src]})
        a.call("sendStaged", {"devices": [b.id]})
    big = transfer(a, name="big.bin")["id"]
    gone = transfer(a, name="gone.bin")["id"]
    click(a, "nav button", NAV_TRANSFERS)

    def moving(tid, than=0):
        x = status_is(b, tid, "transferring")
        return x if x and x["doneBytes"] > than and status_is(a, tid, "transferring") else None
    wait_for(lambda: moving(big), 30, "big.bin running on both sides")

    print("pause by a click: paused on both sides; the other transfer goes on")
    click_row_button(a, big, PAUSE)
    wait_for(lambda: status_is(a, big, "paused"), 15, "big.bin paused on a")
    held = wait_for(lambda: status_is(b, big, "paused"), 15, "big.bin paused on b")["doneBytes"]
    held_since = time.monotonic()
    assert 0 < held < 20 * MiB, held
    wait_for(lambda: find(a, f'li[data-transfer="{big}"] button[aria-label="{RESUME}"]'), 10,
             "the resume button on a")
    calm_shot(a, "transfers-paused")
    if time.time() * 1000 < at - 1000:
        early = transfer(b, name="planned.bin")
        assert early["status"] == "pending" and early["doneBytes"] == 0, early

    print("cancel by a click: cancelled on both sides, nothing left at b")
    wait_for(lambda: moving(gone), 20, "gone.bin running on both sides")
    recv_b = b.state()["settings"]["receiveDir"]
    partial = os.path.join(recv_b, ".korvexa-partial", gone)
    wait_for(lambda: os.listdir(partial), 10, f"the partial file of gone.bin in {partial}")
    click_row_button(a, gone, CANCEL)
    for d in (a, b):
        wait_for(lambda: status_is(d, gone, "cancelled"), 15, f"gone.bin cancelled on {d.name}")
    wait_for(lambda: not os.path.exists(partial), 10, f"no partial folder {partial}")
    leftovers = [n for n in os.listdir(recv_b) if n.startswith("gone")]
    assert not leftovers, leftovers

    print("while paused no byte of big.bin moved")
    time.sleep(max(0.0, 2.0 - (time.monotonic() - held_since)))
    for d in (a, b):
        x = transfer(d, tid=big)
        assert x["status"] == "paused" and x["doneBytes"] == held, (d.name, x, held)

    print("resume by a click: moving again, then complete and byte-identical")
    # The cancelled row has left the running ones on the page: the rows
    # stand still where the click goes.
    wait_for(lambda: not find(a, f'li[data-transfer="{gone}"] button[aria-label="{CANCEL}"]'), 10,
             "the cancelled row settled on a")
    click_row_button(a, big, RESUME)
    wait_for(lambda: moving(big, held), 15, "big.bin moving again")

    print("b watches a folder for a, added on its settings page")
    watched = os.path.join(b.session.root, "watched")
    os.makedirs(watched)
    portal.answer = [watched]
    click(b, f'button[aria-label="{SETTINGS}"]', what="the settings button of b")
    click(b, "button", ADD_FOLDER, exact=True)
    rule = wait_for(lambda: next((r for r in b.state()["autoSend"] if r["folder"] == watched), None),
                    15, "the folder rule on b")
    assert rule["device"] == a.id and rule["on"] and not rule["error"], rule
    assert portal.requests and portal.requests[-1].get("directory") is True, portal.requests
    row = wait_for(lambda: find(b, "[role=switch]", watched), 10, "the rule on the settings page")
    b.driver.script("arguments[0].scrollIntoView({block: 'center'});", {ELEMENT: row})
    calm_shot(b, "settings-autosend")

    # A file that grows in several steps, each shorter than the folder's
    # look-over interval, meanwhile the other steps run.
    grow_src = os.path.join(watched, "growing.bin")
    grow_parts = [os.urandom(96 * 1024) for _ in range(5)]
    grow_done = {}

    def grow():
        with open(grow_src, "wb") as f:
            for i, part in enumerate(grow_parts):
                if i:
                    time.sleep(1.0)
                f.write(part)
                f.flush()
                os.fsync(f.fileno())
        grow_done["ms"] = os.stat(grow_src).st_mtime_ns // 1000000
    writer = threading.Thread(target=grow)
    writer.start()

    for d in (a, b):
        wait_for(lambda: status_is(d, big, "completed"), 60, f"big.bin completed on {d.name}")
    holds_exactly(b, {"big.bin": big_src})

    print("the watched folder's file went once, whole, after it stopped changing")
    writer.join()
    def received_whole():
        x = transfer(a, name="growing.bin", direction="receive")
        return x if x and x["status"] == "completed" else None
    sent = wait_for(received_whole, 30, "growing.bin received on a")
    assert sent["totalSize"] == sum(len(p) for p in grow_parts), sent
    outgoing = [x for x in b.state()["transfers"] if x["name"] == "growing.bin"]
    incoming = [x for x in a.state()["transfers"] if x["name"] == "growing.bin"]
    assert len(outgoing) == 1 and len(incoming) == 1, (outgoing, incoming)
    assert outgoing[0]["createdAt"] >= grow_done["ms"], (outgoing[0], grow_done)

    print("the scheduled send started in its minute, not before")
    def minute_come():
        if time.time() * 1000 < at - 500:
            early = transfer(b, name="planned.bin")
            assert early["status"] == "pending" and not transfer(a, name="planned.bin"), early
            return False
        return time.time() * 1000 >= at
    wait_for(minute_come, 90, "the scheduled minute")
    incoming = wait_for(lambda: transfer(a, name="planned.bin"), SCHEDULE_MARGIN_MS / 1000 + 10,
                        "the scheduled transfer arriving at a")
    planned = transfer(b, name="planned.bin")
    assert at <= incoming["createdAt"] <= at + SCHEDULE_MARGIN_MS, (incoming, at)
    print(f"started {incoming['createdAt'] - at} ms after the set minute")
    assert planned["startedAt"] is None or planned["startedAt"] >= at, (planned, at)
    wait_for(lambda: status_is(a, incoming["id"], "completed"), 30, "planned.bin completed on a")
    assert transfer(b, name="planned.bin")["startedAt"] >= at
    holds_exactly(a, {"planned.bin": sched_src, "growing.bin": grow_src})
    assert not next(r for r in b.state()["autoSend"] if r["id"] == rule["id"])["error"]
    portal.close()


run(body)
