"""The fault device: an SSH stand-in for the KR250 that misbehaves on demand.

A real OpenSSH server cannot be told to drop the line in the middle of an
upload or to hang after "reboot"; this one can. It runs as its own process
(fault_server.py, asyncssh) inside a private network namespace, listens on
DEVICE_ADDRESS port 22, accepts password login as "root", plays an SCP sink
("scp -t <path>") and knows the three update commands by their exact text (the
unpack command whatever hold the run's time-outs give its guard).
Every protocol event of every connection is recorded.

    with FaultDevice(tmp_path, drop_on_exec=("reboot", "after_reply")) as dev:
        subprocess.run(dev.exec_prefix() + [program, ...])
        events = dev.events()
        files = dev.files()

libssh2 (1.10) sends the sink command with the target in single quotes:
    scp -t '/tmp/WebserverKR250.tar.gz.gpg'
the device accepts it quoted or not and records the exact text it got.

Default behaviour (no switch set)
- password login for user "root" with `password`; publickey and
  keyboard-interactive are not offered.
- SCP sink: acks the exec with "\\0", parses "C<mode> <size> <name>\\n" (a
  "T..." time line is acked too), reads <size> bytes, then reads the client's
  closing status byte and answers "\\0" (stored) or "\\1"/"\\2"+message+"\\n".
  The file is stored when the answer is "\\0". On the client's EOF it sends
  EOF, exit-status (0, or 1 after any error) and close.
- unpack / install / reboot commands (the program's exact texts, from
  device_contract): no output, EOF, exit-status 0, close.
- any other command: "sh: 1: <word>: not found" on stderr, exit-status 127.

Fault switches (keyword arguments of FaultDevice, all off by default).
A <cmd> is one of "unpack", "install", "reboot", "scp" (any scp sink
command) or an exact command text; where noted a list of them is accepted.
- refuse_exec=<cmd>|[<cmd>...]: answer that exec request with failure.
- refuse_channel_after=N: session channel opens beyond the N-th on one
  connection are refused with "administratively prohibited".
- max_sessions=N: like OpenSSH MaxSessions, a session open while N channels
  are open on the connection is refused with "connect failed".
- drop_after_upload_bytes=N | {remote_path: N}: when an SCP upload (any, or
  the one to that path) has received at least N data bytes the TCP
  connection is cut (socket closed, no SSH disconnect message). The check is
  per arriving data packet, so a few more than N bytes may have arrived;
  the client may see a reset because unread data was discarded.
- drop_on_exec=(<cmd>, "before_reply"|"after_reply"): cut the TCP
  connection just before or just after answering that exec request (a
  device that reboots at once).
- freeze_on_exec=<cmd>|[<cmd>...]: answer success to that exec, then never
  send another byte; TCP stays open and incoming packets are still recorded.
- no_exit_status=<cmd>|[<cmd>...]: after the output send EOF and close on that
  channel but no exit-status.
- exit_status={<cmd>: int}, exit_signal={<cmd>: "KILL"}, stdout={<cmd>:
  bytes}, stderr={<cmd>: bytes}: scripted results per command (bytes may be
  several MiB, sent within the client's window); a scripted stdout of the
  unpack command replaces its good package's lines.
- sink_status={remote_path: (code, message)}: the sink's answer to the
  closing "\\0" of that file, e.g. (1, "scp: /tmp/x: No space left on
  device"); the file is then not stored and the sink exits with 1.
- header_refused_late={remote_path: (code, message)}: the sink says it is
  ready and refuses that file's header only once the client has sent no
  data for 0.3 s, and opens no more window (a sink slow to start: its
  answers come while the client waits for window, whether it used the
  whole window or holds back some of it).
- no_banner=True: a plain TCP server that accepts and never sends anything.
- garbage_banner=True|bytes: a plain TCP server that sends junk lines
  (or the given bytes) instead of an SSH version line and closes.
- identification_comment=bytes: the device's identification line carries
  these bytes as its comment ("SSH-2.0-OpenSSH_8.4p1 <bytes>"); any 7-bit
  bytes but CR and LF, control characters included, which asyncssh itself
  would not send.
- auth_banner=str: the device answers the first log-in request of each
  connection with this SSH_MSG_USERAUTH_BANNER text first.
- slow_login=SECONDS: the first connection's password request is answered
  (accepted or refused as usual) only after SECONDS, with an SSH_MSG_IGNORE
  every 5 seconds meanwhile.
- password_change=True: every password request is answered with a
  password-change request (SSH_MSG_USERAUTH_PASSWD_CHANGEREQ).
- freeze_after_kexinit=True|N: the device sends its version line and its
  key exchange init, then never another byte (the client's key exchange
  starts and never ends); on every connection, or on the N-th only.
- eof_then_freeze=<cmd>|[<cmd>...]: after the output send EOF, then never
  send another byte (no exit status, no close; TCP stays open).
- sink_silent="start"|"header"|"end": the SCP sink never answers the start
  of the upload, the file header, or the closing byte, and the device sends
  nothing more at all (TCP stays open; it does not answer a channel close).
- trickle_sink_answer=SECONDS: the sink answers the closing byte with
  "\\1scp: <path>: slow answer\\n", one byte every SECONDS.
- trickle_window=SECONDS: once an SCP upload has used the window it had at
  its start (2 MiB), the sink opens it one byte every SECONDS.
- ignore_flood=<cmd>|[<cmd>...]: that command never ends; the device sends
  SSH_MSG_IGNORE packets back to back instead.
- flood_unanswered_exec=<cmd>|[<cmd>...]: that exec request is never
  answered; the device sends SSH_MSG_IGNORE packets of 30000 bytes back to
  back instead (what the client sends on the channel is not read, and its
  window is not opened again).
- ciphers=[name, ...]: the only ciphers the device offers (asyncssh's
  names, e.g. "aes128-gcm@openssh.com").
- window=N: the receive window each session channel has at its opening (2
  MiB unless set); it is opened again only as a command reads its input.
- delay_channel_open=[conn, channel, SECONDS]: that session channel's
  opening (the channel-th on the conn-th connection) is confirmed only after
  SECONDS; None: never answered.
- idle_channel_timeout=SECONDS: a session channel that got no request within
  SECONDS of its opening is ended by the device (end-of-file and close), as
  OpenSSH's `ChannelTimeout session=SECONDS` does.
- idle_channel_eof=SECONDS: the same, but the device sends only its
  end-of-file (and closes the channel when the client does).
- run_seconds={<cmd>: SECONDS}: that command runs so long before its output.
- endless_output=<cmd>|[<cmd>...]: that command writes standard output
  without end, as fast as the client's window allows.
- extended_data={<cmd>: (type, bytes)}: before the output, that command
  sends the bytes as extended data of that type (2 and up: no standard
  error; asyncssh offers no other).
- drop_packets_after_upload_bytes=N: when an SCP upload has received at least
  N data bytes, every packet to and from port 22 in the namespace is dropped
  (iptables): the device vanishes with data in flight.

Events are in the order the device handled them; events of two connections
can interleave (the TCP close of connection 1 may be seen after connection 2
has connected), so filter by "conn". wait_event() waits for one to appear.

Events (dicts; every one has "conn" (1-based connection number), "event" and
"t" (wall clock seconds); channel events have "channel", the 1-based number
of the session channel open on its connection, refused opens included):
- connect {peer}
- auth_begin {username}: first userauth request of the user (any method)
- auth_banner_sent {chars}
- auth {username, password_given, password_ok[, password_change_requested]}:
  one per password request; the password itself is never recorded
- password_change_attempt {username}
- channel_open {channel, refused: None | "administratively prohibited" |
  "connect failed"}: the request arrived
- channel_open_confirmed {channel}: a delayed opening was confirmed
- idle_channel_ended {channel, how: "close" | "eof"}
- exec {channel, command, name: "unpack"|"install"|"reboot"|"scp"|None}
- exec_refused {channel}
- pty_request, shell_request, subsystem_request {channel, ...}
- scp_times {channel, line}, scp_header {channel, mode: "0644", size, name}
- scp_data_partial {channel, bytes}: the upload was cut here
- scp_data_done {channel, bytes}
- scp_final_status_request {channel, value}: the client's closing byte arrived
- scp_status_sent {channel, status, message}, scp_stored {channel, path, bytes}
- scp_bad_header / scp_source_error {channel, line}
- scp_incomplete {channel, state, missing}: EOF came in mid-transfer
- stdin_data {channel, bytes}: input to a command channel
- eof_received, close_received {channel}: the client's EOF / CLOSE
- sink_silent {channel, stage}; answer_trickle / window_trickle {channel,
  interval}; ignore_flood, endless_output {channel};
  extended_data_sent {channel, datatype, bytes}; packets_dropped {channel,
  bytes}
- eof_sent, close_sent {channel}; exit_status_sent {channel, status};
  exit_signal_sent {channel, signal}; no_exit_status {channel}
- channel_closed {channel, error}: both sides closed or the connection went
- server_drop {reason}; freeze {reason}; garbage_sent {bytes}
- disconnect_message {code, reason}: an SSH_MSG_DISCONNECT from the client
- connection_lost {how, client_version, password_attempts | bytes_received,
  [error], [drop_reason]}; how is one of "tcp_close" (client closed TCP
  without a disconnect message), "tcp_reset", "disconnect_message" (closed
  after one), "server_drop", "server_close", "error" (protocol error).
"""
import base64
import hashlib
import json
import os
import signal
import subprocess
import time
import urllib.parse

from tests.lab import netns
from tests.lab.device_contract import (  # noqa: F401
    COMMANDS, INSTALL_COMMAND, KEY_PATH, PACKAGE_PATH, REBOOT_COMMAND, UNPACK_AROUND_HOLD, UNPACK_COMMAND,
    good_unpack_output)

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_server.py")
PYTHON = "/usr/bin/python3"

FAULTS = {
    "refuse_exec", "refuse_channel_after", "max_sessions",
    "drop_after_upload_bytes", "drop_on_exec", "freeze_on_exec",
    "no_exit_status", "exit_status", "exit_signal", "stdout", "stderr",
    "sink_status", "no_banner", "garbage_banner", "password_change",
    "freeze_after_kexinit", "eof_then_freeze", "sink_silent", "trickle_sink_answer", "trickle_window",
    "ignore_flood", "endless_output", "extended_data", "drop_packets_after_upload_bytes",
    "server_version", "header_refused_late", "slow_login", "flood_unanswered_exec",
    "ciphers", "window", "delay_channel_open", "idle_channel_timeout", "idle_channel_eof",
    "run_seconds", "identification_comment", "auth_banner",
}
_BYTES_TABLES = ("stdout", "stderr")
_START_TIMEOUT = 8.0


def _b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.b64encode(data).decode("ascii")


def _fault_config(faults):
    unknown = set(faults) - FAULTS
    if unknown:
        raise TypeError(f"unknown fault switch(es): {sorted(unknown)}")
    config = {}
    for key, value in faults.items():
        if key in _BYTES_TABLES:
            value = {k: _b64(v) for k, v in value.items()}
        elif key == "identification_comment" or key == "garbage_banner" and isinstance(value, (bytes, str)):
            value = _b64(value)
        elif key == "drop_on_exec":
            cmd, when = value
            if when not in ("before_reply", "after_reply"):
                raise ValueError(f"drop_on_exec: {when!r} is not before_reply/after_reply")
            value = [cmd, when]
        elif key == "extended_data":
            value = {cmd: [int(datatype), _b64(data)] for cmd, (datatype, data) in value.items()}
        elif key in ("sink_status", "header_refused_late"):
            value = {path: [int(code), str(msg)] for path, (code, msg) in value.items()}
        elif isinstance(value, tuple):
            value = list(value)
        config[key] = value
    return config


class FaultDevice:
    def __init__(self, workdir, *, password="Kr250Tst", **faults):
        self.workdir = os.path.abspath(str(workdir))
        self.password = password
        self.faults = dict(faults)
        self._fault_config = _fault_config(faults)
        self.address = netns.DEVICE_ADDRESS
        self.port = 22
        self.netns = netns.NetNs()
        self.proc = None
        base = os.path.join(self.workdir, "fault-device-" + self.netns.name)
        self.dir = base
        self.events_path = os.path.join(base, "events.jsonl")
        self.files_dir = os.path.join(base, "files")
        self.stderr_path = os.path.join(base, "server.stderr")
        self.host_key_path = os.path.join(base, "host_key")
        self.host_key_public = None     # "ecdsa-sha2-nistp256 AAAA..."
        self.host_key_sha256 = None     # "SHA256:..." (no padding)

    # lifecycle
    def start(self):
        os.makedirs(self.files_dir, exist_ok=True)
        self._make_host_key()
        config = {
            "address": self.address, "port": self.port,
            "password": self.password, "host_key": self.host_key_path,
            "files_dir": self.files_dir, "commands": COMMANDS, "unpack_around_hold": UNPACK_AROUND_HOLD,
            "default_stdout": {"unpack": _b64(good_unpack_output())},
            "faults": self._fault_config,
        }
        config_path = os.path.join(self.dir, "config.json")
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f, indent=1)
        open(self.events_path, "w").close()
        try:
            self.netns.create()
            self._stderr = open(self.stderr_path, "wb")
            self.proc = subprocess.Popen(
                self.netns.exec_prefix() + [PYTHON, "-W", "ignore", SERVER,
                                            "--config", config_path,
                                            "--events", self.events_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=self._stderr, start_new_session=True)
            self._wait_listening()
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_listening(self):
        deadline = time.monotonic() + _START_TIMEOUT
        ns_inode = os.stat(self.netns.path).st_ino
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(
                    f"fault device server exited with {self.proc.returncode}:\n"
                    + self._server_stderr())
            if self._listening(ns_inode):
                return
            time.sleep(0.05)
        raise RuntimeError(f"fault device not listening on {self.address}:22 after "
                           f"{_START_TIMEOUT}s; server stderr:\n" + self._server_stderr())

    def _listening(self, ns_inode):
        """Port 22 in LISTEN state, seen from inside the namespace (through
        the server process's own /proc view, so no probe connection is made)."""
        pid = self.proc.pid
        try:
            if os.stat(f"/proc/{pid}/ns/net").st_ino != ns_inode:
                return False
            with open(f"/proc/{pid}/net/tcp") as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            return False
        want = "%08X:%04X" % (int.from_bytes(bytes(map(int, self.address.split("."))),
                                             "little"), self.port)
        for line in lines:
            parts = line.split()
            if parts[1] == want and parts[3] == "0A":
                return True
        return False

    def _server_stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None
            self._stderr.close()
        self.netns.delete()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def exec_prefix(self):
        return self.netns.exec_prefix()

    def env(self):
        """Environment variables naming this device for the program under test."""
        return {"KR250_DEVICE_ADDRESS": self.address, "KR250_PASSWORD": self.password,
                "KR250_HOST_KEY_SHA256": self.host_key_sha256}

    # host key
    def _make_host_key(self):
        if os.path.exists(self.host_key_path):
            os.unlink(self.host_key_path)
            os.unlink(self.host_key_path + ".pub")
        subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "",
                        "-C", "kr250-fault-device", "-f", self.host_key_path],
                       check=True, capture_output=True)
        with open(self.host_key_path + ".pub") as f:
            keytype, blob = f.read().split()[:2]
        self.host_key_public = f"{keytype} {blob}"
        digest = hashlib.sha256(base64.b64decode(blob)).digest()
        self.host_key_sha256 = "SHA256:" + base64.b64encode(digest).decode().rstrip("=")

    def known_hosts_line(self):
        """A known_hosts line for OpenSSH clients."""
        return f"{self.address} {self.host_key_public}\n"

    # results
    def events(self):
        out = []
        try:
            with open(self.events_path, encoding="utf-8") as f:
                for line in f:
                    if line.endswith("\n"):
                        out.append(json.loads(line))
        except FileNotFoundError:
            pass
        return out

    def files(self):
        out = {}
        if os.path.isdir(self.files_dir):
            for name in sorted(os.listdir(self.files_dir)):
                if name.startswith("."):
                    continue
                with open(os.path.join(self.files_dir, name), "rb") as f:
                    out[urllib.parse.unquote(name)] = f.read()
        return out

    def server_stderr(self):
        return self._server_stderr()

    def wait_event(self, event, timeout=5.0, **fields):
        """First event named `event` whose fields equal `fields`; waits for it
        (the device may see a TCP close a moment after the client exited)."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events():
                if e["event"] == event and all(e.get(k) == v for k, v in fields.items()):
                    return e
            if time.monotonic() >= deadline:
                raise AssertionError(
                    f"no {event} {fields} event within {timeout}s; events:\n"
                    + "\n".join(json.dumps(e) for e in self.events()))
            time.sleep(0.05)
