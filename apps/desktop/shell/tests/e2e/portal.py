"""A stand-in for the desktop's file-chooser portal on a desktop session's own
bus: a program started with GTK_USE_PORTAL=1 asks it for files and folders
(org.freedesktop.portal.FileChooser) instead of showing a dialog window, and
the test answers for the user. Speaks just enough of the D-Bus wire protocol
(Python's standard library has no D-Bus)."""

import os
import socket
import struct
import threading
import urllib.parse

from webdriver import _libc, CLONE_NEWNET

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
CHOOSER = "org.freedesktop.portal.FileChooser"
PROPERTIES = "org.freedesktop.DBus.Properties"

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
# Header field codes.
PATH, INTERFACE, MEMBER, ERROR_NAME, REPLY_SERIAL, DESTINATION, SENDER, SIGNATURE = range(1, 9)


class Variant:
    def __init__(self, signature, value):
        self.signature = signature
        self.value = value


# ---- marshalling (little endian)

def _align_of(code):
    return {"y": 1, "b": 4, "n": 2, "q": 2, "i": 4, "u": 4, "x": 8, "t": 8, "d": 8, "s": 4,
            "o": 4, "g": 1, "a": 4, "(": 8, "{": 8, "v": 1, "h": 4}[code]


def _one_type(sig, i):
    """The end of the single complete type that starts at sig[i]."""
    c = sig[i]
    if c == "a":
        return _one_type(sig, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        j = i + 1
        while sig[j] != close:
            j = _one_type(sig, j)
        return j + 1
    return i + 1


def _split(sig):
    out, i = [], 0
    while i < len(sig):
        j = _one_type(sig, i)
        out.append(sig[i:j])
        i = j
    return out


class _Writer:
    def __init__(self, offset=0):
        self.buf = bytearray()
        self.offset = offset

    def pad(self, n):
        while (self.offset + len(self.buf)) % n:
            self.buf.append(0)

    def put(self, sig, value):
        c = sig[0]
        self.pad(_align_of(c))
        if c == "y":
            self.buf += struct.pack("<B", value)
        elif c in "bu":
            self.buf += struct.pack("<I", int(value))
        elif c == "i":
            self.buf += struct.pack("<i", value)
        elif c in "so":
            data = value.encode()
            self.buf += struct.pack("<I", len(data)) + data + b"\0"
        elif c == "g":
            data = value.encode()
            self.buf += struct.pack("<B", len(data)) + data + b"\0"
        elif c == "v":
            self.put("g", value.signature)
            self.put(value.signature, value.value)
        elif c == "a":
            inner = sig[1:]
            at = len(self.buf)
            self.buf += b"\0\0\0\0"
            self.pad(_align_of(inner[0]))
            start = len(self.buf)
            items = value.items() if inner[0] == "{" else value
            for item in items:
                self.put(inner, item)
            struct.pack_into("<I", self.buf, at, len(self.buf) - start)
        elif c in "({":
            for part, v in zip(_split(sig[1:-1]), value):
                self.put(part, v)
        else:
            raise ValueError(f"cannot write {sig}")


class _Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def pad(self, n):
        self.pos += (-self.pos) % n

    def take(self, sig):
        c = sig[0]
        self.pad(_align_of(c))
        fixed = {"y": "<B", "b": "<I", "n": "<h", "q": "<H", "i": "<i", "u": "<I", "h": "<I",
                 "x": "<q", "t": "<Q", "d": "<d"}
        if c in fixed:
            (v,) = struct.unpack_from(fixed[c], self.data, self.pos)
            self.pos += struct.calcsize(fixed[c])
            return bool(v) if c == "b" else v
        if c in "so":
            (n,) = struct.unpack_from("<I", self.data, self.pos)
            v = self.data[self.pos + 4:self.pos + 4 + n].decode()
            self.pos += 4 + n + 1
            return v
        if c == "g":
            n = self.data[self.pos]
            v = self.data[self.pos + 1:self.pos + 1 + n].decode()
            self.pos += 1 + n + 1
            return v
        if c == "v":
            inner = self.take("g")
            return Variant(inner, self.take(inner))
        if c == "a":
            inner = sig[1:]
            (n,) = struct.unpack_from("<I", self.data, self.pos)
            self.pos += 4
            self.pad(_align_of(inner[0]))
            end = self.pos + n
            items = []
            while self.pos < end:
                items.append(self.take(inner))
            return dict(items) if inner[0] == "{" else items
        if c in "({":
            return tuple(self.take(part) for part in _split(sig[1:-1]))
        raise ValueError(f"cannot read {sig}")


def _message(kind, serial, fields, signature="", body=()):
    payload = _Writer()
    for part, value in zip(_split(signature), body):
        payload.put(part, value)
    if signature:
        fields = {**fields, SIGNATURE: Variant("g", signature)}
    header = _Writer()
    header.put("y", ord("l"))
    header.put("y", kind)
    header.put("y", 0)
    header.put("y", 1)
    header.put("u", len(payload.buf))
    header.put("u", serial)
    header.put("a(yv)", [(code, value) for code, value in fields.items()])
    header.pad(8)
    return bytes(header.buf) + bytes(payload.buf)


def _bus_address(pgid):
    """The session bus address of the processes in process group `pgid`."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.getpgid(int(pid)) != pgid:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        for entry in env:
            if entry.startswith(b"DBUS_SESSION_BUS_ADDRESS="):
                return entry.split(b"=", 1)[1].decode()
    return None


def _connect(address, netns):
    """A stream socket to the bus at `address`; an abstract socket belongs to
    the network namespace it was made in."""
    kind, _, params = address.partition(":")
    assert kind == "unix", address
    keys = dict(p.split("=", 1) for p in params.split(","))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if "path" in keys:
        s.connect(keys["path"])
        return s
    target = "\0" + keys["abstract"]
    if netns is None:
        s.connect(target)
        return s
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    ns = os.open(f"/run/netns/{netns}", os.O_RDONLY)
    try:
        if _libc.setns(ns, CLONE_NEWNET) != 0:
            raise OSError("setns")
        try:
            s.connect(target)
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError("setns back")
    finally:
        os.close(own)
        os.close(ns)
    return s


class FileChooserPortal:
    """Owns org.freedesktop.portal.Desktop on the bus of `session` (a
    DesktopSession) and answers each OpenFile with the paths in `answer`
    (an empty list: the user cancelled). `requests` records the options of
    every request."""

    def __init__(self, session):
        address = None
        for _ in range(50):
            address = _bus_address(session.process.pid)
            if address:
                break
            threading.Event().wait(0.1)
        assert address, f"no session bus found for {session.name}"
        self.sock = _connect(address, session.netns)
        self.serial = 0
        self.answer = []
        self.requests = []
        self.lock = threading.Lock()
        self._buffer = b""
        self._auth()
        self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello")
        self.unique = self._read_reply()[0]
        self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "RequestName", "su", (PORTAL, 4))
        assert self._read_reply()[0] == 1, "the portal name is taken"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _auth(self):
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        line = self._line()
        assert line.startswith(b"OK"), line
        self.sock.sendall(b"BEGIN\r\n")

    def _line(self):
        while b"\r\n" not in self._buffer:
            data = self.sock.recv(4096)
            if not data:
                raise EOFError("bus closed")
            self._buffer += data
        line, self._buffer = self._buffer.split(b"\r\n", 1)
        return line

    def _exactly(self, n):
        while len(self._buffer) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("bus closed")
            self._buffer += data
        out, self._buffer = self._buffer[:n], self._buffer[n:]
        return out

    def _read(self):
        """The next message: (kind, serial, fields, body tuple)."""
        head = self._exactly(16)
        assert head[0:1] == b"l", "big-endian messages are not spoken here"
        kind = head[1]
        body_len, serial, fields_len = struct.unpack_from("<III", head, 4)
        rest = self._exactly(fields_len + (-(16 + fields_len) % 8) + body_len)
        data = head + rest
        reader = _Reader(data, 12)
        fields = {code: v.value for code, v in reader.take("a(yv)")}
        reader.pad(8)
        body = ()
        signature = fields.get(SIGNATURE, "")
        if signature:
            body = tuple(reader.take(part) for part in _split(signature))
        return kind, serial, fields, body

    def _send(self, kind, fields, signature="", body=()):
        with self.lock:
            self.serial += 1
            self.sock.sendall(_message(kind, self.serial, fields, signature, body))
            return self.serial

    def _call(self, dest, path, iface, member, signature="", body=()):
        return self._send(METHOD_CALL, {PATH: Variant("o", path), INTERFACE: Variant("s", iface),
                                        MEMBER: Variant("s", member),
                                        DESTINATION: Variant("s", dest)}, signature, body)

    def _read_reply(self):
        while True:
            kind, _, fields, body = self._read()
            if kind == METHOD_RETURN:
                return body
            if kind == ERROR:
                raise AssertionError(f"bus error: {fields.get(ERROR_NAME)} {body}")

    def _reply(self, call_serial, to, signature="", body=()):
        self._send(METHOD_RETURN, {REPLY_SERIAL: Variant("u", call_serial),
                                   DESTINATION: Variant("s", to)}, signature, body)

    def _error(self, call_serial, to, name):
        self._send(ERROR, {REPLY_SERIAL: Variant("u", call_serial), DESTINATION: Variant("s", to),
                           ERROR_NAME: Variant("s", name)}, "s", (name,))

    def _serve(self):
        try:
            while True:
                kind, serial, fields, body = self._read()
                if kind == METHOD_CALL:
                    self._on_call(serial, fields, body)
        except (EOFError, OSError):
            pass

    def _on_call(self, serial, fields, body):
        iface, member, sender = fields.get(INTERFACE), fields.get(MEMBER), fields.get(SENDER)
        if iface == PROPERTIES and member in ("Get", "GetAll") and body and body[0] == CHOOSER:
            version = Variant("u", 3)
            if member == "GetAll":
                self._reply(serial, sender, "a{sv}", ({"version": version},))
            elif body[1] == "version":
                self._reply(serial, sender, "v", (version,))
            else:
                self._error(serial, sender, "org.freedesktop.DBus.Error.InvalidArgs")
        elif iface == PROPERTIES and member == "GetAll":
            self._reply(serial, sender, "a{sv}", ({},))
        elif iface == CHOOSER and member == "OpenFile":
            options = {k: v.value for k, v in body[2].items()}
            self.requests.append(options)
            token = options.get("handle_token", "t")
            handle = f"{PORTAL_PATH}/request/{sender[1:].replace('.', '_')}/{token}"
            self._reply(serial, sender, "o", (handle,))
            paths = list(self.answer)
            results = {"uris": Variant("as", ["file://" + urllib.parse.quote(p) for p in paths])} if paths else {}
            self._send(SIGNAL, {PATH: Variant("o", handle),
                                INTERFACE: Variant("s", "org.freedesktop.portal.Request"),
                                MEMBER: Variant("s", "Response"),
                                DESTINATION: Variant("s", sender)},
                       "ua{sv}", (0 if paths else 1, results))
        else:
            self._error(serial, sender, "org.freedesktop.DBus.Error.UnknownMethod")

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
