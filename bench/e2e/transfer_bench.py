#!/usr/bin/env python3
"""Throughput of two real programs on the end-to-end test's networks: a
folder of mixed files (1 GiB by default) from device a to device b over the
LAN link's WebRTC session and, with the LAN cut, through the TURN relay on
the test's internet; beside each, scp of the same folder between the same
namespaces. For each program: MB/s, CPU seconds (utime + stime from
/proc/PID/stat) and peak memory (VmHWM, reset before each run).

Usage (as root, from a built tree):
  bench/e2e/transfer_bench.py [--size-mib N] [--keep]
      [KORVEXA [KORVEXA_SIGNAL]]   (default: build/relwithdebinfo/...)

scp needs sshd (Debian's openssh-server, `apt-get install openssh-server`)
and its sftp-server; the script starts its own sshd inside b's namespace,
with a throwaway host key and authorized key in a temporary folder, in a
mount namespace of its own (its own /run/sshd, and an "sshd" user when the
system has none). KORVEXA_BENCH_SSHD and KORVEXA_BENCH_SFTP_SERVER name
other copies of the two programs. The router of the test's internet lets
no traffic between the devices through, so scp's internet figure is taken
from a to the service host (one leg of the relayed path)."""

import argparse
import os
import pwd
import signal
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "apps", "desktop", "shell", "tests", "e2e"))

import services  # noqa: E402
from harness import Device, pair_by_code, require_namespaces, tree_digest, write_file  # noqa: E402
from netlab import Internet, Lan  # noqa: E402
from webdriver import wait_for  # noqa: E402

MIB = 1 << 20
TICK = os.sysconf("SC_CLK_TCK")
CIPHER = "aes128-gcm@openssh.com"
SSH_PORT = 2222


# ---- the folder ------------------------------------------------------------------

def make_folder(root, total):
    """Mixed sizes: half in one large file, then shrinking groups of many
    smaller ones, in nested folders."""
    plan = [(1, total // 2), (8, total // 4 // 8), (64, total // 8 // 64)]
    left = total - sum(n * size for n, size in plan)
    plan.append((max(1, left // (128 << 10)), 0))
    plan[-1] = (plan[-1][0], left // plan[-1][0])
    seed = 0
    for group, (count, size) in enumerate(plan):
        for i in range(count):
            seed += 1
            sub = os.path.join(root, f"group{group}", f"part{i % 16:02d}")
            write_file(os.path.join(sub, f"file{i:04d}.bin"), size, seed)
    return sum(n * s for n, s in plan), sum(n for n, _ in plan)


# ---- the programs' processes -----------------------------------------------------

def netns_inode(netns):
    return os.stat(f"/run/netns/{netns}").st_ino


def program_pid(korvexa, netns):
    """The pid of the korvexa process running in `netns`."""
    want = netns_inode(netns)
    real = os.path.realpath(korvexa)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != real:
                continue
            if os.stat(f"/proc/{pid}/ns/net").st_ino == want:
                return int(pid)
        except OSError:
            continue
    raise AssertionError(f"no korvexa process in {netns}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


# ---- one korvexa run ------------------------------------------------------------

def send_once(a, b, pids, folder, size, received):
    before = {d.name: cpu_seconds(pids[d.name]) for d in (a, b)}
    for d in (a, b):
        reset_peak(pids[d.name])
    known = {x["id"] for x in a.state()["transfers"]}
    a.call("clearStaged")
    a.call("stage", {"paths": [folder]})
    wait_for(lambda: a.state()["staged"], 60, "the folder staged on a")
    start = time.monotonic()
    a.call("sendStaged", {"devices": [b.id]})

    def mine(d):
        return next((x for x in d.state()["transfers"] if x["id"] not in known), None)

    def done(d):
        x = mine(d)
        # "interrupted" (a peer not reached yet) is tried again by the scheduler.
        assert x is None or x["status"] not in ("failed", "cancelled"), x
        return x if x and x["status"] == "completed" else None

    last = [time.monotonic()]

    def progress():
        if time.monotonic() - last[0] > 15:
            last[0] = time.monotonic()
            x = mine(a)
            print(f"  ... {x and x['status']} {x and x['doneBytes']} {x and x['error']}; "
                  f"signaling {a.state()['signaling']}, {b.state()['signaling']}", flush=True)
        return done(a)

    out = wait_for(progress, 900, "the transfer completed on a")
    got = wait_for(lambda: done(b), 60, "the transfer completed on b")
    seconds = (got["completedAt"] - out["startedAt"]) / 1000
    wall = time.monotonic() - start
    row = {"MB/s": size / 1e6 / seconds, "seconds": seconds, "wall": wall,
           "relay": (out["relay"], got["relay"])}
    for d in (a, b):
        row[f"cpu {d.name}"] = cpu_seconds(pids[d.name]) - before[d.name]
        row[f"peak {d.name}"] = peak_mib(pids[d.name])
    return row


# ---- sshd and scp ----------------------------------------------------------------

def find_program(env, *candidates):
    if os.environ.get(env):
        return os.environ[env]
    for c in candidates:
        if c and os.path.exists(c):
            return c
    return None


class Sshd:
    """sshd in `netns`, listening on `address`, with keys in `folder`."""

    def __init__(self, netns, addresses, folder, sshd, sftp):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        host_key = os.path.join(folder, "host_key")
        self.key = os.path.join(folder, "client_key")
        for path in (host_key, self.key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
        authorized = os.path.join(folder, "authorized_keys")
        shutil.copy(self.key + ".pub", authorized)
        conf = os.path.join(folder, "sshd_config")
        with open(conf, "w") as f:
            for a in addresses:
                f.write(f"ListenAddress {a}:{SSH_PORT}\n")
            f.write(f"HostKey {host_key}\nAuthorizedKeysFile {authorized}\n"
                    f"PidFile {os.path.join(folder, 'sshd.pid')}\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    f"Ciphers {CIPHER}\nSubsystem sftp {sftp}\n")
        # The privilege separation folder and user sshd insists on, in a
        # mount namespace of its own.
        passwd = os.path.join(folder, "passwd")
        setup = "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd"
        try:
            pwd.getpwnam("sshd")
        except KeyError:
            with open("/etc/passwd") as src, open(passwd, "w") as dst:
                dst.write(src.read() + "sshd:x:65534:65534::/run/sshd:/usr/sbin/nologin\n")
            setup += f" && mount --bind {passwd} /etc/passwd"
        self.log = open(os.path.join(folder, "sshd.log"), "w")
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", netns, "unshare", "-m", "--propagation", "private", "sh", "-c",
             f"{setup} && exec {sshd} -D -e -f {conf}"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        listed = lambda: subprocess.run(["ip", "netns", "exec", netns, "ss", "-Hltn"],
                                        capture_output=True, text=True).stdout
        wait_for(lambda: self.process.poll() is not None or
                 all(f"{a}:{SSH_PORT} " in listed() for a in addresses), 10, "sshd")
        assert self.process.poll() is None, open(self.log.name).read()

    def copy(self, netns, folder, address, dest):
        """scp -r of `folder` from `netns` to address:dest: (seconds, client CPU seconds)."""
        cmd = ["ip", "netns", "exec", netns, "scp", "-q", "-c", CIPHER, "-r", "-P", str(SSH_PORT),
               "-i", self.key, "-o", "StrictHostKeyChecking=no",
               "-o", f"UserKnownHostsFile={os.path.join(self.folder, 'known_hosts')}",
               folder, f"root@{address}:{dest}"]
        before = os.times()
        start = time.monotonic()
        subprocess.run(cmd, check=True)
        seconds = time.monotonic() - start
        after = os.times()
        cpu = (after.children_user - before.children_user) + (after.children_system -
                                                               before.children_system)
        return seconds, cpu

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)
        self.log.close()


# ---- the run ---------------------------------------------------------------------

def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("korvexa", nargs="?",
                   default=os.path.join(ROOT, "build/relwithdebinfo/apps/desktop/shell/korvexa"))
    p.add_argument("signal", nargs="?",
                   default=os.path.join(ROOT, "build/relwithdebinfo/apps/signal/korvexa-signal"))
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    p.add_argument("--lan-only", action="store_true", help="skip the relayed run")
    args = p.parse_args()
    # A stop from outside (a timeout) still cleans up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    require_namespaces("the transfer benchmark")
    sshd = find_program("KORVEXA_BENCH_SSHD", "/usr/sbin/sshd")
    sftp = find_program("KORVEXA_BENCH_SFTP_SERVER", "/usr/lib/openssh/sftp-server")
    if not sshd or not sftp or not shutil.which("scp"):
        print("scp needs openssh-client and openssh-server: apt-get install openssh-client "
              "openssh-server (or name copies in KORVEXA_BENCH_SSHD, KORVEXA_BENCH_SFTP_SERVER)")
        return 2

    work = tempfile.mkdtemp(prefix="korvexa-bench-")
    folder = os.path.join(work, "bench")
    size, count = make_folder(folder, args.size_mib * MIB)
    print(f"folder: {count} files, {size / MIB:.0f} MiB")
    sent = tree_digest(folder)
    lan = Lan()
    internet = Internet(lan)
    devices = []
    ssh = None
    rows = []
    try:
        url = services.start(internet, args.signal, os.path.join(work, "services"))
        for name in ("a", "b"):
            devices.append(Device(lan, name, args.korvexa))
            internet.join(name)
        a, b = (d.start() for d in devices)
        for d in (a, b):
            d.call("settings", {"patch": {"signalingUrl": url}})
            wait_for(lambda: d.state()["signaling"] == "online", 30, f"{d.name} online")
        wait_for(lambda: any(n["id"] == b.id for n in a.state()["nearby"]), 30, "b nearby on a")
        pair_by_code(a, b)
        pids = {d.name: program_pid(args.korvexa, d.netns) for d in (a, b)}
        received_root = b.state()["settings"]["receiveDir"]
        received = os.path.join(received_root, "bench")

        def check_and_clear(path):
            assert tree_digest(path) == sent, f"{path} differs from the folder sent"
            shutil.rmtree(path)

        def session_gone(seconds):
            for d, other in ((a, b), (b, a)):
                wait_for(lambda: next(x for x in d.state()["devices"]
                                      if x["id"] == other.id)["link"] == "none", seconds,
                         f"no session left on {d.name}")

        # The relayed run first: a LAN link that a LAN run leaves open takes
        # a while to notice the cut, and the first signals would be lost in it.
        if not args.lan_only:
            lan.cut("a")
            lan.cut("b")
            row = send_once(a, b, pids, folder, size, received)
            check_and_clear(received)
            rows.append(("korvexa, relayed", row))
            # The LAN back; the relayed session ends once idle (a minute).
            lan.cut("a", down=False)
            lan.cut("b", down=False)
            session_gone(120)
        row = send_once(a, b, pids, folder, size, received)
        check_and_clear(received)
        rows.insert(0, ("korvexa, LAN", row))

        b_lan = lan.members["b"][1]
        ssh = Sshd(b.netns, [b_lan], os.path.join(work, "ssh"), sshd, sftp)
        dest = os.path.join(work, "scp-lan")
        seconds, cpu = ssh.copy(a.netns, folder, b_lan, dest)
        check_and_clear(dest)
        rows.insert(1, ("scp, LAN", {"MB/s": size / 1e6 / seconds, "seconds": seconds,
                                     "cpu a": cpu}))

        if args.lan_only:
            return report(rows)
        # The service host is the only place a device reaches on the internet.
        ssh.close()
        ssh = Sshd(internet.services, [internet.host], os.path.join(work, "ssh-svc"), sshd, sftp)
        dest = os.path.join(work, "scp-internet")
        seconds, cpu = ssh.copy(a.netns, folder, internet.host, dest)
        check_and_clear(dest)
        rows.append(("scp, a to service host", {"MB/s": size / 1e6 / seconds,
                                                "seconds": seconds, "cpu a": cpu}))
    finally:
        if ssh:
            ssh.close()
        for d in devices:
            d.close()
        internet.close()
        lan.close()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    return report(rows)


def report(rows):
    print()
    print(f"{'path':<24}{'MB/s':>8}{'s':>8}{'cpu a s':>9}{'cpu b s':>9}{'peak a MiB':>12}"
          f"{'peak b MiB':>12}  relay (a, b)")
    for name, r in rows:
        def cell(key, width, fmt):
            return f"{r[key]:{width}{fmt}}" if key in r else " " * (width - 1) + "-"
        print(f"{name:<24}{cell('MB/s', 8, '.1f')}{cell('seconds', 8, '.2f')}"
              f"{cell('cpu a', 9, '.2f')}{cell('cpu b', 9, '.2f')}{cell('peak a', 12, '.0f')}"
              f"{cell('peak b', 12, '.0f')}  {r.get('relay', '')}")
    lan_k = rows[0][1]["MB/s"]
    lan_s = rows[1][1]["MB/s"]
    print(f"\nLAN: korvexa / scp = {lan_k / lan_s:.2f} (target at least 0.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
