#!/usr/bin/env python3
"""The local share page, started from the program's window and used from
another machine on the LAN: one real program in its own network namespace
stages a folder and a file (through the bridge, where a user would use the
file picker), switches uploads on and starts the share on its send page by
clicks. The window lists the share's addresses with the default route's
first and a container bridge last; a guest namespace on the same LAN opens
the address the window shows. With curl: the page, byte ranges, the whole archive (checked by
unzip), an upload as the page's script sends it (a PUT of the file with its
time), two uploads of one name at once, and requests without the share's
token or with a wrong one, which are refused. With Debian's chromium: the
page's own upload button sends two files. Every upload lands in the receive
folder byte for byte and in the history; the window counts them, and its
stop button ends the share. Last, a share that only receives, started on
the receive page: its page offers nothing and takes an upload; with a
nearly full volume over the receive folder the page shows the full-disk
text for the file that does not fit and still sends the next one.
Usage: share_test.py KORVEXA. Needs root; exits 77 (skipped) otherwise. With
KORVEXA_E2E_SCREENSHOTS=FOLDER the window and the page are saved there."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import zipfile

from harness import Device, require_namespaces, run, shot, write_file
from netlab import ip
from webdriver import Driver, wait_for

require_namespaces("the share end-to-end test")

# What the program shares: a folder with a nested file, an empty file and an
# empty folder, and a file beside it (two items: the share is "KORVEXA").
BIG = 1_500_000  # several download pieces of 256 KiB
SHARED = {
    "Holiday/beach.bin": BIG,
    "Holiday/notes/día 1.txt": 3000,
    "Holiday/empty.txt": 0,
    "report.pdf": 70_000,
}
EMPTY_DIRS = ["Holiday/later"]


class Guest:
    """A machine on the LAN without the program: curl and chromium run in
    its namespace."""

    def __init__(self, lan):
        self.netns, self.address = lan.add("guest")
        self.root = tempfile.mkdtemp(prefix="korvexa-e2e-guest.")

    def exec(self, *cmd, **kw):
        return subprocess.run(["ip", "netns", "exec", self.netns, *cmd], **kw)

    def popen(self, *cmd):
        return subprocess.Popen(["ip", "netns", "exec", self.netns, *cmd], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def curl(self, url, *args):
        """(status, headers in lower case, body bytes) of one request."""
        head = os.path.join(self.root, "head")
        body = os.path.join(self.root, "body")
        for p in (head, body):
            if os.path.exists(p):
                os.remove(p)
        done = self.exec("curl", "-sS", "--max-time", "30", "-D", head, "-o", body,
                         "-w", "%{http_code}", *args, url, capture_output=True, text=True)
        assert done.returncode == 0, (url, args, done.stderr)
        headers = {}
        with open(head, errors="replace") as f:
            for line in f.read().splitlines()[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
        data = b""
        if os.path.exists(body):
            with open(body, "rb") as f:
                data = f.read()
        return int(done.stdout), headers, data

    def chromium(self):
        """Debian's chromium, headless with a profile of its own, driven by
        chromedriver in this namespace."""
        assert shutil.which("chromedriver"), "no chromedriver: scripts/setup-deps.sh installs it"
        port = 9515
        os.makedirs(os.path.join(self.root, "home"), exist_ok=True)
        log = open(os.path.join(self.root, "chromedriver.log"), "w")
        env = dict(os.environ, HOME=os.path.join(self.root, "home"))
        process = subprocess.Popen(["ip", "netns", "exec", self.netns, "chromedriver", f"--port={port}"],
                                   stdout=log, stderr=subprocess.STDOUT, env=env,
                                   start_new_session=True)
        driver = Driver(port, self.netns)
        driver.process, driver.log = process, log
        try:
            wait_for(lambda: process.poll() is not None or driver.ready(), 20, "chromedriver")
            assert process.poll() is None, "chromedriver ended"
            driver.start_with({"browserName": "chrome", "goog:chromeOptions": {
                "binary": "/usr/bin/chromium",
                "args": ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--hide-scrollbars", "--window-size=480,1100",
                         f"--user-data-dir={os.path.join(self.root, 'driven')}"]}})
        except BaseException:
            self.close_chromium(driver)
            raise
        return driver

    def close_chromium(self, driver):
        driver.stop()
        if driver.process.poll() is None:
            os.killpg(driver.process.pid, signal.SIGTERM)
            driver.process.wait(10)
        driver.log.close()

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def button(driver, scope, text):
    """The button under `scope` (a CSS selector) whose text is `text`."""
    found = driver.script(
        "return [...document.querySelectorAll(arguments[0] + ' button')]"
        ".find(b => b.textContent.trim() === arguments[1]) || null;", scope, text)
    return next(iter(found.values())) if found else None


def program_pid(device):
    """The process id of the program of `device` (the one with its data
    folder)."""
    exe = os.path.realpath(device.korvexa)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != exe:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"KORVEXA_DATA_DIR={device.session.data_dir}".encode() in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    raise AssertionError(f"no program of {device.name} found")


def results(browser):
    """The share page's upload list, newest first: [name, status text,
    finished] of each file."""
    return browser.script(
        "return [...document.querySelectorAll('#u li')].map(li => ["
        "li.querySelector('span').firstChild.textContent, li.querySelector('small').textContent,"
        " li.querySelector('progress') === null]);")


def shot_of(browser, name):
    """Saves the browser's page as NAME.png into KORVEXA_E2E_SCREENSHOTS,
    when that variable names a folder."""
    folder = os.environ.get("KORVEXA_E2E_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        browser.screenshot(os.path.join(folder, f"{name}.png"))


def digest(data):
    return hashlib.sha256(data).hexdigest()


def body(lan, korvexa, devices):
    a = Device(lan, "a", korvexa)
    devices.append(a)
    guest = Guest(lan)
    try:
        a.start()
        beside_the_lan(a, guest)
        contents = staged(a)
        url = start_from_window(a)
        downloads(guest, url, contents)
        receive_dir = a.state()["settings"]["receiveDir"]
        uploads(a, guest, url, receive_dir)
        refusals(guest, url, receive_dir)
        window_and_stop(a, guest, url)
        receive_only(a, guest, url, receive_dir)
    finally:
        guest.close()


def beside_the_lan(a, guest):
    """The program in English and off the internet, its machine on a second
    network and with a container bridge too."""
    # A share needs no internet: the program stays off it, so the default
    # route below carries nothing of the program's own.
    a.call("settings", {"patch": {"language": "en", "internetTransfer": False}})
    wait_for(lambda: a.driver.script("return document.documentElement.lang") == "en", 10,
             "the window in English")
    # Beside the LAN: a second network and a container bridge, and a default
    # route over the LAN (to the guest, which forwards nothing), as on a
    # machine with a dock cable and a container engine.
    for cmd in (["link", "add", "eth1", "type", "veth", "peer", "name", "eth1-far"],
                ["addr", "add", "192.168.50.2/24", "dev", "eth1"], ["link", "set", "eth1", "up"],
                ["link", "add", "docker0", "type", "bridge"],
                ["addr", "add", "172.17.0.1/16", "dev", "docker0"], ["link", "set", "docker0", "up"],
                ["route", "add", "default", "via", guest.address]):
        ip("-n", a.netns, *cmd)


def staged(a):
    """Stages what is shared: {relative path: content}."""
    source = os.path.join(a.session.root, "to-share")
    for seed, (rel, size) in enumerate(SHARED.items()):
        write_file(os.path.join(source, rel), size, seed)
    for rel in EMPTY_DIRS:
        os.makedirs(os.path.join(source, rel))
    contents = {}
    for rel in SHARED:
        with open(os.path.join(source, rel), "rb") as f:
            contents[rel] = f.read()
    print("the folder and the file are staged (where a user would use the picker)")
    a.call("stage", {"paths": [os.path.join(source, "Holiday"), os.path.join(source, "report.pdf")]})
    wait_for(lambda: len(a.state()["staged"]) == 2, 10, "two staged items")
    return contents


def start_from_window(a):
    """Starts the share with uploads on its send page: the address the
    window shows."""
    print("on the send page: uploads switched on, the share started by clicks")
    send = button(a.driver, "aside nav", "Send")
    assert send, "no Send page in the navigation"
    a.driver.click(send)
    switch = wait_for(lambda: a.driver.script(
        "const s = [...document.querySelectorAll('main [role=switch]')]"
        ".find(e => e.textContent.includes(arguments[0])); return s || null;",
        "Let them send files to this computer too"), 10, "the upload switch")
    a.driver.click(next(iter(switch.values())))
    wait_for(lambda: a.driver.script(
        "return [...document.querySelectorAll('main [role=switch]')]"
        ".some(e => e.getAttribute('aria-checked') === 'true');"), 5, "the switch on")
    start = wait_for(lambda: button(a.driver, "main", "Show QR"), 10, "the Show QR button")
    a.driver.click(start)

    url = wait_for(lambda: a.driver.script(
        "const u = document.querySelector('main input[aria-label=URL]'); return u && u.value;"),
        20, "the share address in the window")
    share = a.state()["share"]
    assert share and share["upload"] and share["name"] == "KORVEXA", share
    assert share["files"] == len(SHARED) and share["total"] == sum(SHARED.values()), share
    # The default route's address first, then the other network, the
    # container bridge last.
    port, token = url.split("/")[2].split(":")[1], url.split("/")[3]
    expected = [("lan0", a.address), ("eth1", "192.168.50.2"), ("docker0", "172.17.0.1")]
    assert [(x["label"], x["url"]) for x in share["addresses"]] == \
        [(n, f"http://{h}:{port}/{token}/") for n, h in expected], share["addresses"]
    assert url == share["addresses"][0]["url"], (url, share["addresses"])
    options = a.driver.script("return [...document.querySelectorAll('main select option')]"
                              ".map(o => o.textContent);")
    assert options == [f"{n} ({h})" for n, h in expected], options
    match = re.fullmatch(r"http://([0-9.]+):([0-9]+)/([A-Za-z0-9_-]{22})/", url)
    assert match and match.group(1) == a.address, url
    print("the window shows", url)
    return url


def downloads(guest, url, contents):
    print("from the guest: the share's page lists every file")
    status, headers, page = guest.curl(url)
    assert status == 200 and headers.get("content-type", "").startswith("text/html"), (status, headers)
    html = page.decode()
    assert "default-src 'none'" in headers["content-security-policy"], headers
    links = {}
    for name, index in re.findall(r"<li><span>([^<]*)<small>[^<]*</small></span>"
                                  r"<a class=\"b q\" href=\"f/([0-9]+)\"", html):
        links[name] = int(index)
    assert set(links) == set(SHARED), links
    assert 'href="all.zip"' in html and 'id="f"' in html, html

    print("a byte range across download pieces: 206, its content-range, exactly its bytes")
    beach = f"{url}f/{links['Holiday/beach.bin']}"
    first, last = 262_000, 800_123
    status, headers, got = guest.curl(beach, "-H", f"Range: bytes={first}-{last}")
    assert status == 206, (status, headers)
    assert headers["content-range"] == f"bytes {first}-{last}/{BIG}", headers
    assert got == contents["Holiday/beach.bin"][first:last + 1], (len(got), last - first + 1)
    status, headers, got = guest.curl(beach, "-H", "Range: bytes=-1000")
    assert status == 206 and headers["content-range"] == f"bytes {BIG - 1000}-{BIG - 1}/{BIG}"
    assert got == contents["Holiday/beach.bin"][-1000:]
    status, headers, _ = guest.curl(beach, "-H", f"Range: bytes={BIG}-")
    assert status == 416 and headers["content-range"] == f"bytes */{BIG}", (status, headers)
    status, _, got = guest.curl(f"{url}f/{links['report.pdf']}")
    assert status == 200 and got == contents["report.pdf"], status

    print("the whole share as one archive: unzip tests it and lists every file")
    status, headers, archive = guest.curl(f"{url}all.zip")
    assert status == 200 and headers["content-type"] == "application/zip", (status, headers)
    assert int(headers["content-length"]) == len(archive), (headers, len(archive))
    path = os.path.join(guest.root, "all.zip")
    with open(path, "wb") as f:
        f.write(archive)
    utf8 = dict(os.environ, LC_ALL="C.UTF-8")
    tested = subprocess.run(["unzip", "-t", path], capture_output=True, text=True, env=utf8)
    assert tested.returncode == 0 and "No errors detected" in tested.stdout, tested.stdout + tested.stderr
    listing = subprocess.run(["unzip", "-Z1", path], capture_output=True, text=True, env=utf8,
                             check=True).stdout.splitlines()
    # Folders with content come with their files; an empty one is an entry.
    assert sorted(listing) == sorted([*SHARED, *(d + "/" for d in EMPTY_DIRS)]), listing
    with zipfile.ZipFile(path) as z:
        for rel, data in contents.items():
            assert z.read(rel) == data, rel


def uploads(a, guest, url, receive_dir):
    print("an upload as the page sends it: in the receive folder, byte-identical, in the history")
    upload = os.path.join(guest.root, "phone photo.jpg")
    write_file(upload, 400_000, 99)
    with open(upload, "rb") as f:
        sent = f.read()
    modified = 1_700_000_000_000
    status, _, reply = guest.curl(f"{url}up/phone%20photo.jpg", "-T", upload,
                                  "-H", f"x-modified: {modified}")
    assert status == 201 and reply == b"ok", (status, reply)
    landed = os.path.join(receive_dir, "phone photo.jpg")
    with open(landed, "rb") as f:
        assert digest(f.read()) == digest(sent), landed
    assert os.path.getmtime(landed) == modified / 1000, os.path.getmtime(landed)
    assert not os.path.exists(os.path.join(receive_dir, ".korvexa-partial"))
    rows = a.call("history", {"search": "", "direction": "all", "status": "all"})
    row = next((r for r in rows if r["name"] == "phone photo.jpg"), None)
    assert row and row["direction"] == "receive" and row["status"] == "completed", rows
    assert row["peerId"] == "browser" and row["totalSize"] == len(sent), row
    received = a.call("received")
    assert any(r["name"] == "phone photo.jpg" and r["exists"] for r in received), received

    print("two uploads of one name at once: both kept, neither replaces the other")
    twins = []
    for seed in (1, 2):
        twins.append(os.path.join(guest.root, f"twin{seed}", "same.bin"))
        write_file(twins[-1], 3_000_000, 300 + seed)
    running = [guest.popen("curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
                           "-T", path, f"{url}up/same.bin") for path in twins]
    for p in running:
        out, _ = p.communicate(60)
        assert p.returncode == 0 and out == "201", (p.returncode, out)
    kept = sorted(n for n in os.listdir(receive_dir) if n.startswith("same"))
    assert len(kept) == 2 and "same.bin" in kept, kept
    want = set()
    for path in twins:
        with open(path, "rb") as f:
            want.add(digest(f.read()))
    got = set()
    for name in kept:
        with open(os.path.join(receive_dir, name), "rb") as f:
            got.add(digest(f.read()))
    assert got == want, kept

    print("uploads through the page's own button in chromium: each file sent, each in place")
    picked = {"camera roll.jpg": 2_500_000, "résumé.txt": 5_000}
    paths = []
    for seed, (name, size) in enumerate(picked.items()):
        paths.append(os.path.join(guest.root, "phone", name))
        write_file(paths[-1], size, 200 + seed)
    browser = guest.chromium()
    try:
        browser.go(url)
        wait_for(lambda: browser.find_all("input#f"), 20, "the page's file input")
        # What a user picks in the file chooser.
        browser.type(browser.find_all("input#f")[0], "\n".join(paths))
        wait_for(lambda: len(results(browser)) == len(picked) and all(r[2] for r in results(browser)),
                 30, "both files answered on the page")
        # Newest at the top, each one sent.
        assert results(browser) == [[n, "Sent", True] for n in reversed(picked)], results(browser)
        shot_of(browser, "share-page-sent")
    finally:
        guest.close_chromium(browser)
    rows = a.call("history", {"search": "", "direction": "all", "status": "all"})
    for path in paths:
        name = os.path.basename(path)
        with open(path, "rb") as f, open(os.path.join(receive_dir, name), "rb") as g:
            assert digest(f.read()) == digest(g.read()), name
        # The browser sends the file's own time; whole milliseconds survive.
        assert os.stat(os.path.join(receive_dir, name)).st_mtime_ns // 1_000_000 == \
            os.stat(path).st_mtime_ns // 1_000_000, name
        assert any(r["name"] == name and r["peerId"] == "browser" and r["status"] == "completed"
                   for r in rows), (name, rows)
    assert not os.path.exists(os.path.join(receive_dir, ".korvexa-partial"))


def refusals(guest, url, receive_dir):
    print("without the token, or with a wrong one: refused")
    origin, token = url.rsplit("/", 2)[0], url.split("/")[3]
    wrong = token[:-1] + ("A" if token[-1] != "A" else "B")
    for target, expect in ((f"{origin}/{wrong}/", b"404"),
                           (f"{origin}/{wrong}/f/0", b"404"),
                           (f"{origin}/{wrong}/all.zip", b"404"),
                           (f"{origin}/{token[:-1]}/", b"404"),
                           (f"{origin}/", b""),
                           (f"{origin}/f/0", b""),
                           (f"{origin}/{token}", b"")):
        status, _, got = guest.curl(target)
        assert status == 404 and got == expect, (target, status, got)
    before = sorted(os.listdir(receive_dir))
    intruder = os.path.join(guest.root, "intruder.txt")
    write_file(intruder, 1000, 500)
    status, _, got = guest.curl(f"{origin}/{wrong}/up/intruder.txt", "-T", intruder)
    assert status == 404 and got == b"404", (status, got)
    assert sorted(os.listdir(receive_dir)) == before, os.listdir(receive_dir)


def window_and_stop(a, guest, url):
    print("the counters reach the window")
    wait_for(lambda: (lambda s: s["uploads"] == 5 and s["downloads"] == 3 and s["active"] == 0)(
        a.state()["share"]), 20, "the share's counters")
    wait_for(lambda: "5 files received" in a.driver.script(
        "return document.querySelector('[data-testid=share-count]').textContent;"), 20,
        "the counter line")
    shot(a, "share-window")

    print("the page in chromium on the guest")
    folder = os.environ.get("KORVEXA_E2E_SCREENSHOTS")
    picture = os.path.join(folder or guest.root, "share-page.png")
    if folder:
        os.makedirs(folder, exist_ok=True)
    browse(guest, url, picture)
    with open(picture, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n", picture

    print("another network chosen in the window: its address shows")
    share = a.state()["share"]
    choice = a.driver.find_all("main select option")[2]
    a.driver.click(choice)
    wait_for(lambda: a.driver.script(
        "return document.querySelector('main input[aria-label=URL]').value;") ==
        share["addresses"][2]["url"], 10, "the container bridge's address shown")

    print("stopped from the window: the old address answers no more")
    a.driver.click(button(a.driver, "main", "Stop sharing"))
    wait_for(lambda: a.state()["share"] is None, 10, "the share gone from the snapshot")
    wait_for(lambda: button(a.driver, "main", "Show QR"), 10, "the start panel back")
    done = guest.exec("curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                      url, capture_output=True, text=True)
    assert done.stdout in ("000", "404"), (done.stdout, done.stderr)


def receive_only(a, guest, url, receive_dir):
    """A share that only receives, started on the receive page; then the
    receive folder on a nearly full volume."""
    print("receiving from a phone, started on the receive page: a page to send from, nothing offered")
    receive = button(a.driver, "aside nav", "Receive")
    a.driver.click(receive)
    wait_for(lambda: a.driver.attribute(receive, "aria-current") == "page", 10, "the receive page")
    a.driver.click(wait_for(lambda: button(a.driver, "main", "Show QR"), 10, "the receive panel's button"))
    phone = wait_for(lambda: a.driver.script(
        "const u = document.querySelector('main input[aria-label=URL]'); return u && u.value;"),
        20, "the new share's address")
    assert phone != url, "a new share kept the old address"
    view = a.state()["share"]
    assert view["files"] == 0 and view["upload"] and view["name"] == "KORVEXA", view
    assert "Ready to receive from a phone" in a.driver.script(
        "return document.querySelector('main section').textContent;")
    status, _, page = guest.curl(phone)
    assert status == 200 and b'id="f"' in page and b"all.zip" not in page and b"f/0" not in page, page
    assert guest.curl(f"{phone}all.zip")[:3:2] == (404, b"404")
    assert guest.curl(f"{phone}f/0")[:3:2] == (404, b"404")
    assert guest.curl(url)[0] == 404, "the old share's token still opens its page"
    note = os.path.join(guest.root, "from phone.txt")
    write_file(note, 5000, 600)
    status, _, reply = guest.curl(f"{phone}up/from%20phone.txt", "-T", note)
    assert status == 201 and reply == b"ok", (status, reply)
    with open(note, "rb") as f, open(os.path.join(receive_dir, "from phone.txt"), "rb") as g:
        assert f.read() == g.read()
    shot(a, "share-receive-window")

    print("a receive folder on a nearly full volume: the page says so for the file that does"
          " not fit and still sends the next one")
    # A small volume mounted over the receive folder, in the program's own
    # mount namespace (it goes with the program).
    pid = program_pid(a)
    subprocess.run(["nsenter", f"--mount=/proc/{pid}/ns/mnt", "mount", "-t", "tmpfs", "-o",
                    "size=70m", "kxe2e-full", receive_dir], check=True)
    seen = f"/proc/{pid}/root{receive_dir}"  # the folder as the program sees it
    # 8 MB and the 64 MiB margin do not fit in 70 MiB; 1 KB and the margin do.
    huge = os.path.join(guest.root, "full", "huge video.mp4")
    small = os.path.join(guest.root, "full", "small note.txt")
    write_file(huge, 8_000_000, 400)
    write_file(small, 1000, 401)
    browser = guest.chromium()
    try:
        browser.go(phone)
        wait_for(lambda: browser.find_all("input#f"), 20, "the page's file input")
        browser.type(browser.find_all("input#f")[0], "\n".join([huge, small]))
        wait_for(lambda: len(results(browser)) == 2 and all(r[2] for r in results(browser)), 30,
                 "both files answered on the page")
        assert results(browser) == [["small note.txt", "Sent", True],
                                    ["huge video.mp4", "The computer is full", True]], \
            results(browser)
        shot_of(browser, "share-page-full")
    finally:
        guest.close_chromium(browser)
    assert sorted(os.listdir(seen)) == ["small note.txt"], os.listdir(seen)
    a.driver.click(button(a.driver, "main", "Stop sharing"))
    wait_for(lambda: a.state()["share"] is None, 10, "the receiving share stopped")


def browse(guest, url, picture):
    """Debian's chromium, headless with a profile of its own, saves `url`."""
    profile = os.path.join(guest.root, "chromium")
    env = dict(os.environ, HOME=profile)
    if os.path.exists(picture):
        os.remove(picture)
    started = time.monotonic()
    done = guest.exec("timeout", "60", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                      "--no-first-run", "--hide-scrollbars", f"--user-data-dir={profile}",
                      "--window-size=480,900", f"--screenshot={picture}", url,
                      capture_output=True, text=True, env=env)
    assert done.returncode == 0 and os.path.exists(picture), done.stderr[-2000:]
    print(f"  chromium took {time.monotonic() - started:.1f} s")


run(body)
