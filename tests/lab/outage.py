"""A lab device lost in the middle of a run, in the ways the field loses one.

    lost = outage.cut(device, "dropped")   # the cut happens now
    ...
    lost.restore()                         # the device answers again

The ways (WAYS):
- "dropped": every packet to and from the device's SSH port vanishes in
  both directions, as with a pulled cable or a device without power: the
  device goes silent, and nothing tells the other end.
- "reset": the device answers every segment that reaches its SSH port with a
  TCP reset, as a device that restarted does (its kernel knows no such
  connection); new connections are refused the same way until restore().
- "killed": the device's SSH server, the listener and every session it
  serves, gets SIGKILL together with everything they started; the device's
  kernel ends the connections (a FIN, or a reset where data was still
  unread). restore() starts the device again on the same work directory:
  same host keys, password, files and logs, a new network namespace and
  link (its exec_prefix() changes).

"dropped" and "reset" are nftables rules in the device's own network
namespace (table inet kr250_outage), so they hold whether the client runs
beside the device, behind a link.Link or in a workstation; with a client in
the device's own namespace "dropped" also drops the client's own packets.
Run as root.
"""
import os
import signal
import subprocess
import time

WAYS = ("dropped", "reset", "killed")
_TABLE = "kr250_outage"


def _nft(device, script):
    subprocess.run(["ip", "netns", "exec", device.netns.name, "nft", "-f", "-"], input=script,
                   check=True, capture_output=True, text=True)


def _rules(way, port):
    if way == "dropped":
        return (f"  chain input {{ type filter hook input priority filter; tcp dport {port} drop; }}\n"
                f"  chain output {{ type filter hook output priority filter; tcp sport {port} drop; }}\n")
    return (f"  chain input {{ type filter hook input priority filter; "
            f"tcp dport {port} reject with tcp reset; }}\n")


class Outage:
    """One cut of one device; `at` is when it began (time.monotonic(), taken
    just before the cut, so that times counted from it are not short)."""

    def __init__(self, device, way):
        if way not in WAYS:
            raise ValueError(f"way must be one of {WAYS}, not {way!r}")
        if not device.running:
            raise RuntimeError("the device is not running")
        self.device = device
        self.way = way
        self.restored = False
        self.at = time.monotonic()
        if way == "killed":
            # Killing the device's pid 1 (its SSH server's listener) takes
            # every process of its pid namespace with it.
            os.kill(device.init_pid, signal.SIGKILL)
        else:
            _nft(device, f"table inet {_TABLE} {{\n{_rules(way, device.port)}}}\n")

    def restore(self):
        """The device answers again; for "killed", once it has started anew."""
        if self.restored:
            return
        self.restored = True
        if self.way == "killed":
            self.device.stop()
            self.device.start()
        else:
            _nft(self.device, f"delete table inet {_TABLE}\n")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.restore()


def cut(device, way):
    """Loses `device` now in `way` (WAYS); returns the Outage to restore()."""
    return Outage(device, way)
