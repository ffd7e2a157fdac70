"""Counts the waits for the device in a packet capture of one whole run.

    round_trips.py CAPTURE.pcap --client ADDRESS --rtt-ms RTT [--json]

The capture is taken on the client's end of an emulated link (tcpdump -w,
Ethernet, headers are enough). Every TCP packet is the client's (from
ADDRESS) or the device's. A "send" is a client packet that carries payload
or a SYN or FIN; the client's pure acknowledgements are not sends.

A wait is a pause of the client between two sends of at least half a round
trip that ends because the device said something: the last device packet
that arrived during the pause, before the next send, carries payload (or SYN
or FIN). Pauses that end on a pure acknowledgement are TCP's own waits
(slow start, a small write held back until the previous one is
acknowledged) and are counted apart, as "ack waits". The same rule counts
every client, so the program and the OpenSSH script are counted alike.

The upload's ending is counted from the last packet of the package's data
(the last full-sized client packet of the longest run of full-sized packets
without a pause) to the client's FIN on that connection.
"""
import argparse
import json
import socket
import struct
import sys

FULL = 1000


def packets(path):
    """(time, src, dst, sport, dport, flags, payload_len) of each TCP/IPv4 packet."""
    with open(path, "rb") as f:
        head = f.read(24)
        magic = struct.unpack("<I", head[:4])[0]
        endian, nano = {0xa1b2c3d4: ("<", False), 0xa1b23c4d: ("<", True),
                        0xd4c3b2a1: (">", False), 0x4d3cb2a1: (">", True)}[magic]
        linktype = struct.unpack(endian + "I", head[20:24])[0]
        if linktype != 1:
            raise ValueError(f"link type {linktype}: an Ethernet capture is needed")
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            sec, frac, incl, _ = struct.unpack(endian + "IIII", rec)
            data = f.read(incl)
            t = sec + frac / (1e9 if nano else 1e6)
            if len(data) < 14 + 20 or data[12:14] != b"\x08\x00":
                continue
            ip = data[14:]
            ihl = (ip[0] & 0x0f) * 4
            total = struct.unpack("!H", ip[2:4])[0]
            if ip[9] != 6 or len(ip) < ihl + 14:
                continue
            tcp = ip[ihl:]
            sport, dport = struct.unpack("!HH", tcp[:4])
            offset = (tcp[12] >> 4) * 4
            flags = tcp[13]
            yield (t, socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20]), sport, dport,
                   flags, total - ihl - offset)


SYN, FIN = 0x02, 0x01


def analyse(path, client, rtt_ms):
    rtt = rtt_ms / 1000
    sends = []      # (time, connection, payload)
    device = []     # (time, connection, meaningful)
    for t, src, dst, sport, dport, flags, length in packets(path):
        if src == client:
            if length > 0 or flags & (SYN | FIN):
                sends.append((t, sport, length, bool(flags & FIN)))
        elif dst == client:
            device.append((t, dport, length > 0 or bool(flags & (SYN | FIN))))
    if not sends:
        raise ValueError("no packet from the client in the capture")
    waits, ack_waits, wait_starts = 0, 0, []
    d = 0
    for (t0, _, _, _), (t1, conn, _, _) in zip(sends, sends[1:]):
        while d < len(device) and device[d][0] <= t0:
            d += 1
        last = None
        while d < len(device) and device[d][0] < t1:
            last = device[d]
            d += 1
        if t1 - t0 < rtt / 2 or last is None:
            continue
        if last[2]:
            waits += 1
            wait_starts.append(t0)
        else:
            ack_waits += 1
    # The package's data: the longest run of full-sized sends without a pause.
    best, run_start = (0, None, None), None
    for i, (t, conn, length, _) in enumerate(sends):
        full = length >= FULL
        if full and (run_start is None or t - sends[i - 1][0] >= rtt / 2
                     or sends[i - 1][2] < FULL):
            run_start = i
        if full and i - run_start + 1 > best[0]:
            best = (i - run_start + 1, run_start, i)
        if not full:
            run_start = None
    ending = None
    if best[2] is not None:
        t_end, conn = sends[best[2]][0], sends[best[2]][1]
        fin = next((t for t, c, _, is_fin in sends[best[2]:] if c == conn and is_fin), None)
        if fin is not None:
            ending = {"seconds": round(fin - t_end, 3), "round_trips": round((fin - t_end) / rtt, 1),
                      "waits": sum(1 for w in wait_starts if t_end <= w < fin)}
    connections = len({c for _, c, _, _ in sends})
    return {"waits": waits, "ack_waits": ack_waits, "connections": connections,
            "seconds": round(sends[-1][0] - sends[0][0], 3),
            "wait_times": [round(w - sends[0][0], 3) for w in wait_starts],
            "upload_ending": ending}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("capture")
    ap.add_argument("--client", required=True)
    ap.add_argument("--rtt-ms", type=float, required=True)
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()
    r = analyse(args.capture, args.client, args.rtt_ms)
    if args.json:
        print(json.dumps(r))
        return 0
    print(f"waits for the device: {r['waits']} (TCP ack waits {r['ack_waits']}, "
          f"{r['connections']} connections, {r['seconds']} s)")
    if r["upload_ending"]:
        e = r["upload_ending"]
        print(f"upload ending: {e['seconds']} s = {e['round_trips']} round trips, {e['waits']} waits")
    return 0


if __name__ == "__main__":
    sys.exit(main())
