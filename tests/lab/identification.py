"""The SSH identification strings that clients send to a lab device, as the
device receives them: captured on the device's side of the wire. OpenSSH's
sshd logs them too (LogLevel DEBUG1: "Remote protocol version 2.0, remote
software version ..."); Dropbear logs them only in builds with DEBUG_TRACE,
which Debian's is not.

    with client_identifications(device) as seen:
        ... run the program ...
    seen  # ["SSH-2.0-libssh2_1.11.1 kr250-update/1.2.0", ...], one per connection
"""
import contextlib
import signal
import struct
import subprocess
import tempfile
import time

# Link-layer header lengths by pcap link type: Ethernet, Linux cooked v1 and v2.
_LINK_HEADER = {1: 14, 113: 16, 276: 20}


def _tcp_payloads(capture):
    """(source address, source port, payload) of each IPv4 TCP packet in a pcap file."""
    data = open(capture, "rb").read()
    magic, = struct.unpack_from("<I", data, 0)
    order = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
    link = struct.unpack_from(order + "I", data, 20)[0]
    skip = _LINK_HEADER[link]
    position = 24
    while position + 16 <= len(data):
        kept = struct.unpack_from(order + "I", data, position + 8)[0]
        frame = data[position + 16:position + 16 + kept]
        position += 16 + kept
        ip = frame[skip:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        total = struct.unpack_from("!H", ip, 2)[0]
        tcp = ip[(ip[0] & 0x0F) * 4:total]
        payload = tcp[(tcp[12] >> 4) * 4:]
        if payload:
            yield ip[12:16], struct.unpack_from("!H", tcp, 0)[0], payload


@contextlib.contextmanager
def client_identifications(device):
    """Captures the TCP traffic to the device's SSH port while the block runs;
    the yielded list then holds each connection's identification string
    (without CR LF), in the order the connections sent them."""
    seen = []
    with tempfile.NamedTemporaryFile(suffix=".pcap") as capture:
        # The program runs in the device's own namespace, so its connections
        # are loopback traffic there; a capture on "any" lost a connection's
        # first packet now and then. Immediate mode: nothing sits in a buffer
        # when tcpdump is stopped.
        proc = subprocess.Popen([*device.netns.exec_prefix(), "tcpdump", "-i", "lo", "-s", "0",
                                 "--immediate-mode", "-U", "-w", capture.name,
                                 f"tcp dst port {device.port}"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 10
            while "listening on" not in proc.stderr.readline():
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("tcpdump did not start")
            yield seen
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=10)
        first = {}
        for address, port, payload in _tcp_payloads(capture.name):
            first.setdefault((address, port), payload)
        seen += [payload.split(b"\r\n")[0].decode(errors="replace")
                 for payload in first.values() if payload.startswith(b"SSH-")]
