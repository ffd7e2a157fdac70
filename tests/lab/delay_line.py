"""A delay line for the lab's emulated field link, in userspace behind NFQUEUE.

This kernel has no netem, so the delay is done here: iptables sends
the packets crossing the link into netfilter queues (one per direction);
this program holds each packet for its queue's delay and then accepts it.
Rate and loss stay in the kernel (tbf on the veth ends, iptables' statistic
match; tests/lab/link.py).

    delay_line.py --queue N:DELAY_MS [--queue N:DELAY_MS ...]

Speaks nfnetlink_queue directly over a netlink socket (no library), asks for
the packets' metadata only, and releases due packets with one batch verdict
per queue: packets leave a queue in the order they entered it, so "accept
every id up to N" is exact. Prints "ready" on stdout once every queue is
bound, then runs until it is killed.

Run as root inside the network namespace whose packets it delays.
"""
import argparse
import collections
import os
import select
import socket
import struct
import sys
import time

NETLINK_NETFILTER = 12
NFNL_SUBSYS_QUEUE = 3
NFQNL_MSG_PACKET, NFQNL_MSG_CONFIG, NFQNL_MSG_VERDICT_BATCH = 0, 2, 3
NFQA_CFG_CMD, NFQA_CFG_PARAMS, NFQA_CFG_QUEUE_MAXLEN = 1, 2, 3
NFQNL_CFG_CMD_BIND = 1
NFQNL_COPY_META = 1
NFQA_PACKET_HDR, NFQA_VERDICT_HDR = 1, 2
NF_ACCEPT = 1
NLM_F_REQUEST, NLM_F_ACK = 1, 4
NLMSG_ERROR = 2
QUEUE_MAXLEN = 1 << 16


def _attr(kind, payload):
    length = 4 + len(payload)
    return struct.pack("=HH", length, kind) + payload + b"\0" * (-length % 4)


def _message(queue, kind, attrs, flags=NLM_F_REQUEST, seq=0):
    body = struct.pack("=BBH", socket.AF_UNSPEC, 0, socket.htons(queue)) + b"".join(attrs)
    return struct.pack("=IHHII", 16 + len(body), (NFNL_SUBSYS_QUEUE << 8) | kind, flags, seq, 0) + body


class DelayLine:
    def __init__(self, queues):
        self.delays = dict(queues)
        self.pending = {q: collections.deque() for q in self.delays}
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, 33, 32 << 20)  # SO_RCVBUFFORCE
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
        self.sock.bind((0, 0))
        self.seq = 0

    def _request(self, queue, attrs):
        self.seq += 1
        self.sock.send(_message(queue, NFQNL_MSG_CONFIG, attrs, NLM_F_REQUEST | NLM_F_ACK, self.seq))
        while True:
            data = self.sock.recv(65536)
            for kind, payload in self._messages(data):
                if kind == NLMSG_ERROR:
                    err = struct.unpack_from("=i", payload)[0]
                    if err:
                        raise OSError(-err, os.strerror(-err))
                    return

    @staticmethod
    def _messages(data):
        offset = 0
        while offset + 16 <= len(data):
            length, kind = struct.unpack_from("=IH", data, offset)
            if length < 16:
                break
            yield kind, data[offset + 16:offset + length]
            offset += (length + 3) & ~3

    def bind(self):
        for queue in self.delays:
            self._request(queue, [_attr(NFQA_CFG_CMD, struct.pack("!BBH", NFQNL_CFG_CMD_BIND, 0, 0))])
            self._request(queue, [_attr(NFQA_CFG_PARAMS, struct.pack("!IB", 0, NFQNL_COPY_META)),
                                  _attr(NFQA_CFG_QUEUE_MAXLEN, struct.pack("!I", QUEUE_MAXLEN))])

    def _packet(self, payload, now):
        queue = socket.ntohs(struct.unpack_from("=H", payload, 2)[0])
        offset = 4
        while offset + 4 <= len(payload):
            length, kind = struct.unpack_from("=HH", payload, offset)
            if length < 4:
                return
            if kind & 0x7fff == NFQA_PACKET_HDR:
                packet_id = struct.unpack_from("!I", payload, offset + 4)[0]
                self.pending[queue].append((now + self.delays[queue], packet_id))
                return
            offset += (length + 3) & ~3

    def _verdict(self, queue, kind, verdict, packet_id):
        self.sock.send(_message(queue, kind, [_attr(NFQA_VERDICT_HDR, struct.pack("!II", verdict, packet_id))]))

    def run(self):
        poller = select.poll()
        poller.register(self.sock, select.POLLIN)
        while True:
            now = time.monotonic()
            for queue, pending in self.pending.items():
                last = None
                while pending and pending[0][0] <= now:
                    last = pending.popleft()[1]
                if last is not None:
                    self._verdict(queue, NFQNL_MSG_VERDICT_BATCH, NF_ACCEPT, last)
            due = [p[0][0] for p in self.pending.values() if p]
            timeout = max(0.0, min(due) - time.monotonic()) * 1000 if due else 1000
            if not poller.poll(timeout):
                continue
            while True:
                try:
                    data = self.sock.recv(1 << 16, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                now = time.monotonic()
                for kind, payload in self._messages(data):
                    if kind == (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET:
                        self._packet(payload, now)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queue", action="append", required=True, metavar="N:DELAY_MS")
    args = ap.parse_args()
    queues = []
    for queue in args.queue:
        num, delay = queue.split(":")
        queues.append((int(num), float(delay) / 1000))
    # A packet's delay is only as exact as this process's wake-ups: on a
    # busy machine it must not wait for a CPU behind compilers and ciphers.
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except (OSError, AttributeError):
        pass
    line = DelayLine(queues)
    line.bind()
    print("ready", flush=True)
    line.run()


if __name__ == "__main__":
    sys.exit(main())
