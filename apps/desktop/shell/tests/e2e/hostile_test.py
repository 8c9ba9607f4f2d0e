#!/usr/bin/env python3
"""Two real programs, paired, on a LAN that also holds a hostile neighbour
(hostile.py, in a third namespace): it advertises thousands of made-up
devices of the programs' own service type over multicast DNS, with a share
of malformed packets, and floods both programs' LAN link ports with more
connections than they take at once, junk upgrade requests, junk link
messages, huge frame headers and senders that never finish a handshake.
It also points at a thousand services that never answer, which the
programs must not keep asking about every second, and asks for the service
over and over, which they must not answer more than once a second. Meanwhile a folder of
36 MiB goes from one program to the other and arrives byte-identical, both
windows keep answering within a few seconds, each program's memory stays
under a fixed bound, the nearby list under the nearby map's limit, and the
link limits hold.
Usage: hostile_test.py KORVEXA. Needs root; exits 77 (skipped) otherwise."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

from harness import Device, nearby_entry, pair_by_code, require_namespaces, run, shot
from harness import tree_digest, write_file
from hostile import fake_id
from netlab import PREFIX
from webdriver import wait_for

require_namespaces("the hostile-LAN end-to-end test")

HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile.py")
MIB = 1 << 20

# What the LAN side of the program keeps at most, whatever its neighbours do.
NEARBY_MAX = 200     # devices in the nearby map
LIVE_LINKS = 32      # accepted connections in hand at once
PER_SOURCE = 60      # accepted connections per source address per minute
FAKE_IDS = 5000      # devices the neighbour advertises
DANGLING = 1000      # pointers it sends once to services that never answer

# The memory bound of each program during the flood: its idle figure (after
# start and pairing, before the flood), plus what the LAN limits let the
# neighbour make it hold, plus the transfer running meanwhile:
# - 32 live links, each with a read buffer, a largest message and a write
#   buffer of 128 KiB: 32 x 3 x 128 KiB = 12 MiB;
# - the discovery caches: 2000 multicast DNS records and 200 nearby
#   entries, each well under 2 KiB, and the snapshot that lists them: 8 MiB;
# - the transfer, sending or receiving: its chunk buffers, the data
#   channel's send and receive queues and the file pages it touches: 48 MiB.
# Memory that grew with the number of ids advertised (5000, each a few
# hundred bytes of records, repeated) or with the connections made (many
# thousands, each with 384 KiB of buffers) would pass this bound.
FLOOD_ALLOWANCE = (12 + 8 + 48) * MIB


def link_port_and_pid(device):
    """The program's LAN link port (its listener on every address) and its
    process id, read off the sockets of its namespace."""
    out = subprocess.run(["ip", "netns", "exec", device.netns, "ss", "-Hltnp"],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        m = re.search(r'\("korvexa",pid=(\d+)', line)
        if m and len(fields) > 3 and fields[3].startswith("0.0.0.0:"):
            return int(fields[3].rsplit(":", 1)[1]), int(m.group(1))
    raise AssertionError(f"no LAN listener of {device.name}:\n{out}")


def rss(pid):
    """VmRSS of the process, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for {pid}")


class Sampler(threading.Thread):
    """Samples the VmRSS of each program every quarter second until stopped."""

    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids = pids
        self.peak = {name: 0 for name in pids}
        self.phases = []  # (phase, {name: peak VmRSS in MiB so far})
        self.samples = 0
        self.error = None
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                for name, pid in self.pids.items():
                    self.peak[name] = max(self.peak[name], rss(pid))
                self.samples += 1
            except (OSError, AssertionError) as e:  # a program that ended
                self.error = e
                return
            self.halt.wait(0.25)

    def mark(self, phase):
        self.phases.append((phase, {n: round(v / MIB, 1) for n, v in self.peak.items()}))


def hostile(netns, *args):
    return subprocess.Popen(["ip", "netns", "exec", netns, sys.executable, HOSTILE, *map(str, args)],
                            stdout=subprocess.PIPE, text=True)


def report(process, seconds):
    out, _ = process.communicate(timeout=seconds)
    assert process.returncode == 0, (process.args, process.returncode, out)
    return json.loads(out.strip().splitlines()[-1])


slowest = {}  # the longest a window took to answer state, by device


def answers_quickly(device, limit=4.0):
    """The window answers the bridge's state within `limit` seconds; the
    snapshot, with its nearby list never past the map's limit."""
    started = time.monotonic()
    s = device.state()
    took = time.monotonic() - started
    slowest[device.name] = max(slowest.get(device.name, 0), round(took, 3))
    assert took < limit, f"{device.name} took {took:.1f} s to answer state"
    assert len(s["nearby"]) <= NEARBY_MAX, f"{device.name} lists {len(s['nearby'])} nearby"
    return s


def body(lan, korvexa, devices):
    for name in ("a", "b"):
        devices.append(Device(lan, name, korvexa))
    a, b = (d.start() for d in devices)
    for d, other in ((a, b), (b, a)):
        wait_for(lambda: nearby_entry(d, other), 30, f"{other.name} under nearby on {d.name}")
    print("paired before the neighbour turns hostile")
    pair_by_code(a, b)
    # The devices page (the fourth of the navigation), which lists the
    # nearby devices.
    a.driver.click(a.driver.find_all("aside nav button")[3])

    ports, pids = {}, {}
    for d in (a, b):
        ports[d.name], pids[d.name] = link_port_and_pid(d)
    targets = [f"{d.address}:{ports[d.name]}" for d in (a, b)]
    idle = {d.name: 0 for d in (a, b)}
    for _ in range(4):
        for d in (a, b):
            idle[d.name] = max(idle[d.name], rss(pids[d.name]))
        time.sleep(0.1)
    bound = {name: idle[name] + FLOOD_ALLOWANCE for name in idle}
    print("idle VmRSS (MiB):", {n: round(v / MIB, 1) for n, v in idle.items()},
          "bound:", {n: round(v / MIB, 1) for n, v in bound.items()})

    # Each source address has its share of accepted connections a minute:
    # the burst and the storm come from the neighbour's own address, the
    # junk from three more, so that most of the junk reaches a handshake.
    mallory_ns, mallory = lan.add("mallory")
    sources = [mallory]
    for i in range(3):
        extra = f"{PREFIX}.{201 + i}"
        subprocess.run(["ip", "-n", mallory_ns, "addr", "add", f"{extra}/24", "dev", "lan0"],
                       check=True)
        sources.append(extra)

    sampler = Sampler(pids)
    sampler.start()
    mdns = hostile(mallory_ns, "mdns", 75, FAKE_IDS, DANGLING, mallory)
    try:
        print(f"{FAKE_IDS} made-up devices advertised: each nearby list fills to the map's limit")
        for d in (a, b):
            wait_for(lambda: len(answers_quickly(d)["nearby"]) >= NEARBY_MAX - 1, 30,
                     f"the nearby list of {d.name} to fill")
        shot(a, "nearby-flood")
        # Only well-formed advertisements are listed: none of the malformed
        # ones, none of the pointers that never resolve.
        fakes = {fake_id(i) for i in range(FAKE_IDS)}
        for d in (a, b):
            odd = [n for n in d.state()["nearby"] if n["id"] not in fakes]
            assert not odd, (d.name, odd[:3])
        sampler.mark("nearby full")

        assert LIVE_LINKS + 16 <= PER_SOURCE  # the share of the address is not what closes them
        print(f"{LIVE_LINKS + 16} silent connections at once to each: the ones past "
              f"{LIVE_LINKS} close at once, the rest when their handshake runs out")
        closed = report(hostile(mallory_ns, "burst", LIVE_LINKS + 16, mallory, *targets), 40)
        for target, times in closed.items():
            assert None not in times, (target, times)
            at_once = [t for t in times if t < 2]
            held = [t for t in times if t >= 2]
            assert len(held) <= LIVE_LINKS, (target, times)
            assert len(at_once) >= len(times) - LIVE_LINKS, (target, times)
            assert all(t < 9 for t in held), (target, times)
        sampler.mark("burst")

        print("junk of every kind on the link ports while a folder goes from a to b")
        links = hostile(mallory_ns, "links", 35, ",".join(sources), *targets)
        folder = os.path.join(a.session.root, "outbox", "holiday")
        for rel, size in (("film.bin", 20 * MIB), ("photos/one.bin", 12 * MIB),
                          ("photos/raw/two.bin", 4 * MIB), ("notes.txt", 4321)):
            write_file(os.path.join(folder, rel), size, seed=rel)
        a.call("stage", {"paths": [folder]})
        a.call("sendStaged", {"devices": [b.id]})

        def arrived():
            for d in (a, b):
                s = answers_quickly(d)
                for t in s["transfers"]:
                    assert t["status"] not in ("failed", "cancelled"), (d.name, t)
            done = [t for t in answers_quickly(b)["transfers"] if t["status"] == "completed"]
            return done[0] if done else None

        received = wait_for(arrived, 60, "the folder to arrive on b")
        sent = wait_for(lambda: next((t for t in answers_quickly(a)["transfers"]
                                      if t["status"] == "completed"), None), 20,
                        "the transfer to complete on a")
        # A folder's transfer names the folder it went into or came from.
        assert sent["path"] == os.path.dirname(folder), sent
        path = os.path.join(received["path"], received["name"])
        assert tree_digest(path) == tree_digest(folder), (path, received)
        sampler.mark("transfer")

        outcome = report(links, 60)
        print("link junk:", outcome)
        for kind, seen in outcome["kinds"].items():
            # A connection the program should have ended stayed open.
            assert "open" not in seen, (kind, seen)
            if kind in ("junk_messages", "ping_flood"):
                assert set(seen) <= {"alive", "refused"}, f"a link failed on messages it must ignore: {kind} {seen}"
        assert outcome["storm"]["connections"] > 100, outcome["storm"]
        for d in (a, b):
            answers_quickly(d)
    finally:
        if mdns.poll() is None:
            mdns.send_signal(signal.SIGINT)
        sampler.halt.set()
        sampler.join()
    heard = report(mdns, 10)
    print("multicast DNS:", heard)
    # A program asks about a service that never answers after ever longer
    # pauses (1, 2, 4... s): a handful of times each in the flood's time, not
    # once a second for as long as the pointer lasts.
    # And it answers a stream of questions for its service to the group once
    # a second, not once per question.
    for d in (a, b):
        queries, responses = heard["heard"].get(d.address, [0, 0])
        assert queries < 10 * DANGLING, f"{d.name} sent {queries} queries in {heard['seconds']} s"
        assert responses < 3 * heard["seconds"], (f"{d.name} sent {responses} responses to "
                                                  f"{heard['queries']} questions")
    assert sampler.error is None, f"a program ended during the flood: {sampler.error}"
    assert sampler.samples > 20, sampler.samples
    sampler.mark("end")
    print("longest answer to state during the flood (s):", slowest)
    print("peak VmRSS during the flood (MiB), by phase:", sampler.phases)
    for name, peak in sampler.peak.items():
        assert peak < bound[name], (f"{name} reached {peak / MIB:.1f} MiB, over its bound of "
                                    f"{bound[name] / MIB:.1f} MiB")
    for d in (a, b):
        s = answers_quickly(d)
        assert any(x["id"] == (b if d is a else a).id and x["trusted"] for x in s["devices"])


run(body)
