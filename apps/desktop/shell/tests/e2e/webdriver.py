"""A small W3C WebDriver client for WebKitWebDriver, and the desktop session
each driver runs in: temporary XDG folders, a virtual display, a session bus
and, when given, a network namespace."""

import ctypes
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CLONE_NEWNET = 0x40000000
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
_libc = ctypes.CDLL(None, use_errno=True)


def wait_for(condition, seconds, what):
    """Polls `condition` until it returns a true value; that value, else an
    AssertionError naming `what`."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
        except (OSError, WebDriverError) as e:
            last = e
        else:
            if last:
                return last
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _connect_in(netns, port, timeout):
    """A TCP connection to 127.0.0.1:port inside the network namespace `netns`
    (a name under /run/netns, or None for this process's own)."""
    if netns is None:
        return socket.create_connection(("127.0.0.1", port), timeout)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{netns}", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            return socket.create_connection(("127.0.0.1", port), timeout)
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


class _Connection(http.client.HTTPConnection):
    def __init__(self, netns, port, timeout):
        super().__init__("127.0.0.1", port, timeout=timeout)
        self._netns = netns

    def connect(self):
        self.sock = _connect_in(self._netns, self.port, self.timeout)


class Driver:
    """One WebKitWebDriver reached on 127.0.0.1:port (in `netns`)."""

    def __init__(self, port, netns=None):
        self.port = port
        self.netns = netns
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        conn = _Connection(self.netns, self.port, timeout)
        try:
            data = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json"} if data is not None else {}
            conn.request(method, path, data, headers)
            response = conn.getresponse()
            reply = json.loads(response.read() or b"{}")
        finally:
            conn.close()
        value = reply.get("value")
        if response.status != 200:
            v = value if isinstance(value, dict) else {}
            raise WebDriverError(response.status, v.get("error"), v.get("message"))
        return value

    def ready(self):
        return self.request("GET", "/status", timeout=5).get("ready", False)

    def start(self, binary, args=(), timeout=60):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self.request("POST", "/session", caps, timeout)
        self.session = value["sessionId"]
        return value

    def start_with(self, capabilities, timeout=60):
        """A session of any W3C driver (chromedriver, ...) with these
        capabilities (the "alwaysMatch" object)."""
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}},
                             timeout)
        self.session = value["sessionId"]
        return value

    def go(self, url):
        """Navigates the session's window to `url`."""
        self.request("POST", self._s("/url"), {"url": url})

    def stop(self):
        if self.session is None:
            return
        try:
            self.request("DELETE", f"/session/{self.session}", timeout=20)
        except (OSError, WebDriverError):
            pass
        self.session = None

    def _s(self, path):
        return f"/session/{self.session}{path}"

    def script(self, source, *args):
        return self.request("POST", self._s("/execute/sync"), {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.request("POST", self._s("/execute/async"), {"script": source, "args": list(args)})

    def url(self):
        return self.request("GET", self._s("/url"))

    def title(self):
        return self.request("GET", self._s("/title"))

    def screenshot(self, path):
        import base64
        data = self.request("GET", self._s("/screenshot"))
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def find_all(self, css, using="css selector"):
        """The elements matching the CSS selector (or the selector of the
        strategy `using`, such as "xpath"): their references."""
        found = self.request("POST", self._s("/elements"), {"using": using, "value": css})
        return [e[ELEMENT] for e in found]

    def click(self, element):
        self.request("POST", self._s(f"/element/{element}/click"), {})

    def text(self, element):
        return self.request("GET", self._s(f"/element/{element}/text"))

    def attribute(self, element, name):
        return self.request("GET", self._s(f"/element/{element}/attribute/{name}"))

    def type(self, element, text):
        self.request("POST", self._s(f"/element/{element}/value"), {"text": text})

    def call(self, cmd, args=None):
        """One `call` through the page's bridge: {"ok": value} or {"error": text}."""
        return self.async_script(
            """const done = arguments[arguments.length - 1];
            window.korvexa.invoke("call", {cmd: arguments[0], args: arguments[1]})
              .then(v => done({ok: v}), e => done({error: String(e)}));""",
            cmd, args if args is not None else {})


class DesktopSession:
    """A WebKitWebDriver under its own virtual display and session bus, with
    temporary HOME and XDG folders and a data folder for the program it
    starts; `netns` runs it inside that network namespace; `extra_env` adds to the
    environment of the driver and the program it starts."""

    def __init__(self, name, netns=None, automation=True, keep=None, extra_env=None):
        self.name = name
        self.netns = netns
        self.root = tempfile.mkdtemp(prefix=f"korvexa-e2e-{name}.")
        self.data_dir = os.path.join(self.root, "data-dir")
        self.log_path = os.path.join(self.root, "session.log")
        self.port = 4444 if netns else free_port()
        env = {k: os.environ[k] for k in ("PATH", "LANG", "KORVEXA_LOG_STYLE", "SPDLOG_LEVEL") if k in os.environ}
        env.update(
            HOME=os.path.join(self.root, "home"),
            XDG_DATA_HOME=os.path.join(self.root, "data"),
            XDG_CONFIG_HOME=os.path.join(self.root, "config"),
            XDG_CACHE_HOME=os.path.join(self.root, "cache"),
            XDG_RUNTIME_DIR=os.path.join(self.root, "run"),
            KORVEXA_DATA_DIR=self.data_dir,
            NO_AT_BRIDGE="1",
            GSETTINGS_BACKEND="memory",
            MESA_SHADER_CACHE_DISABLE="true",
        )
        if automation:
            env["KORVEXA_AUTOMATION"] = "1"
        env.update(extra_env or {})
        for k in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(env[k], exist_ok=True)
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1400x1000x24", "dbus-run-session", "--",
               "WebKitWebDriver", f"--port={self.port}"]
        if netns:
            cmd = ["ip", "netns", "exec", netns] + cmd
        self.driver = Driver(self.port, netns)
        # Two sessions that start at once can pick the same free display;
        # the one that lost ends at once and starts again.
        for attempt in range(3):
            self.log = open(self.log_path, "a")
            self.process = subprocess.Popen(cmd, env=env, stdout=self.log,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            start_new_session=True)
            try:
                wait_for(lambda: self.process.poll() is not None or self.driver.ready(), 30,
                         f"the web driver of {name}")
            except AssertionError:
                self.close()
                raise
            if self.process.poll() is None:
                return
            self.log.close()
        raise AssertionError(f"the desktop session of {name} did not start: {self.log_text()}")

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def program_pids(self, name="korvexa"):
        """The pids of the programs named `name` that this session's
        WebKitWebDriver started (its children)."""
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            # "pid (comm) state ppid ...": the name may hold spaces and parentheses.
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append((int(entry), comm))
        found, todo = [], [(self.process.pid, None)]
        while todo:
            pid, comm = todo.pop()
            for child, child_comm in children.get(pid, []):
                if comm == "WebKitWebDriver" and child_comm == name:
                    found.append(child)
                todo.append((child, child_comm))
        return found

    def close(self):
        self.driver.stop()
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)
