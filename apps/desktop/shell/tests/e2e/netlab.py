"""A LAN that exists only in the test: a hub namespace holding a bridge, and
one network namespace per device joined to it by a veth pair, with private
addresses of 10.213.24.0/24. Everything goes when the LAN is closed (deleting
a namespace removes its end of each pair)."""

import os
import subprocess

PREFIX = "10.213.24"


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def remove_stale():
    """Deletes the namespaces of earlier runs whose process is gone (one that
    was killed could not clean up)."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listed.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith("kxe2e-"):
            continue
        pid = name.rsplit("-", 1)[-1]
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            subprocess.run(["ip", "netns", "delete", name], stderr=subprocess.DEVNULL)


class Lan:
    def __init__(self):
        remove_stale()
        self.tag = str(os.getpid())
        self.hub = f"kxe2e-hub-{self.tag}"
        self.namespaces = [self.hub]
        self.members = {}
        ip("netns", "add", self.hub)
        try:
            ip("-n", self.hub, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
            ip("-n", self.hub, "link", "set", "br0", "up")
        except BaseException:
            self.close()
            raise

    def add(self, name):
        """A namespace for `name` on the LAN: (its namespace name, its address)."""
        index = len(self.members) + 1
        netns = f"kxe2e-{name}-{self.tag}"
        outer = f"kxh{index}-{self.tag}"[:15]
        address = f"{PREFIX}.{index}"
        ip("netns", "add", netns)
        self.namespaces.append(netns)
        ip("-n", netns, "link", "add", "lan0", "type", "veth", "peer", "name", outer,
           "netns", self.hub)
        ip("-n", self.hub, "link", "set", outer, "master", "br0", "up")
        ip("-n", netns, "link", "set", "lo", "up")
        ip("-n", netns, "addr", "add", f"{address}/24", "dev", "lan0")
        ip("-n", netns, "link", "set", "lan0", "up")
        self.members[name] = (netns, address)
        return netns, address

    def cut(self, name, down=True):
        """Takes `name`'s link to the LAN down (or up again)."""
        ip("-n", self.members[name][0], "link", "set", "lan0", "down" if down else "up")

    def close(self):
        for netns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "delete", netns], stderr=subprocess.DEVNULL)
        self.namespaces = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


SERVICES = "10.213.100"


class Internet:
    """An internet beside a Lan, also only in the test: a router namespace, a
    services namespace behind it on 10.213.100.0/24 (the service host is
    10.213.100.2) and, for each device that joins, a second veth "wan0" on a
    subnet of its own (10.213.101.0/24 for the first, ...), with its default
    route through the router. The router forwards only between the devices
    and the service host and refuses the rest (nftables), so two devices never
    reach each other over it (a TCP connection between them is reset at
    once, other traffic refused by ICMP). Programs started with `spawn` run in the
    services namespace and are stopped by `close`; the namespaces go with the
    Lan (its `close`)."""

    def __init__(self, lan):
        self.lan = lan
        self.router = f"kxe2e-router-{lan.tag}"
        self.services = f"kxe2e-svc-{lan.tag}"
        self.host = f"{SERVICES}.2"
        self.members = {}
        self.processes = []
        for netns in (self.router, self.services):
            ip("netns", "add", netns)
            lan.namespaces.append(netns)
        ip("-n", self.router, "link", "set", "lo", "up")
        subprocess.run(["ip", "netns", "exec", self.router, "sysctl", "-qw",
                        "net.ipv4.ip_forward=1"], check=True)
        # Everything else has a route too (to nowhere), so that the rules
        # below answer it, not the kernel's rate-limited "no route".
        ip("-n", self.router, "link", "add", "void0", "type", "veth", "peer", "name", "void1")
        for end in ("void0", "void1"):
            ip("-n", self.router, "link", "set", end, "up")
        ip("-n", self.router, "route", "add", "default", "dev", "void0")
        self._wire(self.services, f"kxrs-{lan.tag}"[:15], SERVICES)
        rules = f"""
table inet kxe2e {{
  chain forward {{
    type filter hook forward priority 0; policy drop;
    ip saddr {self.host} accept
    ip daddr {self.host} accept
    meta l4proto tcp counter reject with tcp reset
    counter reject with icmpx type admin-prohibited
  }}
}}
"""
        subprocess.run(["ip", "netns", "exec", self.router, "nft", "-f", "-"], input=rules,
                       text=True, check=True)

    def _wire(self, netns, outer, prefix):
        ip("-n", netns, "link", "add", "wan0", "type", "veth", "peer", "name", outer,
           "netns", self.router)
        ip("-n", self.router, "addr", "add", f"{prefix}.1/24", "dev", outer)
        ip("-n", self.router, "link", "set", outer, "up")
        ip("-n", netns, "link", "set", "lo", "up")
        ip("-n", netns, "addr", "add", f"{prefix}.2/24", "dev", "wan0")
        ip("-n", netns, "link", "set", "wan0", "up")
        ip("-n", netns, "route", "add", "default", "via", f"{prefix}.1")

    def join(self, name):
        """Gives the Lan member `name` its way to the internet: its address there."""
        index = len(self.members) + 1
        prefix = f"10.213.{100 + index}"
        self._wire(self.lan.members[name][0], f"kxr{index}-{self.lan.tag}"[:15], prefix)
        self.members[name] = f"{prefix}.2"
        return self.members[name]

    def refused(self):
        """How many packets the router refused (between devices) so far."""
        out = subprocess.run(["ip", "netns", "exec", self.router, "nft", "list", "chain", "inet",
                              "kxe2e", "forward"], capture_output=True, text=True, check=True).stdout
        return sum(int(line.split("counter packets")[1].split()[0])
                   for line in out.splitlines() if "counter packets" in line)

    def spawn(self, args, **popen):
        """Starts `args` in the services namespace."""
        p = subprocess.Popen(["ip", "netns", "exec", self.services, *args],
                             stdin=subprocess.DEVNULL, start_new_session=True, **popen)
        self.processes.append(p)
        return p

    def close(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
