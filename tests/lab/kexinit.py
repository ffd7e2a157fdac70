"""What a device's SSH server offers in its first key exchange message
(SSH_MSG_KEXINIT, sent in the clear): its banner and its name-lists.

    /usr/bin/python3 tests/lab/kexinit.py ADDRESS PORT
    (run where the device's clients run; prints JSON)

offered(device) runs it for a lab device and returns the dict: "banner",
and "kex", "host_key", "cipher", "mac" (server to client), each a list.
"""
import json
import os
import socket
import struct
import subprocess
import sys

_MSG_KEXINIT = 20
_LISTS = ("kex", "host_key", "cipher_cs", "cipher", "mac_cs", "mac", "compression_cs",
          "compression", "languages_cs", "languages")


def _read_exactly(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            raise ConnectionError("the server closed the connection before its KEXINIT")
        data += more
    return data


def read(address, port):
    with socket.create_connection((address, port), timeout=20) as sock:
        sock.sendall(b"SSH-2.0-kr250_lab_probe\r\n")
        banner = b""
        # Lines before the banner are allowed; the banner starts with "SSH-".
        while not banner.startswith(b"SSH-"):
            banner = b""
            while not banner.endswith(b"\n"):
                banner += _read_exactly(sock, 1)
        length, padding = struct.unpack(">IB", _read_exactly(sock, 5))
        payload = _read_exactly(sock, length - 1)[:length - 1 - padding]
    if payload[0] != _MSG_KEXINIT:
        raise ValueError(f"the server's first packet is message {payload[0]}, not KEXINIT")
    at, lists = 1 + 16, {}
    for name in _LISTS:
        (size,) = struct.unpack(">I", payload[at:at + 4])
        lists[name] = payload[at + 4:at + 4 + size].decode().split(",") if size else []
        at += 4 + size
    return {"banner": banner.decode().strip(), **{k: lists[k] for k in ("kex", "host_key", "cipher", "mac")}}


def offered(device):
    """The KEXINIT offer of a lab device (device_host.DeviceHost)."""
    done = subprocess.run([*device.exec_prefix(), "/usr/bin/python3", os.path.abspath(__file__),
                           device.address, str(device.port)], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"reading the device's KEXINIT failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


if __name__ == "__main__":
    print(json.dumps(read(sys.argv[1], int(sys.argv[2]))))
