"""kr250-update against the fault device: a complete run as the device sees
it on the wire, and the devices an operator may meet that refuse, fail, drop
the line, freeze or do not speak SSH at all."""
import os
import re
import subprocess

import pytest

from tests.e2e.conftest import (LINES, MIB, OTHER_DIGEST, RESPONSE_TIMEOUT, SANITIZER_OPTIONS, lines_up_to,
                                put_package, time_outs, update)

from tests.lab import packages
from tests.lab.device_contract import unpack_command
from tests.lab.fault_device import (FaultDevice, INSTALL_COMMAND, KEY_PATH,
                                    PACKAGE_PATH, REBOOT_COMMAND, good_unpack_output)

pytestmark = pytest.mark.timeout(120)

# device_factory starts fault devices here.
DEVICE = FaultDevice

PACKAGE_SCP = f"scp -t '{PACKAGE_PATH}'"
KEY_SCP = f"scp -t '{KEY_PATH}'"

# (connection, channel, command) of the exec requests the device gets
UPLOAD = [(1, 1, "scp"), (1, 2, "scp")]
EVERY_EXEC = UPLOAD + [(2, 1, "unpack"), (2, 2, "install"), (2, 3, "reboot")]


def upload_then(*names):
    return UPLOAD + [(2, channel, name) for channel, name in enumerate(names, 1)]


def settled_events(device):
    """All events, once the device has seen every connection end; checks
    that the program never said goodbye with an SSH disconnect message."""
    for conn in sorted({e["conn"] for e in device.events()}):
        device.wait_event("connection_lost", conn=conn)
    events = device.events()
    assert not [e for e in events if e["event"] == "disconnect_message"], events
    return events


def pick(events, event, conn=None, **fields):
    return [e for e in events if e["event"] == event and (conn is None or e["conn"] == conn)
            and all(e.get(k) == v for k, v in fields.items())]


def position(events, event, conn, **fields):
    """Index of the one matching event: the device's own handling order,
    exact within one connection."""
    found = [i for i, e in enumerate(events) if e["event"] == event and e["conn"] == conn
             and all(e.get(k) == v for k, v in fields.items())]
    assert len(found) == 1, (event, conn, fields, events)
    return found[0]


def executed(events):
    return [(e["conn"], e["channel"], e["name"]) for e in pick(events, "exec")]


# -- a complete run ------------------------------------------------------------

@pytest.mark.parametrize("server_version,keeps_idle_channels", [
    pytest.param(None, True, id="openssh"),
    # Dropbear 2022.82 to 2024.85 closes idle channels when a command's
    # process exits
    pytest.param("dropbear_2022.83", False, id="dropbear-that-closes-idle-channels"),
    pytest.param("dropbear_2024.86", True, id="dropbear-that-keeps-them"),
])
def test_complete_run_as_the_device_sees_it(binary, device_factory, workdir, shelf, server_version,
                                            keeps_idle_channels):
    device = device_factory(**({"server_version": server_version} if server_version else {}))
    package = put_package(workdir, shelf.get("ok")).read_bytes()
    key = packages.key_file_text()
    run = update(binary, device, workdir, time_outs())
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
    ev = settled_events(device)

    # two connections, one after the other, each ended by a plain TCP close
    assert sorted({e["conn"] for e in ev}) == [1, 2], ev
    [lost1], [connect2] = pick(ev, "connection_lost", 1), pick(ev, "connect", 2)
    # both can be handled in one turn of the device's loop: allow for that
    assert connect2["t"] >= lost1["t"] - 0.05, "the second connection overlapped the first"
    assert position(ev, "connection_lost", 1) < position(ev, "auth_begin", 2), ev
    assert [e["how"] for e in pick(ev, "connection_lost")] == ["tcp_close", "tcp_close"], ev
    assert [(e["conn"], e["password_ok"]) for e in pick(ev, "auth")] == [(1, True), (2, True)]

    assert [(e["conn"], e["channel"], e["command"]) for e in pick(ev, "exec")] == [
        (1, 1, PACKAGE_SCP), (1, 2, KEY_SCP),
        (2, 1, unpack_command(time_outs=(60, RESPONSE_TIMEOUT))), (2, 2, INSTALL_COMMAND), (2, 3, REBOOT_COMMAND)]
    assert not pick(ev, "channel_open", refused="administratively prohibited")
    assert [e["channel"] for e in pick(ev, "channel_open", 2)] == [1, 2, 3]
    for channel in (1, 2, 3):
        assert position(ev, "channel_open", 2, channel=channel) < position(ev, "exec", 2, channel=channel)
    for channel in (2, 3):
        opened = position(ev, "channel_open", 2, channel=channel)
        if keeps_idle_channels:
            # requested right behind the command before it, while that runs
            assert position(ev, "exec", 2, channel=channel - 1) < opened < \
                position(ev, "close_received", 2, channel=channel - 1), f"channel {channel} not opened ahead"
        else:
            # opened once the command before it has ended and its channel is
            # closed: no channel ever sits idle there
            assert position(ev, "close_received", 2, channel=channel - 1) < opened, \
                f"channel {channel} opened early"

    # the upload: SCP headers, both files sent before either is confirmed;
    # the package's closing byte right behind its data, before the key
    # channel opens; then both uploads ended side by side: each channel sees
    # its data, closing byte, end-of-file and close in that order, both
    # closing bytes come before either end-of-file, both ends of file before
    # either close
    assert [(e["channel"], e["mode"], e["size"], e["name"]) for e in pick(ev, "scp_header", 1)] == [
        (1, "0644", len(package), "WebserverKR250.tar.gz.gpg"), (2, "0644", len(key), "pk.txt")]
    assert [(e["channel"], e["value"]) for e in pick(ev, "scp_final_status_request", 1)] == [(1, 0), (2, 0)]
    package_eof = position(ev, "eof_received", 1, channel=1)
    assert position(ev, "scp_data_done", 1, channel=2) < package_eof
    assert position(ev, "scp_final_status_request", 1, channel=1) < package_eof
    assert position(ev, "scp_final_status_request", 1, channel=1) < position(ev, "channel_open", 1, channel=2)
    for channel in (1, 2):
        steps = [position(ev, name, 1, channel=channel) for name in
                 ("scp_data_done", "scp_final_status_request", "eof_received", "close_received")]
        assert steps == sorted(steps), f"channel {channel}: {steps}"
    ends = {name: [position(ev, name, 1, channel=c) for c in (1, 2)]
            for name in ("scp_final_status_request", "eof_received", "close_received")}
    assert max(ends["scp_final_status_request"]) < min(ends["eof_received"]), ends
    assert max(ends["eof_received"]) < min(ends["close_received"]), ends
    assert device.files() == {PACKAGE_PATH: package, KEY_PATH: key}


@pytest.mark.parametrize("switch", ["idle_channel_timeout", "idle_channel_eof"])
def test_idle_channel_the_device_ended_is_replaced_when_its_command_is_due(binary, device_factory, workdir,
                                                                            shelf, switch):
    # The install's channel, requested while the unpack runs, is ended by
    # the device (as OpenSSH's ChannelTimeout does) before the install is due.
    device = device_factory(**{switch: 0.5}, run_seconds={"unpack": 1.5})
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, time_outs())
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
    ev = settled_events(device)
    assert [name for _, _, name in executed(ev)] == ["scp", "scp", "unpack", "install", "reboot"], ev
    ended = [e["channel"] for e in pick(ev, "idle_channel_ended", 2)]
    assert 2 in ended, ev
    # no command went to a channel the device had ended; each was closed
    # from this side as well before its replacement was requested
    assert not set(ended) & {e["channel"] for e in pick(ev, "exec", 2)}, ev
    for channel in ended:
        assert position(ev, "close_received", 2, channel=channel) < \
            position(ev, "channel_open", 2, channel=channel + 1), ev


def test_device_allowing_one_session_gets_the_uploads_one_after_the_other(binary, device_factory, workdir,
                                                                           shelf):
    device = device_factory(max_sessions=1)
    package = put_package(workdir, shelf.get("ok")).read_bytes()
    run = update(binary, device, workdir, time_outs())
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
    ev = settled_events(device)
    # the key file's channel is refused while the package's is open; the
    # package's upload is ended (answer, ends of file, closes) and the
    # channel asked for again
    assert [(e["channel"], e["refused"]) for e in pick(ev, "channel_open", 1)] == [
        (1, None), (2, "connect failed"), (3, None)], ev
    assert position(ev, "scp_status_sent", 1, channel=1) < position(ev, "channel_open", 1, channel=3)
    assert position(ev, "close_received", 1, channel=1) < position(ev, "channel_open", 1, channel=3)
    assert device.files() == {PACKAGE_PATH: package, KEY_PATH: packages.key_file_text()}


def memory_holding(pid, needle):
    """The mappings of the process's readable memory that hold `needle`."""
    found = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else "[anonymous]"
            # a sanitizer's shadow memory: terabytes, never written with text
            if "r" not in fields[1] or name in ("[vvar]", "[vsyscall]") or end - start > 1 << 32:
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except OSError:
                continue
            if needle in data:
                found.append(f"{fields[0]} {name}")
    return found


# A sanitized build's runtime reads /proc/self/environ into a buffer of its
# own before main and keeps it: the program cannot reach that copy.
SANITIZED = "ASAN_OPTIONS" in os.environ


@pytest.mark.parametrize("source", [
    "settings-file",
    pytest.param("environment", marks=pytest.mark.skipif(
        SANITIZED, reason="the sanitizer runtime keeps its own copy of the starting environment")),
])
def test_password_is_wiped_once_the_second_login_is_done(binary, device_factory, workdir, shelf, source):
    # The password comes from one source only; the install freezes, so the
    # program waits while its memory is read. A password from the
    # environment is taken out of it as soon as it is read: the environment
    # the process started with (/proc/PID/environ) no longer holds it.
    device = device_factory(freeze_on_exec="install")
    put_package(workdir, shelf.get("ok"))
    conf = workdir / "kr250-update.conf"
    password_line = f"password = {device.password}\n" if source == "settings-file" else ""
    conf.write_text(f"device_address = {device.address}\n{password_line}"
                    f"host_key_sha256 = {device.host_key_sha256}\n"
                    f"response_timeout_seconds = {RESPONSE_TIMEOUT}\ninstall_timeout_seconds = 5\n")
    os.chmod(conf, 0o600)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
           **({"KR250_PASSWORD": device.password} if source == "environment" else {}),
           **{k: os.environ[k] for k in SANITIZER_OPTIONS if k in os.environ}}
    process = subprocess.Popen(device.exec_prefix() + [str(binary)], cwd=workdir, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        device.wait_event("exec", timeout=20, conn=2, name="install")
        assert os.path.samefile(f"/proc/{process.pid}/exe", binary)
        # the same scan finds a copy where there is one
        assert memory_holding(process.pid, b"Update"), "the scan reads nothing"
        assert memory_holding(process.pid, device.password.encode()) == []
        with open(f"/proc/{process.pid}/environ", "rb") as f:
            environment = f.read()
        assert b"PATH=/usr/sbin" in environment and device.password.encode() not in environment
    finally:
        process.communicate(timeout=30)
    assert process.returncode == 101


# -- runs that end in a reboot -------------------------------------------------

@pytest.mark.parametrize("faults,seen,limit", [
    # the device's window is 2 MiB per channel: it gets all 10 MiB of each
    # command out (and ends it) only if both streams are read as they come
    pytest.param({"stdout": {"unpack": good_unpack_output() + b"u" * 5 * MIB, "install": b"i" * 5 * MIB},
                  "stderr": {"unpack": b"U" * 5 * MIB, "install": b"I" * 5 * MIB}},
                 [("eof_sent", 1), ("exit_status_sent", 1), ("eof_sent", 2), ("exit_status_sent", 2)], 30,
                 id="5-MiB-on-each-stream"),
    pytest.param({"drop_on_exec": ("reboot", "after_reply")}, [("server_drop", None)], 10,
                 id="device-drops-the-line-after-accepting-reboot"),
    pytest.param({"freeze_on_exec": "reboot"}, [("freeze", None)], 30,
                 id="device-freezes-after-accepting-reboot"),
    # a reboot command that a signal ends, or that ends without a status, is
    # the device going down
    pytest.param({"exit_signal": {"reboot": "TERM"}}, [("exit_signal_sent", 3)], 10,
                 id="reboot-ended-by-a-signal"),
    pytest.param({"no_exit_status": "reboot"}, [("no_exit_status", 3)], 10,
                 id="reboot-ends-without-exit-status"),
])
def test_device_going_down_or_odd_command_ends_still_finish(binary, device_factory, workdir, shelf,
                                                            faults, seen, limit):
    device = device_factory(**faults)
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, time_outs())
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
    assert run.elapsed < limit, f"took {run.elapsed:.1f} s"
    ev = settled_events(device)
    assert executed(ev) == EVERY_EXEC
    for event, channel in seen:
        assert pick(ev, event, 2, **({} if channel is None else {"channel": channel})), (event, channel, ev)


@pytest.mark.timeout(240)
def test_login_answered_after_more_than_a_minute_within_a_longer_response_timeout(
        binary, device_factory, workdir, shelf):
    # libssh2 gives up on a packet after 60 s unless told otherwise
    device = device_factory(slow_login=65)
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, time_outs(response=90))
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
    assert 65 <= run.elapsed < 90, run.elapsed
    assert pick(device.events(), "auth_answered", 1, ok=True), device.events()


def test_frozen_device_after_reboot_holds_the_end_for_at_most_the_response_timeout(
        binary, device_factory, workdir, shelf):
    device = device_factory(freeze_on_exec="reboot")
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, time_outs())
    assert (run.rc, run.lines) == (0, LINES), run
    [reboot] = pick(settled_events(device), "exec", 2, name="reboot")
    waited = run.ended_at - reboot["t"]
    assert waited < RESPONSE_TIMEOUT + 2, f"the end came {waited:.1f} s after the reboot request"


# -- runs that fail ------------------------------------------------------------

def case(id, last, record, *, execs=EVERY_EXEC, logins=((1, True), (2, True)),
         stored=(PACKAGE_PATH, KEY_PATH), env=None, pad=0, limit=15, hint=None, **faults):
    """One failing run: the last status line, a regex for the diagnostic
    record ("<presented>" stands for the device's host key digest), the exec
    requests the device got, its password checks (connection, accepted), the
    files it holds afterwards and, where given, the start of the hint line
    ("": no hint line)."""
    return pytest.param(faults, env or {}, pad, last, record, list(execs), list(logins),
                        set(stored), limit, hint, id=id)


SCP_REFUSED = re.escape('SshError { code: -22, msg: "Unable to complete request for channel-process-startup" }')
NOTHING = dict(execs=[], stored=())

FAILURES = [
    case("host-key-mismatch", "Starting Update...",
         re.escape(f'HostKeyMismatch {{ expected: "{OTHER_DIGEST}", presented: "') + "<presented>" +
         re.escape('", key_type: "ecdsa-sha2-nistp256" }'),
         env={"KR250_HOST_KEY_SHA256": OTHER_DIGEST}, logins=(), **NOTHING),
    case("refused-password", "20% done",
         re.escape('SshError { code: -18, msg: "Authentication failed (username/password)" }'),
         env={"KR250_PASSWORD": "Wrong123"}, logins=[(1, False)], **NOTHING),
    # libssh2 1.10 without a change callback gives up on a change request
    case("password-change-request", "20% done", re.escape("SshError { code: -18, "),
         password_change=True, logins=[(1, True)], **NOTHING),
    # channels are opened as their commands come: the reboot's is the third,
    # refused after the install ran
    case("third-channel-refused", "95% done",
         re.escape('SshError { code: -21, msg: "Channel open failure (administratively prohibited)" }'),
         refuse_channel_after=2, execs=upload_then("unpack", "install"),
         hint="hint: the device refused a session channel after the install command: the release "
              "is installed but the device was not rebooted"),
    case("scp-refused", "20% done", SCP_REFUSED, refuse_exec="scp",
         execs=[(1, 1, "scp")], logins=[(1, True)], stored=()),
    # the package's data follows the command at once: a refusal that comes
    # while it is being sent ends the sending, not a stalled window
    case("scp-refused-during-a-large-package", "20% done", SCP_REFUSED, refuse_exec="scp", pad=6 * MIB,
         execs=[(1, 1, "scp")], logins=[(1, True)], stored=(), limit=8),
    case("header-refused-while-the-window-is-used-up", "20% done",
         re.escape('ScpSinkError { path: "/tmp/WebserverKR250.tar.gz.gpg", status: 1, '
                   'message: "scp: /tmp/WebserverKR250.tar.gz.gpg: Read-only file system" }'),
         header_refused_late={PACKAGE_PATH: (1, "scp: /tmp/WebserverKR250.tar.gz.gpg: Read-only file system")},
         pad=6 * MIB, execs=[(1, 1, "scp")], logins=[(1, True)], stored=(), limit=8),
    case("unpack-refused", "80% done", SCP_REFUSED, refuse_exec="unpack", execs=upload_then("unpack")),
    case("install-refused", "95% done", SCP_REFUSED, refuse_exec="install",
         execs=upload_then("unpack", "install")),
    case("reboot-refused", "95% done", SCP_REFUSED, refuse_exec="reboot"),
    case("unpack-fails", "80% done",
         re.escape('CommandFailed { command: "unpack command", outcome: "exit status 2", '
                   'stderr_tail: "gpg: decryption failed: No secret key" }'),
         exit_status={"unpack": 2}, stderr={"unpack": b"gpg: decryption failed: No secret key\n"},
         execs=upload_then("unpack")),
    # the end of a long standard error is what the diagnostic shows
    case("unpack-fails-after-5-MiB-on-each-stream", "80% done",
         re.escape('CommandFailed { command: "unpack command", outcome: "exit status 2", stderr_tail: "') +
         '.*' + re.escape('tar: Error is not recoverable: exiting now" }'),
         exit_status={"unpack": 2}, stdout={"unpack": b"x" * 5 * MIB},
         stderr={"unpack": b"tar: skipping a damaged member\n" * (5 * MIB // 31) +
                 b"tar: Error is not recoverable: exiting now\n"},
         execs=upload_then("unpack"), limit=40),
    case("install-fails", "95% done",
         re.escape('CommandFailed { command: "install command", outcome: "exit status 5", stderr_tail: "" }'),
         exit_status={"install": 5}, execs=upload_then("unpack", "install")),
    case("install-killed", "95% done",
         re.escape('CommandFailed { command: "install command", outcome: "killed by signal KILL"'),
         exit_signal={"install": "KILL"}, execs=upload_then("unpack", "install")),
    # an end of file and close with neither an exit status nor a signal: the
    # device's server closed the channel while the command may still run
    case("unpack-ends-without-exit-status", "80% done",
         re.escape('CommandFailed { command: "unpack command", outcome: "ended without an exit status: '
                   'the device closed the channel while the command ran", stderr_tail: "" }'),
         no_exit_status="unpack", execs=upload_then("unpack"),
         hint="hint: the unpack command is probably still running on the device"),
    case("install-ends-without-exit-status", "95% done",
         re.escape('CommandFailed { command: "install command", outcome: "ended without an exit status: '
                   'the device closed the channel while the command ran", stderr_tail: "" }'),
         no_exit_status="install", execs=upload_then("unpack", "install"),
         hint="hint: the install command is probably still running on the device"),
    # the script's failure is the verdict, whatever it printed
    case("install-fails-printing-latin-1", "95% done",
         re.escape('CommandFailed { command: "install command", outcome: "exit status 3", stderr_tail: "" }'),
         exit_status={"install": 3}, stdout={"install": b"Pr\xfcfung fehlgeschlagen\n"},
         execs=upload_then("unpack", "install")),
    case("install-output-not-utf8", "95% done",
         re.escape('IoError::Fixed { kind: InvalidData, message: "stream did not contain valid UTF-8" }'),
         stdout={"install": b"Webserver KR250 installiert \xff\xfe\n"}, execs=upload_then("unpack", "install")),
    case("install-output-not-utf8-at-its-end", "95% done",
         re.escape('IoError::Fixed { kind: InvalidData, message: "stream did not contain valid UTF-8" }'),
         stdout={"install": b"installing ...\n" * (5 * MIB // 15) + b"done \xc3\n"},
         execs=upload_then("unpack", "install"), limit=40),
    # the device's socket closes with the package's data unread: a reset
    # or, when the close came first, a closed connection
    case("line-cut-while-uploading-the-package", "20% done",
         r'ConnectionLost \{ phase: "transfer", cause: "(reset|closed)", silent_s: \d+, '
         r'package_sent: \d+, package_size: \d+ \}',
         drop_after_upload_bytes={PACKAGE_PATH: 256 * 1024}, pad=2 * MIB,
         execs=[(1, 1, "scp")], logins=[(1, True)], stored=()),
    case("key-file-not-stored", "40% done",
         re.escape('ScpSinkError { path: "/tmp/pk.txt", status: 1, '
                   'message: "scp: /tmp/pk.txt: No space left on device" }'),
         sink_status={KEY_PATH: (1, "scp: /tmp/pk.txt: No space left on device")},
         execs=UPLOAD, logins=[(1, True)], stored=[PACKAGE_PATH]),
    # the reboot command ran and failed with the connection up: the device
    # did not reboot
    case("reboot-command-fails", "95% done",
         re.escape('CommandFailed { command: "reboot command", outcome: "exit status 127", '
                   'stderr_tail: "reboot: not found" }'),
         exit_status={"reboot": 127}, stderr={"reboot": b"reboot: not found\n"},
         hint="hint: the release is installed, but the reboot command failed, so the device did not reboot"),
    # only a refusal of the channel gets the hint about refused channels
    case("install-channel-never-confirmed", "95% done",
         re.escape('IoError::Os { code: 110, kind: TimedOut, message: "Connection timed out" }'),
         delay_channel_open=[2, 2, None], execs=upload_then("unpack"), hint=""),
    case("line-cut-before-reboot-is-accepted", "95% done",
         re.escape('SshError { code: -43, msg: "Failed waiting for channel success" }'),
         drop_on_exec=("reboot", "before_reply")),
    # found by the keep-alives the device no longer answers, long before
    # the install time-out
    case("install-freezes", "95% done",
         re.escape('ConnectionLost { phase: "install command", cause: "stopped answering", silent_s: 3 }'),
         freeze_on_exec="install", env={"KR250_INSTALL_TIMEOUT_SECONDS": "60"},
         execs=upload_then("unpack", "install"), limit=12),
    # a time-out is the same record whichever step waited
    case("silent-device", "Starting Update...",
         re.escape('IoError::Os { code: 110, kind: TimedOut, message: "Connection timed out" }'),
         no_banner=True, logins=(), limit=10, **NOTHING),
    # a log-in the device never answers: what the device holds is told
    case("login-never-answered", "20% done",
         re.escape('IoError::Os { code: 110, kind: TimedOut, message: "Connection timed out" }'),
         slow_login=30, logins=[(1, True)], limit=10,
         hint="hint: the device did not complete the log-in (it stopped answering, or closed the connection): "
              "nothing was sent and nothing ran on it", **NOTHING),
    # the second log-in's key exchange never ends: what the device holds is told
    case("second-key-exchange-never-ends", "60% done",
         re.escape('IoError::Os { code: 110, kind: TimedOut, message: "Connection timed out" }'),
         freeze_after_kexinit=2, execs=UPLOAD, logins=[(1, True)],
         hint="hint: check that the device is switched on and reachable from this workstation on TCP port 22, "
              "and that device_address (KR250_DEVICE_ADDRESS or kr250-update.conf) is the device's address: "
              "the package is on it, but nothing ran"),
    case("not-an-ssh-server", "Starting Update...",
         re.escape('SshError { code: -2, msg: "Failed getting banner" }'),
         garbage_banner=True, logins=(), **NOTHING),
]


@pytest.mark.parametrize("faults,env,pad,last,record,execs,logins,stored,limit,hint", FAILURES)
def test_failed_run_stops_where_the_device_failed(binary, device_factory, workdir, shelf,
                                                  faults, env, pad, last, record, execs, logins,
                                                  stored, limit, hint):
    device = device_factory(**faults)
    put_package(workdir, shelf.get("ok", pad))
    run = update(binary, device, workdir, {**time_outs(), **env}, secrets=[env.get("KR250_PASSWORD")])
    assert (run.rc, run.lines) == (101, lines_up_to(last)), run
    assert run.elapsed < limit, f"took {run.elapsed:.1f} s: {run}"
    pattern = record.replace("<presented>", re.escape(device.host_key_sha256))
    assert re.search(pattern, run.diagnostic["text"]), run
    if hint == "":
        assert len(run.stderr.splitlines()) == 1, run
    elif hint is not None:
        diagnostic_and_hint = run.stderr.splitlines()
        assert len(diagnostic_and_hint) == 2 and diagnostic_and_hint[1].startswith(hint), run
    ev = settled_events(device)
    assert executed(ev) == execs, ev
    assert [(e["conn"], e["password_ok"]) for e in pick(ev, "auth")] == logins, ev
    assert set(device.files()) == stored


# -- text from the device on the operator's terminal ---------------------------

# Sequences a terminal acts on: its title set (OSC ... BEL), the screen
# cleared, a carriage return, the cursor moved up.
CONTROLS = "\x1b]0;owned\x07\x1b[2J\r\x1b[1A"
CONTROLS_SHOWN = r"\u{1b}]0;owned\u{7}\u{1b}[2J\r\u{1b}[1A"


def terminal_controls(output):
    """The characters of `output` (bytes) a terminal would act on: C0 but the
    line feed, DEL and C1; or why it is not UTF-8 at all."""
    try:
        text = output.decode("utf-8")
    except UnicodeDecodeError as e:
        return [f"not UTF-8: {e}"]
    return [hex(ord(c)) for c in text if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f]


DEVICE_TEXTS = [
    # the identification line is shown before the host key is checked: an
    # impostor at the address chooses it without knowing anything
    pytest.param({"identification_comment": CONTROLS.encode()},
                 {"KR250_SHOW_SSH_DETAILS": "1", "KR250_HOST_KEY_SHA256": OTHER_DIGEST}, 101,
                 "ssh: SSH-2.0-OpenSSH_8.4p1 " + CONTROLS_SHOWN + ": ", 1, id="banner-before-the-host-key-check"),
    # a log-in banner is never shown; each login's identification line is
    pytest.param({"identification_comment": CONTROLS.encode(), "auth_banner": "\x1b[5m" + CONTROLS},
                 {"KR250_SHOW_SSH_DETAILS": "1"}, 0,
                 "ssh: SSH-2.0-OpenSSH_8.4p1 " + CONTROLS_SHOWN + ": ", 2, id="banner-of-each-login"),
    # an 8-bit CSI, as UTF-8 and as a Latin-1 byte
    pytest.param({"exit_status": {"unpack": 2},
                  "stderr": {"unpack": b"gpg: " + CONTROLS.encode() + b"\n\xc2\x9b2J \x9b2J\n"}},
                 {}, 101, 'stderr_tail: "gpg: ' + CONTROLS_SHOWN + r'\n\u{9b}2J \x9b2J"', 1,
                 id="command-standard-error"),
    pytest.param({"sink_status": {KEY_PATH: (1, "scp: " + CONTROLS)}}, {}, 101,
                 'message: "scp: ' + CONTROLS_SHOWN + '"', 1, id="scp-sink-message"),
]


@pytest.mark.parametrize("faults,env,rc,shown,times", DEVICE_TEXTS)
def test_device_text_reaches_the_terminal_escaped(binary, device_factory, workdir, shelf, faults, env, rc,
                                                  shown, times):
    device = device_factory(**faults)
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, {**time_outs(), **env})
    assert run.rc == rc, run
    for name, output in (("stdout", run.stdout_bytes), ("stderr", run.stderr_bytes)):
        assert terminal_controls(output) == [], f"{name} holds raw controls: {run}"
    assert run.stderr.count(shown) == times, f"{shown!r} not shown {times} times: {run}"
