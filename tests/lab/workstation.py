"""An operator's workstation that reaches several lab devices at once.

Every lab device listens on the same address (netns.DEVICE_ADDRESS) inside a
network namespace of its own, so one program can only reach one of them by
entering that namespace. A fleet needs the opposite: one control machine, many
devices, each at an address of its own. The workstation is a further network
namespace joined to each attached device by a veth pair; the device's end
carries the device's fleet address (198.51.100.11, .12, ...), and a
destination NAT rule in the device's namespace hands TCP port 22 of that
address to the device's own address, the way a router's port forward would.
Neither the device nor its server is changed; whatever runs in the workstation
(ansible-playbook and every kr250-update it starts) simply sees a routed
network of devices.

The namespace is named like netns.NetNs, so netns.remove_stale() deletes it
when the test run that made it is gone; deleting it removes every veth pair.
Needs `ip` (iproute2) and `nft` (nftables).
"""
import itertools
import os
import subprocess

from tests.lab import netns

WORKSTATION_ADDRESS = "198.51.100.1"
FLEET_NETWORK = "198.51.100."
FIRST_HOST = 11

_counter = itertools.count()


def _run(*args, stdin=None):
    return subprocess.run(list(args), input=stdin, check=True, capture_output=True, text=True)


class Workstation:
    """Use as a context manager, or create()/delete(). attach() a started
    device to get its fleet address."""

    def __init__(self):
        # netns.remove_stale() knows names of the form PREFIX<pid>-<number>;
        # the offset keeps clear of the device namespaces' numbers.
        self.name = f"{netns.PREFIX}{os.getpid()}-{900000 + next(_counter)}"
        self.created = False
        self.attached = []

    @property
    def path(self):
        return f"/run/netns/{self.name}"

    def create(self):
        netns.remove_stale()
        _run("ip", "netns", "add", self.name)
        self.created = True
        _run("ip", "-n", self.name, "link", "set", "lo", "up")
        _run("ip", "-n", self.name, "addr", "add", f"{WORKSTATION_ADDRESS}/32", "dev", "lo")
        return self

    def attach(self, device):
        """Routes a fleet address of its own to `device` (started, with a
        network namespace) and returns that address."""
        index = len(self.attached)
        address = f"{FLEET_NETWORK}{FIRST_HOST + index}"
        outer, inner = f"ws{index}", "fleet0"
        device_ns = device.netns.name
        _run("ip", "-n", self.name, "link", "add", outer, "type", "veth",
             "peer", "name", inner, "netns", device_ns)
        _run("ip", "-n", device_ns, "addr", "add", f"{address}/32", "dev", inner)
        _run("ip", "-n", device_ns, "link", "set", inner, "up")
        _run("ip", "-n", device_ns, "route", "add", f"{WORKSTATION_ADDRESS}/32", "dev", inner)
        _run("ip", "-n", self.name, "link", "set", outer, "up")
        _run("ip", "-n", self.name, "route", "add", f"{address}/32", "dev", outer,
             "src", WORKSTATION_ADDRESS)
        _run("ip", "netns", "exec", device_ns, "nft", "-f", "-", stdin=(
            "table ip kr250_fleet {\n"
            "  chain prerouting {\n"
            "    type nat hook prerouting priority dstnat;\n"
            f"    ip daddr {address} tcp dport {device.port} dnat to {device.address}\n"
            "  }\n"
            "}\n"))
        self.attached.append(device)
        return address

    def delete(self):
        if self.created:
            subprocess.run(["ip", "netns", "delete", self.name], capture_output=True)
            self.created = False
            self.attached = []

    @property
    def net_id(self):
        """The namespace as /proc/PID/ns/net of a process in it reads."""
        return f"net:[{os.stat(self.path).st_ino}]"

    def exec_prefix(self):
        """Runs a program with the workstation's network (mounts, files and
        the working directory stay the caller's)."""
        return ["nsenter", f"--net={self.path}"]

    def __enter__(self):
        return self.create()

    def __exit__(self, *exc):
        self.delete()
