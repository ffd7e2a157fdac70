"""The bench's round-trip counter (bench/round_trips.py) on a capture made up
here, packet by packet, so that every wait in it is known."""
import socket
import struct

import pytest

from bench import round_trips

CLIENT, DEVICE = "198.51.100.2", "192.0.2.10"
SYN, ACK, FIN = 0x02, 0x10, 0x01


def _frame(src, dst, sport, dport, flags, payload):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, 0, 0, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + payload, 0, 0, 64, 6, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return b"\0" * 12 + b"\x08\x00" + ip + tcp  # headers only, as tcpdump -s 128 keeps them


def write_capture(path, packets):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 128, 1))
        for t, who, flags, payload in packets:
            src, dst, sport, dport = ((CLIENT, DEVICE, 40000, 22) if who == "C" else (DEVICE, CLIENT, 22, 40000))
            frame = _frame(src, dst, sport, dport, flags, payload)
            sec, usec = int(t), round((t - int(t)) * 1e6)
            f.write(struct.pack("<IIII", sec, usec, len(frame), len(frame) + payload) + frame)


def test_counts_waits_for_the_device_apart_from_tcp_waits(tmp_path):
    rtt = 0.1
    packets = [
        (0.000, "C", SYN, 0),
        (0.100, "D", SYN | ACK, 0),          # wait 1: the handshake
        (0.100, "C", ACK, 0),                # a pure acknowledgement is no send
        (0.101, "C", ACK, 24),
        (0.200, "D", ACK, 40),               # wait 2: an answer
        (0.201, "C", ACK, 48),
        (0.250, "D", ACK, 0),
        (0.360, "C", ACK, 10),               # ack wait: resumed on a pure acknowledgement
        (0.380, "D", ACK, 30),
        (0.385, "C", ACK, 20),               # too short a pause for a wait
    ]
    packets += [(0.400 + i * 0.001, "C", ACK, 1448) for i in range(100)]  # the package's data
    packets += [
        (0.600, "D", ACK, 64),               # wait 3, in the ending
        (0.6005, "C", ACK, 48),
        (0.700, "D", ACK, 64),               # wait 4, in the ending
        (0.7005, "C", ACK | FIN, 0),
    ]
    capture = tmp_path / "run.pcap"
    write_capture(capture, packets)
    counted = round_trips.analyse(capture, CLIENT, rtt * 1000)
    assert (counted["waits"], counted["ack_waits"], counted["connections"]) == (4, 1, 1), counted
    ending = counted["upload_ending"]
    # from the last data packet (0.499 s) to the FIN (0.7005 s)
    assert ending == {"seconds": 0.202, "round_trips": 2.0, "waits": 2}, ending
