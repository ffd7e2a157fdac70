"""The lab's KR250 device (OpenSSH or Dropbear), driven by OpenSSH's own client
doing the updater's job.

Run as root: /usr/bin/python3 -m pytest tests/e2e/test_device_host.py
"""
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

from tests.lab import device_host as dh
from tests.lab import packages, servers
from tests.lab.device_contract import CLOCK_SET

pytestmark = pytest.mark.timeout(60)

CAP_SYS_BOOT, CAP_SYS_TIME = 22, 25
TOOLS = ("sshd", "dropbear", "dropbearkey", "ssh", "scp", "sshpass", "ssh-keygen", "ssh-keyscan",
         "gpg", "gpgconf", "openssl", "unshare", "nsenter", "setpriv", "ip")
both_servers = pytest.mark.parametrize("server", dh.SERVERS)


@pytest.fixture(scope="module", autouse=True)
def prerequisites():
    missing = [t for t in TOOLS if not shutil.which(t, path=os.environ.get("PATH", "") + ":/usr/sbin")]
    assert not missing, f"the lab device needs these tools: {missing}"
    assert os.geteuid() == 0, "the lab device needs root (namespaces and mounts)"


@pytest.fixture(scope="module")
def upload_dir(tmp_path_factory):
    """The files the updater sends, named as it sends them."""
    d = tmp_path_factory.mktemp("upload")
    packages.build_package(d / dh.PACKAGE_NAME, "ok")
    (d / dh.KEY_FILE_NAME).write_bytes(packages.key_file_text())
    return d


def _namespaces():
    return subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout


def _ssh(device, command, timeout):
    return dh.openssh(device, ["ssh", *dh.openssh_options(device), f"root@{device.address}",
                               command], timeout=timeout)


@both_servers
def test_openssh_does_the_update_job(tmp_path, upload_dir, server):
    wall, mono = time.time(), time.monotonic()
    shadow_mtime = os.stat("/etc/shadow").st_mtime_ns
    device = dh.DeviceHost(tmp_path / "device", server=server)
    with device:
        name, init_pid = device.netns.name, device.init_pid
        assert name in _namespaces()
        status = pathlib.Path(f"/proc/{init_pid}/status").read_text()
        bounding = int(next(l for l in status.splitlines() if l.startswith("CapBnd:")).split()[1], 16)
        assert not bounding & (1 << CAP_SYS_TIME | 1 << CAP_SYS_BOOT), f"{bounding:#x}"
        scp, results = dh.openssh_update(device, upload_dir / dh.PACKAGE_NAME,
                                         upload_dir / dh.KEY_FILE_NAME)
        assert scp.returncode == 0, scp.stderr
        outcome = [(r.returncode, r.stderr.decode(errors="replace")) for r in results]
        assert [code for code, _ in outcome] == [0, 0, 0], outcome
        unpack_err = outcome[0][1]
        assert "Good signature" in unpack_err and "faked system time" not in unpack_err, unpack_err
        assert "installiert" in results[1].stdout.decode()
        for name_ in (dh.PACKAGE_NAME, dh.KEY_FILE_NAME):
            assert (device.device_path(f"/tmp/{name_}").read_bytes()
                    == (upload_dir / name_).read_bytes()), name_
        assert device.device_path("/home/webserver/installed.marker").read_text() == "installed\n"
        assert device.shim_log() == [CLOCK_SET, "reboot"]
        assert device.clock() == "2023-12-05"
        # one login for the upload, one for the three commands
        assert device.password_checks() == [True, True], device.server_log()
    assert name not in _namespaces()
    assert not os.path.exists(f"/proc/{init_pid}"), "the device's processes outlived it"
    drift = (time.time() - wall) - (time.monotonic() - mono)
    assert abs(drift) < 2, f"the machine's clock moved by {drift:.1f} s"
    assert os.stat("/etc/shadow").st_mtime_ns == shadow_mtime


REBOOTS = [
    # (reboot knob, ssh exit status, what ssh reports on stderr or None when it hangs)
    pytest.param("record", 0, "", id="record"),
    pytest.param("drop", 255, "closed by remote host", id="drop"),
    pytest.param("drop-after:1", 255, "closed by remote host", id="drop-after"),
    pytest.param("freeze", None, None, id="freeze"),
]


@both_servers
@pytest.mark.parametrize("knob,status,stderr", REBOOTS)
def test_reboot_knob(tmp_path, knob, status, stderr, server):
    with dh.DeviceHost(tmp_path / "device", server=server, reboot=knob) as device:
        try:
            r = _ssh(device, "reboot; echo still-there; sleep 2", timeout=4)
        except subprocess.TimeoutExpired:
            r = None
        assert device.shim_log() == ["reboot"], knob
        if status is None:
            assert r is None, f"{knob}: ssh returned {r}"
        else:
            assert r is not None, f"{knob}: ssh hung"
            assert r.returncode == status, (knob, r)
            assert stderr in r.stderr.decode(), (knob, r.stderr)


@both_servers
@pytest.mark.parametrize("shell,program", [("dash", "/usr/bin/dash"), ("busybox", "/usr/bin/busybox")])
def test_shell_knob_runs_root_s_commands_and_the_shims(tmp_path, shell, program, server):
    with dh.DeviceHost(tmp_path / "device", server=server, shell=shell) as device:
        # The gpg shim leaves the caller's descriptors alone: its status
        # lines reach descriptor 3, and its own warning stays away.
        r = _ssh(device, "readlink /proc/$$/exe; date --set=2023-12-05 >/dev/null && "
                         "s=$(gpg --status-fd 3 -d /dev/null 3>&1 >/dev/null); echo \"$? $s\"", timeout=30)
        assert r.stdout.decode().splitlines()[:2] == [program, "2 [GNUPG:] NODATA 2"], r
        assert "faked system time" not in r.stderr.decode(), r
        assert device.shim_log() == ["date --set=2023-12-05"]


HOST_KEYS = [
    pytest.param(("ed25519", "ecdsa"), "ecdsa", id="ecdsa-preferred"),
    pytest.param(("ed25519",), "ed25519", id="ed25519-only"),
    pytest.param(("rsa",), "rsa", id="rsa-only"),
]


@both_servers
@pytest.mark.parametrize("types,negotiated", HOST_KEYS)
def test_host_key_fingerprint_matches_keyscan(tmp_path, types, negotiated, server):
    with dh.DeviceHost(tmp_path / "device", server=server, host_key_types=types) as device:
        scan = subprocess.run([*device.exec_prefix(), "ssh-keyscan", "-t", negotiated,
                               device.address], capture_output=True, text=True, timeout=20)
        listed = subprocess.run(["ssh-keygen", "-lf", "-"], input=scan.stdout,
                                capture_output=True, text=True).stdout.split()
        assert listed and listed[1] == device.host_key_sha256, (types, scan.stderr, listed)


@pytest.mark.parametrize("key_type", ["ecdsa", "ed25519", "rsa"])
def test_dropbear_digest_is_what_dropbearkey_prints(tmp_path, key_type):
    with dh.DeviceHost(tmp_path / "device", server="dropbear", host_key_types=(key_type,)) as device:
        on_device = device.run_on_device(
            f"dropbearkey -y -f /etc/dropbear/dropbear_{key_type}_host_key")
        printed = on_device.stdout.decode()
        assert f"Fingerprint: {device.host_key_sha256}\n" in printed, (key_type, printed)


@pytest.mark.parametrize("server,knobs,message", [
    pytest.param("dropbear", {"max_sessions": 2}, "max_sessions: Dropbear 2022.83 has no MaxSessions",
                 id="dropbear-has-no-max-sessions"),
    pytest.param("dropbear-2025.89", {"max_sessions": 2}, "max_sessions: Dropbear 2025.89 has no MaxSessions",
                 id="no-dropbear-has-max-sessions"),
    pytest.param("openssh", {"receive_window": 2097152}, "receive_window: OpenSSH 9.2 has no",
                 id="receive-window-is-dropbears"),
    pytest.param("openssh-10.0", {"host_key_types": ("dsa",)}, "host_key_types: OpenSSH 10.0 offers no dsa host key",
                 id="openssh-10-makes-no-dsa-key"),
    pytest.param("dropbear-2022.83", {"host_key_types": ("ed25519", "dsa")},
                 "host_key_types: Dropbear 2022.83 offers no dsa host key", id="dropbear-2022-offers-no-dsa"),
    pytest.param("dropbear-2020.81", {"sshd_options": ["MaxStartups 3"]}, "sshd_options: Dropbear 2020.81 has no sshd_config",
                 id="dropbear-has-no-sshd-config"),
    pytest.param("tinyssh", {}, "server must be one of", id="unknown-server"),
    pytest.param("openssh-9.3", {}, "server must be one of", id="version-the-lab-does-not-have"),
])
def test_knobs_that_a_server_does_not_have_are_refused(tmp_path, server, knobs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        dh.DeviceHost(tmp_path / "device", server=server, **knobs)


@pytest.mark.parametrize("server,line,message", [
    # ChannelTimeout came with OpenSSH 9.5.
    pytest.param("openssh-8.4", "ChannelTimeout session=30s",
                 "sshd_options: OpenSSH 8.4 does not take 'ChannelTimeout session=30s': Bad configuration option",
                 id="channel-timeout-on-8.4"),
    pytest.param("openssh-10.0", "KexAlgorithms +no-such-kex",
                 "sshd_options: OpenSSH 10.0 does not take 'KexAlgorithms +no-such-kex'", id="unknown-kex-on-10.0"),
])
def test_sshd_lines_a_version_does_not_take_are_refused(tmp_path, server, line, message):
    device = dh.DeviceHost(tmp_path / "device", server=server, sshd_options=[line])
    with pytest.raises(ValueError, match=re.escape(message)):
        device.start()
    assert not device.running


def test_each_openssh_version_is_its_own_scp_sink(tmp_path):
    for server in ("openssh-8.4", "openssh-10.0"):
        version = servers.Server(server)
        with dh.DeviceHost(tmp_path / server, server=server) as device:
            sink = device.run_on_device("command -v scp && cat \"$(command -v scp)\"")
            path, _, program = sink.stdout.partition(b"\n")
            assert path == b"/usr/bin/scp" and program == pathlib.Path(version.scp).read_bytes(), server


@pytest.mark.parametrize("reboot_dirs,status", [
    pytest.param(("/usr/sbin",), 127, id="reboot-in-sbin-is-not-found"),
    pytest.param(("/usr/sbin", "/usr/bin"), 0, id="reboot-on-its-path"),
])
def test_dropbear_2020_gives_root_a_path_without_sbin(tmp_path, reboot_dirs, status):
    with dh.DeviceHost(tmp_path / "device", server="dropbear-2020.81", reboot_dirs=reboot_dirs) as device:
        r = _ssh(device, 'echo "$PATH"; reboot', timeout=20)
        assert (r.returncode, r.stdout.decode()) == (status, "/usr/bin:/bin\n"), r
        assert device.shim_log() == (["reboot"] if status == 0 else []), device.shim_log()


_SINK = """
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5001)); s.listen(1); print("listening", flush=True)
c, _ = s.accept(); n = 0; t = None
while True:
    d = c.recv(1 << 20)
    if not d: break
    if t is None: t = time.monotonic()
    n += len(d)
print(n * 8 / (time.monotonic() - t) / 1e6, flush=True)
"""
_SOURCE = "import socket, sys; c = socket.create_connection((sys.argv[1], 5001)); c.sendall(b'x' * (4 << 20)); c.close()"


@pytest.mark.parametrize("rate_mbit, rtt_ms", [(20, 100), (100, 10)], ids=["20mbit-100ms", "100mbit-10ms"])
def test_field_link_has_its_round_trip_and_rate(tmp_path, rate_mbit, rtt_ms):
    from tests.lab import link
    device = dh.DeviceHost(tmp_path / "device", link=link.Link(rate_mbit, rtt_ms))
    with device:
        rtt = device.link.ping_rtt_ms()
        assert rtt_ms <= rtt <= rtt_ms * 1.3 + 2, f"ping round trip {rtt} ms on a {rtt_ms} ms link"
        sink = subprocess.Popen([*device.netns.exec_prefix(), "/usr/bin/python3", "-c", _SINK,
                                 device.address], stdout=subprocess.PIPE, text=True)
        try:
            assert sink.stdout.readline().strip() == "listening"
            subprocess.run([*device.exec_prefix(), "/usr/bin/python3", "-c", _SOURCE, device.address],
                           check=True, timeout=30)
            mbit = float(sink.stdout.readline())
        finally:
            sink.kill()
            sink.wait()
        # 4 MiB includes TCP's slow start, so the rate is below the link's but near it.
        assert rate_mbit * 0.5 <= mbit <= rate_mbit * 0.97, f"{mbit:.1f} Mbit/s on a {rate_mbit} Mbit/s link"


def test_field_link_loses_packets_both_ways(tmp_path):
    from tests.lab import link
    device = dh.DeviceHost(tmp_path / "device", link=link.Link(rtt_ms=20, loss=0.1))
    with device:
        rtt, lost = device.link.ping(count=300, interval=0.01)
    # A ping and its answer each cross once: 1 - 0.9 * 0.9 = 19 % expected.
    assert 0.10 <= lost <= 0.30, f"{lost:.0%} of pings lost at 10 % loss each way"
    assert 20 <= rtt <= 30, f"ping round trip {rtt} ms on a 20 ms link"
