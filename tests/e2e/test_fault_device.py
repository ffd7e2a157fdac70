"""Self-test of the fault device: an asyncssh client inside the device's
namespace walks through the update protocol while switches are set, and the
device's records are checked."""
import hashlib
import json
import subprocess

import pytest

from tests.lab.fault_device import (FaultDevice, INSTALL_COMMAND, KEY_PATH,
                                    PACKAGE_PATH, UNPACK_COMMAND, good_unpack_output)

pytestmark = pytest.mark.timeout(30)

# The client: does what the updater does on the wire (quoted "scp -t" target
# like libssh2, the closing "\0" after both files' data, EOF, close) and
# prints one JSON result.
CLIENT = r'''
import asyncio, json, socket, sys
import asyncssh

plan = json.loads(sys.stdin.read())
ADDR = "192.0.2.10"

async def login():
    return await asyncssh.connect(ADDR, 22, username="root", password=plan["password"],
                                  known_hosts=None, preferred_auth="password")

def finish(conn, res):
    if plan.get("end") == "disconnect":
        conn.close()
    else:
        conn.abort()        # plain TCP close, no SSH disconnect message
    return res

async def upload(conn):
    res, chans = {}, []
    for path, data in plan["files"]:
        data = data.encode()
        stdin, stdout, stderr = await conn.open_session(f"scp -t '{path}'", encoding=None)
        assert await stdout.readexactly(1) == b"\0"
        stdin.write(f"C0644 {len(data)} {path.rsplit('/', 1)[1]}\n".encode())
        assert await stdout.readexactly(1) == b"\0"
        stdin.write(data)
        await stdin.drain()
        chans.append((path, stdin, stdout))
    for path, stdin, stdout in chans:
        stdin.write(b"\0")
        status = (await stdout.readexactly(1))[0]
        message = (await stdout.readline()).decode().rstrip("\n") if status else None
        stdin.write_eof()
        await stdout.read()
        stdin.channel.close()
        await stdin.channel.wait_closed()
        res[path] = {"status": status, "message": message,
                     "exit": stdin.channel.get_exit_status()}
    return finish(conn, res)

PROGRESS = []

async def commands(conn):
    res = PROGRESS
    for cmd in plan["commands"]:
        try:
            stdin, stdout, stderr = await conn.open_session(cmd, encoding=None)
        except asyncssh.ChannelOpenError as e:
            res.append({"open_error": e.code}); continue
        res.append({"exec_ok": True})
        try:
            out = await asyncio.wait_for(stdout.read(), plan.get("read_timeout", 10))
        except asyncio.TimeoutError:
            res[-1] = {"silent": True}; continue
        err = await stderr.read()
        await stdin.channel.wait_closed()
        sig = stdin.channel.get_exit_signal()
        res[-1] = ({"stdout_sha": __import__("hashlib").sha256(out).hexdigest(),
                    "stdout_len": len(out), "stderr": err.decode(),
                    "exit": stdin.channel._exit_status,
                    "signal": sig[0] if sig else None})
    return finish(conn, res)

async def parallel(conn):
    res, keep = [], []
    for _ in range(plan["sessions"]):
        try:
            keep.append(await conn.open_session("scp -t /tmp/x", encoding=None))
            res.append("open")
        except asyncssh.ChannelOpenError as e:
            res.append(e.code)
    return finish(conn, res)

async def main():
    kind = plan["kind"]
    if kind == "banner":
        s = socket.create_connection((ADDR, 22), timeout=3)
        s.settimeout(1.5)
        try:
            data = s.recv(4096)
            return {"received": data.decode("latin-1"), "closed": True}
        except socket.timeout:
            return {"received": "", "closed": False}
    try:
        conn = await login()
    except asyncssh.PermissionDenied:
        return "permission denied"
    except (OSError, asyncssh.Error) as e:
        return f"{type(e).__name__}: {e}"
    try:
        return await {"upload": upload, "commands": commands, "parallel": parallel}[kind](conn)
    except (OSError, asyncssh.Error, asyncio.IncompleteReadError) as e:
        return {"lost": type(e).__name__, "progress": PROGRESS}

print(json.dumps(asyncio.run(main())))
'''

KEY = "-----BEGIN PGP PUBLIC KEY BLOCK-----\nkey\n-----END PGP PUBLIC KEY BLOCK-----\n"
PACKAGE = "package-bytes " * 50000        # 700 kB, several windows
FILES = [[PACKAGE_PATH, PACKAGE], [KEY_PATH, KEY]]
BIG = b"install log line\n" * 200000       # 3.4 MB


def run_client(dev, plan):
    plan = {"password": dev.password, **plan}
    r = subprocess.run(dev.exec_prefix() + ["/usr/bin/python3", "-W", "ignore", "-c",
                                            CLIENT],
                       input=json.dumps(plan), capture_output=True, text=True, timeout=25)
    assert r.returncode == 0, f"client failed: {r.stderr[-3000:]}\nserver: {dev.server_stderr()}"
    return json.loads(r.stdout)


def of(events, event, /, **fields):
    return [e for e in events if e["event"] == event
            and all(e.get(k) == v for k, v in fields.items())]


def check_upload_ok(dev, result, events):
    assert result == {PACKAGE_PATH: {"status": 0, "message": None, "exit": 0},
                      KEY_PATH: {"status": 0, "message": None, "exit": 0}}
    assert dev.files() == {PACKAGE_PATH: PACKAGE.encode(), KEY_PATH: KEY.encode()}
    assert [e["command"] for e in of(events, "exec")] == [
        f"scp -t '{PACKAGE_PATH}'", f"scp -t '{KEY_PATH}'"]
    assert [(e["mode"], e["size"], e["name"]) for e in of(events, "scp_header")] == [
        ("0644", len(PACKAGE), "WebserverKR250.tar.gz.gpg"), ("0644", len(KEY), "pk.txt")]
    names = [(e["event"], e.get("channel")) for e in events]
    # the package channel's EOF only after the key's data is complete
    assert names.index(("scp_data_done", 2)) < names.index(("eof_received", 1))
    assert names.index(("scp_final_status_request", 1)) < names.index(("eof_received", 1))
    for ch in (1, 2):
        assert of(events, "exit_status_sent", channel=ch, status=0)
        assert of(events, "close_received", channel=ch)
    auth = of(events, "auth")
    assert auth == [dict(auth[0], username="root", password_given=True, password_ok=True)]
    assert "Kr250Tst" not in json.dumps(events)


def check_tcp_close(dev, result, events):
    check_upload_ok(dev, result, events)
    assert not of(events, "disconnect_message")
    assert dev.wait_event("connection_lost")["how"] == "tcp_close"


def check_disconnect(dev, result, events):
    check_upload_ok(dev, result, events)
    e = dev.wait_event("disconnect_message")
    assert e["code"] == 11          # by application
    assert dev.wait_event("connection_lost")["how"] == "disconnect_message"


def check_disk_full(dev, result, events):
    assert result[PACKAGE_PATH] == {
        "status": 1, "exit": 1,
        "message": f"scp: {PACKAGE_PATH}: No space left on device"}
    assert result[KEY_PATH] == {"status": 0, "message": None, "exit": 0}
    assert list(dev.files()) == [KEY_PATH]


def check_upload_drop(dev, result, events):
    assert "lost" in result, result
    assert dev.files() == {}
    assert of(events, "scp_data_partial")[0]["bytes"] >= 100000
    assert dev.wait_event("connection_lost")["how"] == "server_drop"
    assert not of(events, "scp_data_done")


def check_commands_default(dev, result, events):
    # The unpack command prints what a device prints for a good package.
    good, nothing = good_unpack_output(), b""
    assert result[:3] == [{"stdout_sha": hashlib.sha256(out).hexdigest(), "stdout_len": len(out),
                           "stderr": "", "exit": 0, "signal": None} for out in (good, nothing, nothing)]
    assert result[3]["exit"] == 127 and "not found" in result[3]["stderr"]
    assert [(e["channel"], e["name"]) for e in of(events, "exec")] == [
        (1, "unpack"), (2, "install"), (3, "reboot"), (4, None)]


def check_scripted(dev, result, events):
    unpack, install, reboot = result
    assert (unpack["exit"], unpack["stderr"]) == (None, "gpg: decryption failed\n")
    assert of(events, "no_exit_status", channel=1)
    assert install["stdout_sha"] == hashlib.sha256(BIG).hexdigest()
    assert install["exit"] == 2
    assert reboot["signal"] == "KILL"


def check_refused_exec(dev, result, events):
    assert result[0]["exit"] == 0
    assert result[1] == {"open_error": 0xffffffff}      # exec answered with failure
    assert of(events, "exec_refused", channel=2)


def check_freeze(dev, result, events):
    assert result == [{"silent": True}]
    assert of(events, "freeze")


def check_drop_after_reply(dev, result, events):
    assert result == {"lost": "ConnectionLost", "progress": [{"exec_ok": True}]}
    assert of(events, "exec", name="reboot")
    assert dev.wait_event("connection_lost")["how"] == "server_drop"


def check_drop_before_reply(dev, result, events):
    assert result["progress"][0]["exit"] == 0, result
    assert result["progress"][1:] == [], result
    assert of(events, "server_drop")[0]["reason"] == "exec 'reboot' before reply"
    assert dev.wait_event("connection_lost")["how"] == "server_drop"


def check_max_sessions(dev, result, events):
    assert result == ["open", "open", 2]                 # connect failed
    assert of(events, "channel_open", channel=3)[0]["refused"] == "connect failed"


def check_refuse_after(dev, result, events):
    assert result == ["open", 1, 1]                      # administratively prohibited


def check_no_banner(dev, result, events):
    assert result == {"received": "", "closed": False}


def check_garbage(dev, result, events):
    assert result["received"] and "SSH-" not in result["received"]


def check_password_change(dev, result, events):
    assert result == "permission denied"
    assert of(events, "auth")[0]["password_change_requested"] is True


def check_wrong_password(dev, result, events):
    assert result == "permission denied"
    assert of(events, "auth")[0]["password_ok"] is False
    assert not of(events, "channel_open")


CASES = [
    ("upload-tcp-close", {}, {"kind": "upload", "files": FILES}, check_tcp_close),
    ("upload-disconnect-message", {}, {"kind": "upload", "files": FILES, "end": "disconnect"},
     check_disconnect),
    ("sink-disk-full", {"sink_status": {PACKAGE_PATH: (
        1, f"scp: {PACKAGE_PATH}: No space left on device")}},
     {"kind": "upload", "files": FILES}, check_disk_full),
    ("drop-mid-upload", {"drop_after_upload_bytes": 100000},
     {"kind": "upload", "files": FILES}, check_upload_drop),
    ("commands-default", {},
     {"kind": "commands", "commands": [UNPACK_COMMAND, INSTALL_COMMAND, "reboot", "ls -l"]},
     check_commands_default),
    ("commands-scripted", {"no_exit_status": "unpack", "stderr": {"unpack": b"gpg: decryption failed\n"},
                           "stdout": {"install": BIG}, "exit_status": {"install": 2},
                           "exit_signal": {"reboot": "KILL"}},
     {"kind": "commands", "commands": [UNPACK_COMMAND, INSTALL_COMMAND, "reboot"]},
     check_scripted),
    ("refuse-exec-install", {"refuse_exec": "install"},
     {"kind": "commands", "commands": [UNPACK_COMMAND, INSTALL_COMMAND]}, check_refused_exec),
    ("freeze-on-reboot", {"freeze_on_exec": "reboot"},
     {"kind": "commands", "commands": ["reboot"], "read_timeout": 1.5}, check_freeze),
    ("drop-after-reboot-reply", {"drop_on_exec": ("reboot", "after_reply")},
     {"kind": "commands", "commands": ["reboot"]}, check_drop_after_reply),
    ("drop-before-reboot-reply", {"drop_on_exec": ("reboot", "before_reply")},
     {"kind": "commands", "commands": [INSTALL_COMMAND, "reboot"]}, check_drop_before_reply),
    ("max-sessions-2", {"max_sessions": 2}, {"kind": "parallel", "sessions": 3},
     check_max_sessions),
    ("refuse-channel-after-1", {"refuse_channel_after": 1}, {"kind": "parallel", "sessions": 3},
     check_refuse_after),
    ("no-banner", {"no_banner": True}, {"kind": "banner"}, check_no_banner),
    ("garbage-banner", {"garbage_banner": True}, {"kind": "banner"}, check_garbage),
    ("password-change", {"password_change": True}, {"kind": "commands", "commands": []},
     check_password_change),
    ("wrong-password", {}, {"kind": "commands", "commands": [], "password": "other"},
     check_wrong_password),
]


@pytest.mark.parametrize("faults,plan,check", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_fault_device(tmp_path, faults, plan, check):
    with FaultDevice(tmp_path, **faults) as dev:
        result = run_client(dev, plan)
        check(dev, result, dev.events())


def test_host_key_fingerprint_matches_served_key(tmp_path):
    with FaultDevice(tmp_path) as dev:
        kh = tmp_path / "known_hosts"
        kh.write_text(dev.known_hosts_line())
        r = subprocess.run(dev.exec_prefix() + [
            "ssh-keyscan", "-t", "ecdsa", dev.address], capture_output=True, text=True, timeout=10)
        line = next(l for l in r.stdout.splitlines() if not l.startswith("#"))
        assert line.split()[1:3] == dev.host_key_public.split()
        r = subprocess.run(["ssh-keygen", "-lf", str(kh)], capture_output=True, text=True)
        assert r.stdout.split()[1] == dev.host_key_sha256
