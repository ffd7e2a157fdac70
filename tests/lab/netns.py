"""Private network namespaces for test devices.

Every device of the lab lives in a network namespace of its own, created by
the tests. The namespace has loopback up and a veth pair whose first end carries
the device's address (the second end has none and answers nothing); the program under test is run inside the same
namespace (only its network namespace is entered), so its traffic never
leaves the namespace and never touches the machine's own port 22.

Addresses inside a namespace:
- DEVICE_ADDRESS: the device's own address.
- SILENT_ADDRESS: on the device's subnet with a fixed neighbour entry, so
  packets leave and vanish: a connect there waits until it is timed out.
- ABSENT_ADDRESS: on the device's subnet, nobody answers its ARP requests:
  a connect fails with EHOSTUNREACH after about three seconds.
- UNREACHABLE_ADDRESS: covered by an "unreachable" route, so a connect fails
  at once with EHOSTUNREACH.
- DEVICE_ADDRESS6 and DEVICE_LINK_LOCAL on DEVICE_INTERFACE: the device's IPv6
  addresses (a unique local one, and a link-local one that is reached with
  the interface as its scope), once add_ipv6() has given them.
"""
import os
import re
import subprocess
import itertools

DEVICE_ADDRESS = "192.0.2.10"
SILENT_ADDRESS = "192.0.2.99"
ABSENT_ADDRESS = "192.0.2.50"
UNREACHABLE_ADDRESS = "203.0.113.7"
DEVICE_ADDRESS6 = "fd25:250::2"
DEVICE_LINK_LOCAL = "fe80::250:2"
DEVICE_INTERFACE = "dev0"
PREFIX = "kr250t-"

_counter = itertools.count()


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale():
    """Deletes namespaces left behind by test runs whose process is gone."""
    listing = _ip("netns", "list", check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.fullmatch(re.escape(PREFIX) + r"(\d+)-\d+", name)
        if m and not pid_alive(int(m.group(1))):
            _ip("netns", "delete", name, check=False)


class NetNs:
    """A named network namespace with the lab's addresses. Use as a context
    manager or call create()/delete()."""

    def __init__(self):
        self.name = f"{PREFIX}{os.getpid()}-{next(_counter)}"
        self.created = False

    @property
    def path(self):
        return f"/run/netns/{self.name}"

    def create(self):
        remove_stale()
        _ip("netns", "add", self.name)
        self.created = True
        n = self.name
        _ip("-n", n, "link", "set", "lo", "up")
        _ip("-n", n, "link", "add", DEVICE_INTERFACE, "type", "veth", "peer", "name", "void0")
        _ip("-n", n, "addr", "add", f"{DEVICE_ADDRESS}/24", "dev", DEVICE_INTERFACE)
        _ip("-n", n, "link", "set", "void0", "up")
        _ip("-n", n, "link", "set", DEVICE_INTERFACE, "up")
        _ip("-n", n, "neigh", "add", SILENT_ADDRESS, "lladdr", "02:00:00:00:00:99",
            "dev", DEVICE_INTERFACE, "nud", "permanent")
        _ip("-n", n, "route", "add", "unreachable", "203.0.113.0/24")
        return self

    def add_ipv6(self):
        """Gives the device's interface its IPv6 addresses, usable at once
        (no duplicate address detection)."""
        for address in (DEVICE_ADDRESS6, DEVICE_LINK_LOCAL):
            _ip("-n", self.name, "addr", "add", f"{address}/64", "dev", DEVICE_INTERFACE, "nodad")
        return self

    def delete(self):
        if self.created:
            _ip("netns", "delete", self.name, check=False)
            self.created = False

    def exec_prefix(self):
        """Command prefix that runs a program in this network namespace only
        (mounts, files and the working directory stay the caller's)."""
        return ["nsenter", f"--net={self.path}"]

    def __enter__(self):
        return self.create()

    def __exit__(self, *exc):
        self.delete()
