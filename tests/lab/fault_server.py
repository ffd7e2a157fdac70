#!/usr/bin/python3
"""SSH server process of the fault device (see fault_device.py).

Run by FaultDevice inside the device's network namespace:

    /usr/bin/python3 fault_server.py --config CONFIG.json --events EVENTS.jsonl

It listens on port 22, plays the device's side of an update (SCP sink and
the three update commands) and appends one JSON object per protocol event
to the events file, flushed at once. The faults to inject come from the
config file; their meaning is documented in fault_device.py.
"""
import argparse
import asyncio
import base64
import json
import os
import shlex
import sys
import time
import urllib.parse

import subprocess

import asyncssh
from asyncssh.packet import String, UInt32
from asyncssh.channel import SSHChannel
from asyncssh.connection import SSHConnection
from asyncssh.constants import (MSG_CHANNEL_CLOSE, MSG_CHANNEL_EXTENDED_DATA,
                                MSG_CHANNEL_WINDOW_ADJUST,
                                MSG_DISCONNECT, MSG_IGNORE,
                                OPEN_ADMINISTRATIVELY_PROHIBITED,
                                OPEN_CONNECT_FAILED)

EXTENDED_DATA_STDERR = 1
OUTPUT_CHUNK = 64 * 1024
IGNORE_BATCH = 64
IGNORE_PAYLOAD = 30000
SEND_BUFFER_LIMIT = 1024 * 1024


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def emit(self, conn, event, **fields):
        record = {"conn": conn, "event": event, "t": round(time.time(), 6)}
        record.update(fields)
        self._file.write(json.dumps(record) + "\n")
        self._file.flush()


class Device:
    """State shared by all connections of one server process."""

    def __init__(self, config, recorder):
        self.config = config
        self.faults = config["faults"]
        self.rec = recorder
        self.password = config["password"]
        self.commands = config["commands"]          # name -> exact text
        # The unpack command's text around its guard's hold, which the run's
        # time-outs set.
        self.unpack_around_hold = config["unpack_around_hold"]
        self.files_dir = config["files_dir"]
        self._conn_count = 0

    def next_conn(self):
        self._conn_count += 1
        return self._conn_count

    def command_name(self, command):
        for name, text in self.commands.items():
            if command == text:
                return name
        before, after = self.unpack_around_hold
        hold = command[len(before):len(command) - len(after)]
        if command.startswith(before) and command.endswith(after) and hold.isdigit():
            return "unpack"
        if scp_target(command) is not None:
            return "scp"
        return None

    def fault_for(self, switch, name, command):
        """Per-command fault value: keyed by short name or by exact text."""
        table = self.faults.get(switch) or {}
        if name in table:
            return table[name]
        return table.get(command)

    def output(self, switch, name, command):
        value = self.fault_for(switch, name, command)
        if value is None:
            value = (self.config.get("default_" + switch) or {}).get(name)
        return base64.b64decode(value) if value else b""

    def store(self, path, data):
        os.makedirs(self.files_dir, exist_ok=True)
        name = urllib.parse.quote(path, safe="")
        tmp = os.path.join(self.files_dir, "." + name + ".part")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(self.files_dir, name))


def scp_target(command):
    """Target path of an "scp -t" sink command, or None."""
    try:
        words = shlex.split(command)
    except ValueError:
        return None
    if len(words) < 3 or words[0] != "scp":
        return None
    opts = [w for w in words[1:-1]]
    if not all(w.startswith("-") for w in opts):
        return None
    if not any("t" in w[1:] for w in opts):
        return None
    return words[-1]


def matches(value, name, command):
    """Whether a switch given as one name/text or a list of them hits."""
    if value is None or value is False:
        return False
    if isinstance(value, list):
        return name in value or command in value
    return value == name or value == command


# --- hooks into asyncssh for events it does not report to the application

_orig_disconnect = SSHConnection._packet_handlers[MSG_DISCONNECT]
_orig_channel_close = SSHChannel._packet_handlers[MSG_CHANNEL_CLOSE]


def _on_disconnect(conn, pkttype, pktid, packet):
    owner = getattr(conn, "_owner", None)
    if isinstance(owner, DeviceConnection):
        # peek without consuming: the original handler parses the packet
        saved = packet._idx
        try:
            code = packet.get_uint32()
            reason = packet.get_string().decode("utf-8", "replace")
        except Exception:       # malformed: let the original handler judge
            code, reason = None, None
        packet._idx = saved
        owner.disconnect_message(code, reason)
    _orig_disconnect(conn, pkttype, pktid, packet)


def _on_channel_close(chan, pkttype, pktid, packet):
    session = getattr(chan, "_session", None)
    if isinstance(session, DeviceSession):
        session.close_received()
    _orig_channel_close(chan, pkttype, pktid, packet)


SSHConnection._packet_handlers[MSG_DISCONNECT] = _on_disconnect
SSHChannel._packet_handlers[MSG_CHANNEL_CLOSE] = _on_channel_close


class DeviceConnection(asyncssh.SSHServer):
    def __init__(self, device):
        self.dev = device
        self.no = device.next_conn()
        self.conn = None
        self.channel_count = 0
        self.open_channels = 0
        self.password_attempts = 0
        self.dropped = None
        self.disconnect_seen = False
        self.frozen = False

    def emit(self, event, **fields):
        self.dev.rec.emit(self.no, event, **fields)

    # connection
    def connection_made(self, conn):
        self.conn = conn
        peer = conn.get_extra_info("peername") or ("", 0)
        self.emit("connect", peer=f"{peer[0]}:{peer[1]}")
        comment = self.dev.faults.get("identification_comment")
        if comment:
            # asyncssh takes only printable ASCII for its version; the
            # identification line is sent after this, from this attribute.
            conn._version += b" " + base64.b64decode(comment)
        freeze = self.dev.faults.get("freeze_after_kexinit")
        if freeze is True or (type(freeze) is int and freeze == self.no):
            self._freeze_after_sends(2, "after its version line and key exchange init")

    def _freeze_after_sends(self, count, reason):
        """Lets `count` more sends through (asyncssh sends the version line
        and each packet separately), then freezes."""
        send, sent = self.conn._send, [0]

        def counted(data):
            sent[0] += 1
            if sent[0] <= count:
                send(data)
            else:
                self.freeze(reason)
        self.conn._send = counted

    def connection_lost(self, exc):
        if self.dropped:
            how = "server_drop"
        elif self.disconnect_seen:
            how = "disconnect_message"
        elif isinstance(exc, ConnectionResetError):
            how = "tcp_reset"
        elif isinstance(exc, asyncssh.ConnectionLost) and \
                str(exc) == "Connection lost":
            how = "tcp_close"
        elif isinstance(exc, BrokenPipeError):
            how = "tcp_reset"
        elif exc is None:
            how = "closed"
        else:
            how = "error"
        fields = {"how": how,
                  "client_version": self._client_version(),
                  "password_attempts": self.password_attempts}
        if exc is not None and how in ("error", "tcp_reset"):
            fields["error"] = f"{type(exc).__name__}: {exc}"
        if self.dropped:
            fields["drop_reason"] = self.dropped
        self.emit("connection_lost", **fields)

    def _client_version(self):
        try:
            v = self.conn.get_extra_info("client_version")
        except Exception:
            v = None
        return v.decode("ascii", "replace") if isinstance(v, bytes) else v

    def disconnect_message(self, code, reason):
        self.disconnect_seen = True
        self.emit("disconnect_message", code=code, reason=reason)

    def drop(self, reason):
        """Cut the TCP connection as a crashing or rebooting device would:
        no SSH disconnect message, nothing more is sent."""
        if self.dropped or self.conn is None:
            return
        self.dropped = reason
        self.emit("server_drop", reason=reason)
        self.conn.abort()

    def freeze(self, reason):
        """Keep TCP open but never send another byte."""
        if self.frozen:
            return
        self.frozen = True
        self.emit("freeze", reason=reason)
        self.conn._send = lambda data: None

    # authentication
    def begin_auth(self, username):
        self.emit("auth_begin", username=username)
        banner = self.dev.faults.get("auth_banner")
        if banner:
            self.conn.send_auth_banner(banner)
            self.emit("auth_banner_sent", chars=len(banner))
        return True

    def password_auth_supported(self):
        return True

    def public_key_auth_supported(self):
        return False

    def kbdint_auth_supported(self):
        return False

    def validate_password(self, username, password):
        self.password_attempts += 1
        ok = username == "root" and password == self.dev.password
        if self.dev.faults.get("password_change"):
            self.emit("auth", username=username, password_given=bool(password),
                      password_ok=ok, password_change_requested=True)
            raise asyncssh.PasswordChangeRequired("Password expired")
        self.emit("auth", username=username, password_given=bool(password),
                  password_ok=ok)
        delay = self.dev.faults.get("slow_login")
        if delay and self.no == 1:
            return self._answer_later(ok, delay)
        return ok

    async def _answer_later(self, ok, delay):
        """Answers after `delay` seconds, with an SSH_MSG_IGNORE every
        5 seconds meanwhile, as a device busy with a slow login may send."""
        answer_at = time.monotonic() + delay
        while (left := answer_at - time.monotonic()) > 0:
            await asyncio.sleep(min(5.0, left))
            if time.monotonic() < answer_at:
                self.conn.send_packet(MSG_IGNORE, String(b"still checking"))
        self.emit("auth_answered", ok=ok)
        return ok

    def change_password(self, username, old_password, new_password):
        self.emit("password_change_attempt", username=username)
        return False

    # channels
    def session_requested(self):
        self.channel_count += 1
        n = self.channel_count
        limit = self.dev.faults.get("refuse_channel_after")
        if limit is not None and n > limit:
            self.emit("channel_open", channel=n, refused="administratively prohibited")
            raise asyncssh.ChannelOpenError(OPEN_ADMINISTRATIVELY_PROHIBITED,
                                            "open refused")
        limit = self.dev.faults.get("max_sessions")
        if limit is not None and self.open_channels >= limit:
            self.emit("channel_open", channel=n, refused="connect failed")
            raise asyncssh.ChannelOpenError(OPEN_CONNECT_FAILED, "open failed")
        self.open_channels += 1
        self.emit("channel_open", channel=n, refused=None)
        window = self.dev.faults.get("window")
        if window is not None:
            return (self.conn.create_server_channel(None, "strict", window, min(window, 32768)),
                    DeviceSession(self, n))
        delay = self.dev.faults.get("delay_channel_open")
        if delay and delay[:2] == [self.no, n]:
            return self._open_later(n, delay[2])
        return DeviceSession(self, n)

    async def _open_later(self, n, seconds):
        """The session of channel `n`, confirmed after `seconds` (None: never)."""
        if seconds is None:
            await asyncio.Event().wait()
        await asyncio.sleep(seconds)
        self.emit("channel_open_confirmed", channel=n)
        return DeviceSession(self, n)


class DeviceSession(asyncssh.SSHServerSession):
    def __init__(self, owner, number):
        self.owner = owner
        self.dev = owner.dev
        self.no = number
        self.chan = None
        self.kind = None            # "scp" | "command" | "unknown"
        self.name = None
        self.command = None
        self.idle = False           # frozen/dropped: do nothing more
        self.eof_sent = False
        self.finished = False
        # scp sink state
        self.buf = bytearray()
        self.state = "header"
        self.remaining = 0
        self.upload = bytearray()
        self.upload_bytes = 0
        self.current = None
        self.errors = 0
        self.answering = False      # an answer is still being written
        self.eof_pending = False    # the client's end-of-file, read after that answer
        self.target = None
        self.idle_timer = None      # ends the channel if no request comes in time
        self.counted = True         # counts towards max_sessions

    def emit(self, event, **fields):
        self.owner.emit(event, channel=self.no, **fields)

    def connection_made(self, chan):
        self.chan = chan
        for switch, how in (("idle_channel_timeout", "close"), ("idle_channel_eof", "eof")):
            after = self.dev.faults.get(switch)
            if after is not None:
                self.idle_timer = asyncio.get_running_loop().call_later(after, self._end_idle, how)

    def _end_idle(self, how):
        """Ends a channel that got no request in time, as OpenSSH's
        ChannelTimeout does (end-of-file and close), or with its end-of-file
        only."""
        if self.kind is not None or self.chan.is_closing():
            return
        self.emit("idle_channel_ended", how=how)
        self.chan.write_eof()
        self.eof_sent = True
        if how == "close":
            self.chan.close()

    def request_received(self):
        if self.idle_timer is not None:
            self.idle_timer.cancel()

    def connection_lost(self, exc):
        self.release_slot()
        self.emit("channel_closed", error=str(exc) if exc else None)

    def close_received(self):
        self.emit("close_received")
        # The client's close ends the channel's count at once, as OpenSSH's
        # session limit does (asyncssh answers it and cleans up a moment later).
        self.release_slot()

    def release_slot(self):
        if self.counted:
            self.counted = False
            self.owner.open_channels -= 1

    # requests
    def pty_requested(self, term_type, term_size, term_modes):
        self.request_received()
        self.emit("pty_request", term=term_type)
        return True

    def shell_requested(self):
        self.request_received()
        self.emit("shell_request")
        return False

    def subsystem_requested(self, subsystem):
        self.request_received()
        self.emit("subsystem_request", subsystem=subsystem)
        return False

    def exec_requested(self, command):
        self.request_received()
        dev, owner = self.dev, self.owner
        name = dev.command_name(command)
        self.command, self.name = command, name
        self.emit("exec", command=command, name=name)
        drop = dev.faults.get("drop_on_exec")
        if drop and matches(drop[0], name, command):
            if drop[1] == "before_reply":
                self.idle = True
                owner.drop(f"exec {name or command!r} before reply")
                return False
            asyncio.get_running_loop().call_soon(
                owner.drop, f"exec {name or command!r} after reply")
            self.idle = True
        if matches(dev.faults.get("refuse_exec"), name, command):
            self.emit("exec_refused")
            return False
        if matches(dev.faults.get("flood_unanswered_exec"), name, command):
            # no answer at all: the request stays pending
            self.idle = True
            self.owner.conn.create_task(self._flood_ignore(b"f" * IGNORE_PAYLOAD))
            return None
        if matches(dev.faults.get("freeze_on_exec"), name, command):
            self.idle = True
            asyncio.get_running_loop().call_soon(owner.freeze, f"exec {name or command!r}")
        if name == "scp":
            self.kind = "scp"
            self.target = scp_target(command)
        elif name is not None:
            self.kind = "command"
        else:
            self.kind = "unknown"
        return True

    def session_started(self):
        if self.idle:
            return
        if self.kind == "scp":
            if self.sink_silent_at("start"):
                return
            if self.target in (self.dev.faults.get("header_refused_late") or {}):
                return                          # ready only with the refusal
            self.chan.write(b"\0")
        else:
            self.owner.conn.create_task(self.run_command())

    # plain commands
    async def _send(self, data, datatype):
        chan = self.chan
        for i in range(0, len(data), OUTPUT_CHUNK):
            if chan.is_closing():
                return
            chan.write(data[i:i + OUTPUT_CHUNK], datatype)
            while chan.get_write_buffer_size() > OUTPUT_CHUNK and not chan.is_closing():
                await asyncio.sleep(0.005)
        while chan.get_write_buffer_size() > 0 and not chan.is_closing():
            await asyncio.sleep(0.005)

    def sink_silent_at(self, stage):
        """Whether the device goes silent at `stage` (sink_silent switch)."""
        if self.dev.faults.get("sink_silent") != stage:
            return False
        self.idle = True
        self.emit("sink_silent", stage=stage)
        self.owner.freeze(f"sink silent at {stage}")
        return True

    async def _flood_ignore(self, payload=b"flood"):
        """SSH_MSG_IGNORE packets back to back until the connection ends."""
        conn = self.owner.conn
        self.emit("ignore_flood")
        while not self.chan.is_closing():
            for _ in range(IGNORE_BATCH):
                conn.send_packet(MSG_IGNORE, String(payload))
            transport = getattr(conn, "_transport", None)
            while transport is not None and not self.chan.is_closing() and \
                    transport.get_write_buffer_size() > SEND_BUFFER_LIMIT:
                await asyncio.sleep(0.005)
            await asyncio.sleep(0)

    def _send_extended(self, datatype, data):
        """Extended data of any type (asyncssh writes standard error only),
        within the client's window and packet size."""
        chan = self.chan
        piece = min(chan._send_pktsize, 16 * 1024)
        for i in range(0, len(data), piece):
            chunk = data[i:i + piece]
            assert len(chunk) <= chan._send_window, "extended data beyond the client's window"
            chan.send_packet(MSG_CHANNEL_EXTENDED_DATA, UInt32(datatype), String(chunk))
            chan._send_window -= len(chunk)

    async def _endless_output(self):
        self.emit("endless_output")
        chunk = b"o" * OUTPUT_CHUNK
        while not self.chan.is_closing():
            await self._send(chunk, None)

    async def run_command(self):
        dev, name, command = self.dev, self.name, self.command
        seconds = dev.fault_for("run_seconds", name, command)
        if seconds:
            await asyncio.sleep(seconds)
            if self.chan.is_closing():
                return
        if matches(dev.faults.get("ignore_flood"), name, command):
            await self._flood_ignore()
            return
        if matches(dev.faults.get("endless_output"), name, command):
            await self._endless_output()
            return
        extended = dev.fault_for("extended_data", name, command)
        if extended:
            datatype, data = extended[0], base64.b64decode(extended[1])
            self._send_extended(datatype, data)
            self.emit("extended_data_sent", datatype=datatype, bytes=len(data))
        if self.kind == "unknown":
            out = b""
            word = command.split()[0] if command.split() else command
            err = f"sh: 1: {word}: not found\n".encode()
            status = 127
        else:
            out = dev.output("stdout", name, command)
            err = dev.output("stderr", name, command)
            status = dev.fault_for("exit_status", name, command) or 0
        await self._send(out, None)
        await self._send(err, EXTENDED_DATA_STDERR)
        if self.idle or self.chan.is_closing():
            return
        if matches(dev.faults.get("eof_then_freeze"), name, command):
            self.chan.write_eof()
            self.eof_sent = True
            self.emit("eof_sent")
            self.owner.freeze(f"after the end-of-file of {name or command!r}")
            return
        self.finish(status, no_status=matches(dev.faults.get("no_exit_status"),
                                              name, command),
                    signal=dev.fault_for("exit_signal", name, command))

    def finish(self, status, no_status=False, signal=None):
        if self.finished:
            return
        self.finished = True
        chan = self.chan
        if not self.eof_sent:
            chan.write_eof()
            self.eof_sent = True
            self.emit("eof_sent")
        if no_status:
            self.emit("no_exit_status")
            chan.close()
        elif signal:
            chan.exit_with_signal(signal)
            self.emit("exit_signal_sent", signal=signal)
        else:
            chan.exit(status)
            self.emit("exit_status_sent", status=status)
        self.emit("close_sent")

    # input
    def data_received(self, data, datatype):
        if self.idle or self.owner.dropped:
            return
        if self.kind == "scp":
            self.sink(data)
        else:
            self.emit("stdin_data", bytes=len(data))

    def eof_received(self):
        self.emit("eof_received")
        if self.idle or self.owner.dropped:
            return True
        if self.answering:
            # A sink reads its input in order: it sees the end of it only
            # once it has written its answer to what came before.
            self.eof_pending = True
            return True
        if self.kind == "scp" and not self.finished:
            if self.state != "header" or self.buf:
                self.emit("scp_incomplete", state=self.state,
                          missing=self.remaining if self.state == "data" else None)
                self.errors += 1
            self.finish(1 if self.errors else 0,
                        no_status=matches(self.dev.faults.get("no_exit_status"),
                                          "scp", self.command))
        return True

    # scp sink
    def sink(self, data):
        self.buf += data
        while self.buf and not self.owner.dropped and not self.idle:
            if self.state == "header":
                nl = self.buf.find(b"\n")
                if nl < 0:
                    return
                line = bytes(self.buf[:nl])
                del self.buf[:nl + 1]
                self.header(line)
            elif self.state == "data":
                chunk = bytes(self.buf[:self.remaining])
                del self.buf[:len(chunk)]
                self.remaining -= len(chunk)
                self.upload += chunk
                self.upload_bytes += len(chunk)
                limit = self.dev.faults.get("drop_after_upload_bytes")
                if isinstance(limit, dict):
                    limit = limit.get(self.current)
                if limit is not None and self.upload_bytes >= limit:
                    self.emit("scp_data_partial", bytes=self.upload_bytes)
                    self.owner.drop(f"upload reached {self.upload_bytes} bytes")
                    return
                limit = self.dev.faults.get("drop_packets_after_upload_bytes")
                if limit is not None and self.upload_bytes >= limit:
                    self.drop_packets()
                    return
                if self.remaining == 0:
                    self.emit("scp_data_done", bytes=len(self.upload))
                    self.state = "source_status"
            elif self.state == "refusing":
                # The refusal comes once the client waits for window: when it
                # has sent nothing more for a moment (it used the whole
                # window, or holds back some of it of its own accord).
                del self.buf[:]
                if self.refusal_timer is not None:
                    self.refusal_timer.cancel()
                self.refusal_timer = asyncio.get_running_loop().call_later(0.3, self._refuse_header)
            elif self.state == "source_status":
                byte = self.buf[0]
                del self.buf[:1]
                self.emit("scp_final_status_request", value=byte)
                self.file_done()
                self.state = "header"

    def header(self, line):
        text = line.decode("utf-8", "replace")
        kind = text[:1]
        if kind == "C":
            parts = text[1:].split(" ", 2)
            try:
                mode, size, fname = parts[0], int(parts[1]), parts[2]
            except (IndexError, ValueError):
                self.emit("scp_bad_header", line=text)
                self.reply_error(2, "scp: protocol error: bad mode")
                return
            self.emit("scp_header", mode=mode, size=size, name=fname)
            path = self.target
            if path.endswith("/"):
                path = path + fname
            self.current = path
            self.remaining = size
            self.upload = bytearray()
            self.upload_bytes = 0
            self.state = "data"
            refusal = (self.dev.faults.get("header_refused_late") or {}).get(path)
            if refusal:
                self.chan._init_recv_window = 0     # no window adjusts of asyncssh's own from now on
                self.refusal, self.state = refusal, "refusing"
                self.refusal_timer = None
                self.emit("header_refusal_held", window=self.chan._recv_window)
                return
            if self.sink_silent_at("header"):
                return
            interval = self.dev.faults.get("trickle_window")
            if interval and size > 0:
                self.owner.conn.create_task(self._trickle_window(interval))
            self.chan.write(b"\0")
            if size == 0:
                self.emit("scp_data_done", bytes=0)
                self.state = "source_status"
        elif kind == "T":
            self.emit("scp_times", line=text)
            self.chan.write(b"\0")
        elif kind in ("\x01", "\x02"):
            self.emit("scp_source_error", line=text[1:])
        else:
            self.emit("scp_bad_header", line=text)
            self.reply_error(2, f"scp: protocol error: unexpected <{text[:20]}>")

    async def _trickle_window(self, interval):
        """Once the window the client got at the start is used up, opens it
        one byte per `interval` seconds."""
        chan = self.chan
        chan._init_recv_window = 0          # no more window adjusts of asyncssh's own
        self.emit("window_trickle", interval=interval)
        while not chan.is_closing() and self.state == "data":
            await asyncio.sleep(interval)
            chan.send_packet(MSG_CHANNEL_WINDOW_ADJUST, UInt32(1))
            chan._recv_window += 1

    def _refuse_header(self):
        self.state, self.idle = "refused", True
        self.chan.write(b"\0")
        self.reply_error(*self.refusal)
        self.emit("header_refused", status=self.refusal[0])

    async def _trickle_answer(self, answer, interval):
        self.emit("answer_trickle", interval=interval)
        self.answering = True
        for i in range(len(answer)):
            if self.chan.is_closing():
                return
            self.chan.write(answer[i:i + 1])
            await asyncio.sleep(interval)
        self.answering = False
        if self.eof_pending:
            self.eof_received()

    def drop_packets(self):
        """Every packet to and from port 22 in the device's namespace is
        dropped from now on: the device vanishes without a FIN or reset."""
        for chain, port in (("INPUT", "--dport"), ("OUTPUT", "--sport")):
            subprocess.run(["iptables", "-I", chain, "-p", "tcp", port, "22", "-j", "DROP"],
                           check=True, capture_output=True)
        self.emit("packets_dropped", bytes=self.upload_bytes)
        self.idle = True

    def file_done(self):
        if self.sink_silent_at("end"):
            return
        interval = self.dev.faults.get("trickle_sink_answer")
        if interval:
            self.errors += 1
            self.owner.conn.create_task(
                self._trickle_answer(b"\x01scp: " + self.current.encode() + b": slow answer\n", interval))
            return
        status = (self.dev.faults.get("sink_status") or {}).get(self.current)
        if status and status[0] != 0:
            code, message = status[0], status[1]
            self.reply_error(code, message)
            self.emit("scp_status_sent", status=code, message=message)
        else:
            self.dev.store(self.current, bytes(self.upload))
            self.chan.write(b"\0")
            self.emit("scp_status_sent", status=0, message=None)
            self.emit("scp_stored", path=self.current, bytes=len(self.upload))

    def reply_error(self, code, message):
        self.errors += 1
        self.chan.write(bytes([code]) + message.encode() + b"\n")


# --- modes that never speak SSH

class SilentProtocol(asyncio.Protocol):
    """Accepts TCP and never sends anything (a hung device)."""

    garbage = None

    def __init__(self, device):
        self.dev = device
        self.no = device.next_conn()
        self.received = 0
        self.first_line = b""

    def connection_made(self, transport):
        peer = transport.get_extra_info("peername") or ("", 0)
        self.dev.rec.emit(self.no, "connect", peer=f"{peer[0]}:{peer[1]}")
        self.transport = transport
        if self.garbage is not None:
            transport.write(self.garbage)
            self.dev.rec.emit(self.no, "garbage_sent", bytes=len(self.garbage))
            transport.close()

    def data_received(self, data):
        if not self.received:
            self.first_line = data.split(b"\n")[0][:255]
        self.received += len(data)

    def eof_received(self):
        return False

    def connection_lost(self, exc):
        how = "tcp_reset" if isinstance(exc, ConnectionResetError) else "tcp_close"
        if self.garbage is not None:
            how = "server_close"
        self.dev.rec.emit(self.no, "connection_lost", how=how,
                          client_version=self.first_line.decode("ascii", "replace").rstrip("\r") or None,
                          bytes_received=self.received)


async def serve(device, args):
    faults = device.faults
    host, port = device.config["address"], device.config["port"]
    loop = asyncio.get_running_loop()
    if faults.get("no_banner") or faults.get("garbage_banner"):
        garbage = None
        if faults.get("garbage_banner"):
            g = faults["garbage_banner"]
            garbage = base64.b64decode(g) if isinstance(g, str) else \
                b"Welcome to the device\r\n\x00\xff\xfe garbage \x01\r\nHTTP/1.0 400 Bad Request\r\n\r\n"
        proto = type("P", (SilentProtocol,), {"garbage": garbage})
        server = await loop.create_server(lambda: proto(device), host, port,
                                          reuse_address=True)
    else:
        server = await asyncssh.listen(
            host, port,
            server_factory=lambda: DeviceConnection(device),
            server_host_keys=[device.config["host_key"]],
            password_auth=True, kbdint_auth=False, public_key_auth=False,
            encoding=None, line_editor=False,
            login_timeout=120, keepalive_interval=0,
            **({"encryption_algs": faults["ciphers"]} if faults.get("ciphers") else {}),
            server_version=device.faults.get("server_version") or "OpenSSH_8.4p1",
        )
    print("ready", flush=True)
    await asyncio.Event().wait()
    server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--events", required=True)
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    device = Device(config, Recorder(args.events))
    try:
        asyncio.run(serve(device, args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
