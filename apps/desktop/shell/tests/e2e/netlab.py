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
