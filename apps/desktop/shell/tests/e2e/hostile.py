#!/usr/bin/env python3
"""A hostile neighbour on the test LAN, run inside its own namespace:

  hostile.py mdns SECONDS IDS DANGLING ADDRESS
      first sends pointers to DANGLING services that never answer, then
      advertises IDS different devices of the program's own service type
      over multicast DNS from ADDRESS, round after round, with a share of
      malformed packets and of questions for the service type among them,
      for SECONDS (or until SIGINT), and
      counts the queries and responses it hears from each address;
  hostile.py burst N SOURCE IP:PORT...
      opens N connections at once from SOURCE to each link port and sends
      nothing: when each was closed;
  hostile.py links SECONDS SOURCES IP:PORT...
      for SECONDS, connections of every kind of junk to each link port from
      the comma-separated SOURCES (a few at a time per port, so that the
      devices' own links still find room), and beside them a storm of bare
      connections from the first source;

each prints one JSON line of what it saw. Python standard library only."""

import base64
import hashlib
import json
import os
import random
import select
import socket
import struct
import sys
import threading
import time

SERVICE = "_korvexa._tcp.local."
GROUP = ("224.0.0.251", 5353)
# The largest message and frame a LAN link takes.
LINK_MAX = 131072


# ---- multicast DNS


def dns_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def dns_record(name, rtype, ttl, rdata, flush=True):
    klass = 0x8001 if flush else 0x0001
    return dns_name(name) + struct.pack(">HHIH", rtype, klass, ttl, len(rdata)) + rdata


def dns_response(records):
    return struct.pack(">HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def fake_id(i):
    return hashlib.sha256(b"hostile-%d" % i).hexdigest()[:32]


def fake_device(i, address):
    """The four records of fake device i: PTR, SRV, TXT and A, as the
    program's own advertisement has them."""
    did = fake_id(i)
    instance = f"korvexa-{did[:12]}.{SERVICE}"
    host = f"korvexa-{did[:12]}.local."
    txt = b"".join(bytes([len(s)]) + s for s in (
        b"v=1", b"id=" + did.encode(), f"name=Mallory {i}".encode(), b"type=desktop",
        b"os=Linux"))
    return [
        dns_record(SERVICE, 12, 4500, dns_name(instance), flush=False),
        dns_record(instance, 33, 120, struct.pack(">HHH", 0, 0, 9) + dns_name(host)),
        dns_record(instance, 16, 4500, txt),
        dns_record(host, 1, 120, socket.inet_aton(address)),
    ]


def malformed(rng, address):
    """One packet of a kind the program must refuse or ignore."""
    kind = rng.randrange(9)
    if kind == 0:  # noise
        return rng.randbytes(rng.randrange(1, 600))
    if kind == 1:  # more answers than the packet holds
        return struct.pack(">HHHHHH", 0, 0x8400, 0, 60000, 0, 0) + rng.randbytes(40)
    if kind == 2:  # a name that points at itself
        return struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0) + b"\xc0\x0c" + b"\0" * 10
    if kind == 3:  # a label over 63 bytes
        return dns_response([b"\x50" + b"a" * 80 + b"\0" + struct.pack(">HHIH", 1, 1, 120, 4)
                             + b"\1\2\3\4"])
    if kind == 4:  # TXT data that runs past its record
        return dns_response([dns_name("x." + SERVICE) + struct.pack(">HHIH", 16, 1, 120, 200)
                             + b"\xff" + b"v=1"])
    if kind == 5:  # an A record of five bytes
        return dns_response([dns_record("x.local.", 1, 120, b"\1\2\3\4\5")])
    did = fake_id(rng.randrange(1 << 30))
    instance = f"korvexa-{did[:12]}.{SERVICE}"
    host = f"korvexa-{did[:12]}.local."
    # Valid packets of devices that must not be listed: an id one short,
    # a version 2, an id that is not hexadecimal.
    entries = [[b"v=1", b"id=" + did[:31].encode()],
               [b"v=2", b"id=" + did.encode()],
               [b"v=1", b"id=" + ("z" * 32).encode()]][kind - 6]
    txt = b"".join(bytes([len(s)]) + s for s in entries)
    return dns_response([
        dns_record(SERVICE, 12, 4500, dns_name(instance), flush=False),
        dns_record(instance, 33, 120, struct.pack(">HHH", 0, 0, 9) + dns_name(host)),
        dns_record(instance, 16, 4500, txt),
        dns_record(host, 1, 120, socket.inet_aton(address)),
    ])


# A question for the service type's pointers, to be answered to the group.
PTR_QUERY = struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + dns_name(SERVICE) + struct.pack(">HH", 12, 1)


def ptr_only(i):
    """Only the pointer to fake device i: a service whose other records
    never come."""
    did = fake_id(-1 - i)
    return dns_record(SERVICE, 12, 4500, dns_name(f"korvexa-{did[:12]}.{SERVICE}"), flush=False)


def mdns_flood(seconds, ids, dangling, address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("0.0.0.0", 5353))  # responses count only from port 5353
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton(GROUP[0]) + socket.inet_aton(address))
    heard = {}  # source address: [queries, responses] heard from it
    stop = threading.Event()

    def listen():
        sock.settimeout(0.2)
        while not stop.is_set():
            try:
                data, (source, _) = sock.recvfrom(9000)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) >= 12:
                per = heard.setdefault(source, [0, 0])
                per[1 if data[2] & 0x80 else 0] += 1

    listener = threading.Thread(target=listen, daemon=True)
    listener.start()
    rng = random.Random(7)
    per_packet = 5  # five devices fill a packet of about 1.3 KB
    sent = bad = rounds = queries = 0
    started_at = time.monotonic()
    deadline = started_at + seconds
    pace = 1 / 1500  # packets per second, at most
    try:
        # First, pointers to services that never resolve.
        for first in range(0, dangling, 20):
            sock.sendto(dns_response([ptr_only(i) for i in range(first, min(first + 20, dangling))]),
                        GROUP)
            sent += 1
        while time.monotonic() < deadline:
            rounds += 1
            for first in range(0, ids, per_packet):
                if time.monotonic() >= deadline:
                    break
                records = []
                for i in range(first, min(first + per_packet, ids)):
                    records += fake_device(i, address)
                started = time.monotonic()
                try:
                    sock.sendto(dns_response(records), GROUP)
                    sent += 1
                    if rng.random() < 0.2:
                        sock.sendto(malformed(rng, address), GROUP)
                        bad += 1
                    if rng.random() < 0.1:  # and now and then a question for the service
                        sock.sendto(PTR_QUERY, GROUP)
                        queries += 1
                except OSError:
                    pass  # a full send buffer: the next packet
                rest = pace - (time.monotonic() - started)
                if rest > 0:
                    time.sleep(rest)
    except KeyboardInterrupt:
        pass
    stop.set()
    listener.join()
    took = time.monotonic() - started_at
    print(json.dumps({"packets": sent, "malformed": bad, "queries": queries, "rounds": rounds,
                      "ids": ids, "seconds": round(took, 1), "heard": heard}))


# ---- WebSocket


def mask(data, key):
    if not data:
        return data
    k = (key * (len(data) // 4 + 1))[:len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(k, "big")).to_bytes(len(data), "big")


def ws_frame(opcode, payload=b"", fin=True, masked=True, length=None):
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + mask(payload, key)


def upgrade_request(host):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET / HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def connect(source, target, timeout=3):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(target)
    return s


def closed_within(s, seconds):
    """Whether the peer closed the connection within `seconds` (reading and
    dropping whatever it sends meanwhile)."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        s.settimeout(left)
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            return False
        except OSError:
            return True


def handshake(s, target):
    """Sends a valid upgrade request; whether the answer is 101."""
    s.sendall(upgrade_request(f"{target[0]}:{target[1]}"))
    answer = b""
    while b"\r\n\r\n" not in answer:
        part = s.recv(4096)
        if not part:
            return False
        answer += part
    return answer.startswith(b"HTTP/1.1 101")


def alive(s, seconds=5):
    """Whether the link still answers a ping with a pong: "alive", else how
    it did not ("eof", "reset", "no pong")."""
    s.sendall(ws_frame(0x9, b"are-you-there"))
    deadline = time.monotonic() + seconds
    data = b""
    while time.monotonic() < deadline:
        s.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            part = s.recv(65536)
        except socket.timeout:
            break
        except OSError:
            return "reset"
        if not part:
            return "eof"
        data += part
        if b"are-you-there" in data:
            return "alive"
    return "no pong"


# Each kind: what it does on a fresh connection, and what it reports:
# "refused" (closed before any answer: the limits at work), "closed" (the
# program ended the connection as it must), "alive" (the link still
# answers), or "open" (nothing ended a connection that should have ended).
def k_junk_request(s, target, rng):
    s.sendall(rng.randbytes(2048) + b"\r\n\r\n")
    return "closed" if closed_within(s, 10) else "open"


def k_bad_upgrade(s, target, rng):
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Version: 99\r\n\r\n")
    data = s.recv(4096)
    if data.startswith(b"HTTP/1.1 101"):
        return "open"
    return "closed" if closed_within(s, 10) else "open"


def k_huge_request(s, target, rng):
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Junk: ")
    try:
        for _ in range(64):  # 4 MiB of one header line
            s.sendall(b"j" * 65536)
    except OSError:
        return "closed"
    return "closed" if closed_within(s, 10) else "open"


def k_slow(s, target, rng):
    """Never finishes the handshake: one byte of it every half second."""
    request = upgrade_request("x")
    started = time.monotonic()
    for byte in request[:-1]:
        try:
            s.sendall(bytes([byte]))
        except OSError:
            break
        if closed_within(s, 0.5):
            break
        if time.monotonic() - started > 9:
            return "open"
    return "closed" if closed_within(s, 1) else "open"


def linked(body):
    def kind(s, target, rng):
        try:
            if not handshake(s, target):
                return "refused"
        except OSError:  # closed (and reset) before the answer
            return "refused"
        return body(s, rng)
    kind.__name__ = body.__name__
    return kind


@linked
def k_not_json(s, rng):
    s.sendall(ws_frame(0x1, b"hello"))
    return "closed" if closed_within(s, 5) else "open"


@linked
def k_junk_messages(s, rng):
    for text in (b'{"t":"ping"}', b'{"t":"signal"}', b'{"t":"signal","payload":"junk"}',
                 b'{"t":"signal","payload":"' + base64.urlsafe_b64encode(rng.randbytes(3000))
                 + b'"}', b'{"t":"pair-knock","code":"000000"}', b'{"t":"pair-msg","m":7}',
                 b'{"t":"pair-"}', b'{"x":1}', b"[1,2,3]", b'"t"', b"{\"t\":" + b"9" * 5000 + b"}"):
        s.sendall(ws_frame(0x1, text))
    for _ in range(20):
        s.sendall(ws_frame(0x2, rng.randbytes(rng.randrange(1, 60000))))
    return alive(s)


@linked
def k_huge_frame_header(s, rng):
    s.sendall(ws_frame(0x2, b"", length=1 << 62)[:14] + rng.randbytes(64))
    return "closed" if closed_within(s, 5) else "open"


@linked
def k_too_big(s, rng):
    try:
        s.sendall(ws_frame(0x1, b"[" + b"1," * (LINK_MAX // 2) + b"1]"))
    except OSError:
        return "closed"
    return "closed" if closed_within(s, 5) else "open"


@linked
def k_fragments(s, rng):
    try:
        s.sendall(ws_frame(0x1, b"[", fin=False))
        for _ in range(40):  # 40 pieces of 4 KiB: past the message limit
            s.sendall(ws_frame(0x0, b"1," * 2048, fin=False))
    except OSError:
        return "closed"
    return "closed" if closed_within(s, 5) else "open"


@linked
def k_unmasked(s, rng):
    s.sendall(ws_frame(0x1, b'{"t":"ping"}', masked=False))
    return "closed" if closed_within(s, 5) else "open"


@linked
def k_ping_flood(s, rng):
    s.sendall(b"".join(ws_frame(0x9, rng.randbytes(100)) for _ in range(2000)))
    return alive(s)


KINDS = [k_junk_request, k_bad_upgrade, k_huge_request, k_slow, k_not_json, k_junk_messages,
         k_huge_frame_header, k_too_big, k_fragments, k_unmasked, k_ping_flood]


def run_kind(kind, source, target, rng):
    try:
        s = connect(source, target)
    except OSError:
        return "refused"
    try:
        return kind(s, target, rng)
    except (ConnectionError, socket.timeout) as e:
        if kind in (k_junk_request, k_bad_upgrade, k_huge_request, k_slow):
            return "refused"
        return f"closed ({type(e).__name__})"
    except OSError as e:
        return f"closed ({e})"
    finally:
        s.close()


def parse_target(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def burst(n, source, targets):
    """N connections at once to each target, sending nothing: for each, the
    seconds until the program closed it (None: still open after 12 s)."""
    out = {}
    for target in targets:
        socks = []
        for _ in range(n):
            try:
                socks.append(connect(source, target))
            except OSError:
                pass
        start = time.monotonic()
        closed = {}
        while time.monotonic() - start < 12 and len(closed) < len(socks):
            waiting = [s for s in socks if s not in closed]
            ready, _, _ = select.select(waiting, [], [], 0.1)
            for s in ready:
                try:
                    gone = not s.recv(4096)
                except OSError:
                    gone = True
                if gone:
                    closed[s] = round(time.monotonic() - start, 2)
        out[f"{target[0]}:{target[1]}"] = [closed.get(s) for s in socks]
        for s in socks:
            s.close()
    print(json.dumps(out))


def links(seconds, sources, targets):
    deadline = time.monotonic() + seconds
    results = {}
    lock = threading.Lock()
    storm = {"connections": 0, "failed": 0}

    def worker(target, number):
        rng = random.Random(number)
        k = number
        while time.monotonic() < deadline:
            kind = KINDS[k % len(KINDS)]
            source = sources[1 + k % (len(sources) - 1)] if len(sources) > 1 else sources[0]
            k += 1
            outcome = run_kind(kind, source, target, rng)
            with lock:
                per = results.setdefault(kind.__name__[2:], {})
                per[outcome] = per.get(outcome, 0) + 1
            time.sleep(0.5)

    def stormer(target):
        # Bare connections as fast as they go (paced a little), from an
        # address that has used up its share: each is closed at once.
        while time.monotonic() < deadline:
            try:
                s = connect(sources[0], target, timeout=1)
                s.close()
                storm["connections"] += 1
            except OSError:
                storm["failed"] += 1
            time.sleep(0.002)

    threads = []
    for ti, target in enumerate(targets):
        for w in range(6):
            threads.append(threading.Thread(target=worker, args=(target, ti * 100 + w)))
        threads.append(threading.Thread(target=stormer, args=(target,)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"kinds": results, "storm": storm}))


def main(argv):
    what = argv[1]
    if what == "mdns":
        mdns_flood(float(argv[2]), int(argv[3]), int(argv[4]), argv[5])
    elif what == "burst":
        burst(int(argv[2]), argv[3], [parse_target(t) for t in argv[4:]])
    elif what == "links":
        links(float(argv[2]), argv[3].split(","), [parse_target(t) for t in argv[4:]])
    else:
        raise SystemExit(f"unknown: {what}")


if __name__ == "__main__":
    main(sys.argv)
