"""An emulated field link between a lab device and its client.

Without a link, the program under test runs inside the device's own network
namespace and reaches the device over loopback. With one, the client gets a
network namespace of its own, joined to the device's by a veth pair
(MTU 1500, segmentation offloads off, so every frame is a real 1514-byte
Ethernet frame), and the device is reached across it:

- rate: tbf on both ends of the pair (each end shapes what it sends), a
  queue of one bandwidth-delay product (at least 64 KiB);
- loss: iptables' statistic match drops the given fraction of the packets
  entering and of those leaving the device's end;
- delay: this kernel has no netem, so iptables (legacy; the nft backend has
  no queue support here) sends the packets crossing the link into NFQUEUE,
  and tests/lab/delay_line.py holds them: half the round trip each way up to
  50 Mbit/s, the whole round trip on the device's answers on
  faster links (the delay line then sees an upload's acknowledgements, not
  its data, which it could not keep up with).

All of it stays inside the lab's namespaces. Run as root.
"""
import pathlib
import re
import signal
import subprocess
import time

from tests.lab import netns

LAB = pathlib.Path(__file__).resolve().parent
DEVICE_SIDE_ADDRESS = "198.51.100.1"
CLIENT_ADDRESS = "198.51.100.2"
DEVICE_END = "link-dev"
CLIENT_END = "link-cli"
MTU = 1500
QUEUE_IN, QUEUE_OUT = 250, 251
# The fastest link whose delay is split between both directions.
SPLIT_DELAY_MAX_MBIT = 50
PYTHON = "/usr/bin/python3"


def _run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


class Link:
    """rate_mbit (None: unlimited), rtt_ms (0: none), loss (fraction per packet
    and direction)."""

    def __init__(self, rate_mbit=None, rtt_ms=0.0, loss=0.0):
        self.rate_mbit = rate_mbit
        self.rtt_ms = float(rtt_ms)
        self.loss = float(loss)
        self.split_delay = rate_mbit is not None and rate_mbit <= SPLIT_DELAY_MAX_MBIT
        self.client_ns = None
        self.device_ns = None
        self._delay_line = None

    def __str__(self):
        parts = [f"{self.rate_mbit:g} Mbit/s" if self.rate_mbit else "unlimited rate",
                 f"{self.rtt_ms:g} ms RTT"]
        if self.loss:
            parts.append(f"{self.loss * 100:g} % loss")
        return ", ".join(parts)

    @staticmethod
    def parse(text):
        """"RATE_MBIT,RTT_MS[,LOSS_PERCENT]", e.g. "20,100" or "10,200,0.5"."""
        m = re.fullmatch(r"\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?", text)
        if not m:
            raise ValueError(f"a link is RATE_MBIT,RTT_MS[,LOSS_PERCENT], not {text!r}")
        return Link(float(m.group(1)), float(m.group(2)), float(m.group(3) or 0) / 100)

    # -- life cycle ---------------------------------------------------------
    def start(self, device_ns):
        self.device_ns = device_ns
        self.client_ns = netns.NetNs()
        netns._ip("netns", "add", self.client_ns.name)
        self.client_ns.created = True
        d, c = device_ns.name, self.client_ns.name
        ip = netns._ip
        ip("-n", c, "link", "set", "lo", "up")
        ip("-n", d, "link", "add", DEVICE_END, "mtu", str(MTU), "type", "veth",
           "peer", "name", CLIENT_END, "netns", c)
        ip("-n", c, "link", "set", CLIENT_END, "mtu", str(MTU))
        ip("-n", d, "addr", "add", f"{DEVICE_SIDE_ADDRESS}/30", "dev", DEVICE_END)
        ip("-n", c, "addr", "add", f"{CLIENT_ADDRESS}/30", "dev", CLIENT_END)
        for ns, end in ((d, DEVICE_END), (c, CLIENT_END)):
            _run(["ip", "netns", "exec", ns, "ethtool", "-K", end, "tso", "off", "gso", "off",
                  "gro", "off"], check=False)
            ip("-n", ns, "link", "set", end, "up")
        ip("-n", c, "route", "add", f"{netns.DEVICE_ADDRESS}/32", "via", DEVICE_SIDE_ADDRESS)
        if self.rate_mbit:
            bdp = int(self.rate_mbit * 1e6 / 8 * max(self.rtt_ms, 1) / 1000)
            limit = max(bdp, 64 * 1024)
            burst = max(int(self.rate_mbit * 1e6 / 8 / 250), 2 * MTU + 100)
            for ns, end in ((d, DEVICE_END), (c, CLIENT_END)):
                _run(["tc", "-n", ns, "qdisc", "add", "dev", end, "root", "tbf",
                      "rate", f"{self.rate_mbit:g}mbit", "burst", str(burst), "limit", str(limit)])
        if self.rtt_ms or self.loss:
            self._start_delay_and_loss()
        return self

    def _start_delay_and_loss(self):
        ipt = ["ip", "netns", "exec", self.device_ns.name, "iptables-legacy", "-t", "mangle"]
        if self.loss:
            # Loss in the kernel, in both directions, before any delay.
            for chain, way in (("PREROUTING", "-i"), ("POSTROUTING", "-o")):
                _run([*ipt, "-A", chain, way, DEVICE_END, "-m", "statistic", "--mode", "random",
                      "--probability", f"{self.loss:.6f}", "-j", "DROP"])
        if not self.rtt_ms:
            return
        # Half the round trip each way, as on a real link, while the delay
        # line can take every packet; above that rate the whole round trip
        # goes on the device's answers, so that the delay line handles an
        # upload's acknowledgements and not its data (it cannot hold 100
        # Mbit/s of data packets on a busy 2-CPU machine). A round trip is as
        # long either way; what differs is only when a packet the device sends
        # right after another is released (see bench/README.md).
        queues = []
        if self.split_delay:
            queues.append((QUEUE_IN, "PREROUTING", "-i", self.rtt_ms / 2))
            queues.append((QUEUE_OUT, "POSTROUTING", "-o", self.rtt_ms / 2))
        else:
            queues.append((QUEUE_OUT, "POSTROUTING", "-o", self.rtt_ms))
        self._delay_line = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "--", *self.device_ns.exec_prefix(), PYTHON,
             str(LAB / "delay_line.py"), *[a for q in queues for a in ("--queue", f"{q[0]}:{q[3]}")]],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self._delay_line.stdout.readline().strip() != "ready":
            err = self._delay_line.stderr.read()
            self.stop()
            raise RuntimeError(f"the delay line did not start: {err}")
        for queue, chain, way, _ in queues:
            _run([*ipt, "-A", chain, way, DEVICE_END, "-j", "NFQUEUE", "--queue-num", str(queue)])

    def stop(self):
        if self._delay_line is not None:
            try:
                self._delay_line.send_signal(signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._delay_line.wait(timeout=10)
            self._delay_line = None
        if self.client_ns is not None:
            self.client_ns.delete()
            self.client_ns = None

    # -- what clients use ----------------------------------------------------
    def exec_prefix(self):
        """Runs a program in the client's network namespace only."""
        return self.client_ns.exec_prefix()

    def ping(self, count=5, interval=0.2):
        """(average round trip in ms, fraction lost) of `count` pings from the
        client to the device."""
        out = _run([*self.exec_prefix(), "ping", "-n", "-q", "-c", str(count), "-i", str(interval),
                    "-W", "2", netns.DEVICE_ADDRESS], timeout=60 + count * interval, check=False).stdout
        lost = re.search(r"([\d.]+)% packet loss", out)
        rtt = re.search(r"= [\d.]+/([\d.]+)/", out)
        if not lost or not rtt:
            raise RuntimeError(f"no round trip in ping's output: {out}")
        return float(rtt.group(1)), float(lost.group(1)) / 100

    def ping_rtt_ms(self, count=5):
        return self.ping(count)[0]

    def capture(self, path):
        """Starts tcpdump on the client's end of the link (headers only) into
        `path`; stop it with stop_capture()."""
        # Immediate mode: libpcap otherwise hands packets over a block at a
        # time, and the block still filling when tcpdump is stopped, the end
        # of the run, is lost.
        proc = subprocess.Popen([*self.exec_prefix(), "tcpdump", "-i", CLIENT_END, "-s", "128",
                                 "--immediate-mode", "-U", "-w", str(path), "tcp"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while proc.poll() is None and time.monotonic() < deadline:
            line = proc.stderr.readline()
            if "listening on" in line:
                return proc
        raise RuntimeError("tcpdump did not start")

    @staticmethod
    def stop_capture(proc):
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=10)
