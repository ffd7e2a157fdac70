"""kr250-update.exe, the Windows build, run under wine against the lab's
OpenSSH and Dropbear devices: the complete run, every host key and key
exchange the Linux build takes, and the failures an operator meets, with
Windows' error numbers.

Builds nothing: the .exe comes from windows/build.sh, its path from
KR250_UPDATE_EXE (set by the ctest test e2e_windows); the unit tests built
beside it run here too, and the Linux build (KR250_UPDATE_BIN, as for the
other end-to-end tests) is what the .exe's offer of algorithms is compared
with. The wine prefix is made
afresh once per session, in KR250_WINEPREFIX if set. Run as root with
Debian's pytest:

    KR250_UPDATE_EXE=build-windows/kr250-update.exe \\
        /usr/bin/python3 -m pytest tests/e2e/test_windows.py

A wine program's sockets are made by wineserver, so wineserver has to live in
the device's network namespace: every run stops the prefix's wineserver first
and lets the program start its own inside the namespace. Wine's helper
processes keep inherited pipes open, so the program writes to files. Wine's
error texts are not Windows' own: the checks compare numbers and kinds.
"""
import os
import pathlib
import re
import shutil
import subprocess
import time

import concurrent.futures

import pytest

from tests.e2e.conftest import (CLOCK_SET, LINES, LOST_LINK_RESPONSE_TIMEOUT, OTHER_DIGEST, REPO, RESPONSE_TIMEOUT, Run,
                                assert_package_refused, connections, install_previous_release, lines_up_to, logins,
                                put_package, started_devices, update)
from tests.e2e.test_fault_device_runs import DEVICE_TEXTS, terminal_controls
from tests.e2e.test_server_versions import HOST_KEY_NAMES, VERSIONS

from tests.lab import device_contract, netns, outage, packages
from tests.lab.fault_device import FaultDevice

from windows import pe_resources

pytestmark = pytest.mark.timeout(120)

@pytest.fixture(scope="session")
def exe():
    value = os.environ.get("KR250_UPDATE_EXE")
    assert value, ("KR250_UPDATE_EXE is not set: build kr250-update.exe with windows/build.sh "
                   "and name it there (ctest sets it for the e2e_windows test)")
    path = pathlib.Path(value).resolve()
    assert path.is_file(), f"kr250-update.exe not built at {path}: run windows/build.sh"
    return path


@pytest.fixture(scope="session")
def wine(tmp_path_factory):
    """The environment of a fresh, initialised wine prefix."""
    missing = [t for t in ("wine", "wineserver", "wineboot") if shutil.which(t) is None]
    assert not missing, f"wine is not installed ({missing}): apt-get install wine wine64"
    prefix = pathlib.Path(os.environ.get("KR250_WINEPREFIX") or tmp_path_factory.mktemp("wine") / "prefix")
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if worker:
        prefix = prefix.with_name(f"{prefix.name}-{worker}")
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
           "HOME": str(prefix.parent), "WINEPREFIX": str(prefix), "WINEARCH": "win64",
           "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
    shutil.rmtree(prefix, ignore_errors=True)
    prefix.parent.mkdir(parents=True, exist_ok=True)
    log = prefix.parent / f"{prefix.name}-wineboot.log"
    with open(log, "wb") as out:
        boot = subprocess.run(["wineboot", "--init"], env=env, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=out, timeout=90)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
    assert boot.returncode == 0, f"wineboot failed: {log.read_text(errors='replace')[-2000:]}"
    yield env
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True)


def stop_wineserver(env):
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=30)
    subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=30)


def run_exe(exe, wine, prefix, workdir, settings, *, args=(), secrets=(), stdout=None, stderr_pipe=False,
            timeout=90):
    """Runs kr250-update.exe under wine with `prefix` (a namespace's
    exec_prefix) in `workdir`, the settings as environment variables.
    Standard output goes to a file, or is closed ("closed"), or is the
    descriptor `stdout`; standard error goes to a file, or with
    `stderr_pipe` to a pipe, read once wineserver and its helpers are gone."""
    stop_wineserver(wine)
    out, err = workdir.parent / "stdout", workdir.parent / "stderr"
    env = dict(wine, **settings)
    read_end = None
    try:
        with open(out, "wb") as o, open(err, "wb") as e:
            popen = {"stdout": o}
            if stdout == "closed":
                popen = {"preexec_fn": lambda: os.close(1)}
            elif stdout is not None:
                popen = {"stdout": stdout}
            error_target = e
            if stderr_pipe:
                read_end, error_target = os.pipe()
            try:
                completed = subprocess.run([*prefix, "wine", str(exe), *args], cwd=workdir, env=env,
                                           stdin=subprocess.DEVNULL, stderr=error_target,
                                           timeout=timeout, **popen)
            finally:
                if stderr_pipe:
                    os.close(error_target)
    finally:
        stop_wineserver(wine)
    if read_end is not None:
        with os.fdopen(read_end, "rb") as r:
            err.write_bytes(r.read())
    completed.stdout, completed.stderr = out.read_bytes(), err.read_bytes()
    return Run(completed, [s for s in secrets if s])


# -- the unit tests on Windows -------------------------------------------------



def test_unit_tests_under_wine(exe, wine, tmp_path):
    unit_tests = exe.with_name("kr250_unit_tests.exe")
    assert unit_tests.is_file(), f"{unit_tests} not built: run windows/build.sh"
    stop_wineserver(wine)
    log = tmp_path / "unit-tests.log"
    with open(log, "wb") as out:
        r = subprocess.run(["wine", str(unit_tests)],
                           cwd=tmp_path, env=wine, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.STDOUT, timeout=90)
    stop_wineserver(wine)
    text = log.read_text(errors="replace")
    assert r.returncode == 0 and "[  PASSED  ]" in text, text[-4000:]


# -- what the .exe says of itself ---------------------------------------------

# The one place the version is set.
PROJECT_VERSION = re.search(r"^project\(kr250_update VERSION (\S+) ", (REPO / "CMakeLists.txt").read_text(), re.M)[1]


def test_version_and_file_properties(exe, wine, workdir):
    run = run_exe(exe, wine, [], workdir, {}, args=("--version",))
    assert (run.rc, run.stderr) == (0, ""), run
    # The tests' builds carry the lab's key file and no Authenticode
    # signature, and say both, and name the keys the device is told to trust.
    assert re.fullmatch(rf"kr250-update {re.escape(PROJECT_VERSION)} \(libssh2 \d+\.\d+\.\d+\)"
                        r" \(lab signing key: not for devices in the field\)"
                        r" \(unsigned: no Authenticode signature\)", run.lines[0]), run
    assert run.lines[1:] == [f"signing key: {fpr}" for fpr in device_contract.SIGNING_KEYS], run
    # Explorer's Properties > Details, and the manifest the loader reads.
    assert pe_resources.problems(exe, PROJECT_VERSION) == []


# -- complete runs -------------------------------------------------------------

@pytest.mark.parametrize("reboot,stdout,settings_file", [
    pytest.param("record", None, False, id="complete-run"),
    pytest.param("drop", None, False, id="device-drops-the-connection-as-it-reboots"),
    pytest.param("freeze", None, False, id="device-freezes-as-it-reboots"),
    pytest.param("record", "closed", False, id="no-standard-output"),
    # Windows line ends; readable by its owner only (wine gives the file an
    # access list made from its mode).
    pytest.param("record", None, True, id="settings-file-from-notepad"),
])
def test_update_under_wine(exe, wine, device_factory, workdir, shelf, reboot, stdout, settings_file):
    device = device_factory(reboot=reboot)
    package = put_package(workdir, shelf.get("ok"))
    settings = dict(device.env(), KR250_RESPONSE_TIMEOUT_SECONDS=str(RESPONSE_TIMEOUT))
    if settings_file:
        conf = workdir / "kr250-update.conf"
        conf.write_bytes("".join(f"{key} = {settings.pop(var)}\r\n" for key, var in [
            ("device_address", "KR250_DEVICE_ADDRESS"), ("password", "KR250_PASSWORD"),
            ("host_key_sha256", "KR250_HOST_KEY_SHA256")]).encode())
        conf.chmod(0o600)
    started = time.monotonic()
    run = run_exe(exe, wine, device.exec_prefix(), workdir, settings,
                  secrets=[device.password], stdout=stdout)

    assert time.monotonic() - started < 40, "waiting on the device was not bounded"
    assert (run.rc, run.stderr) == (0, ""), run
    assert run.lines == ([] if stdout else LINES), run
    assert device.device_path("/tmp/WebserverKR250.tar.gz.gpg").read_bytes() == package.read_bytes()
    assert device.device_path("/tmp/pk.txt").read_bytes() == packages.key_file_text()
    assert device.device_path("/home/webserver/installed.marker").read_text() == "installed\n"
    assert device.shim_log() == [CLOCK_SET, "reboot"]
    assert len(connections(device)) == 2, device.server_log()


def test_package_changed_after_signing_is_refused_under_wine(exe, wine, device_factory, workdir, shelf):
    device = device_factory()
    home_before = install_previous_release(device)
    put_package(workdir, shelf.get(form="bad-signature"))
    run = run_exe(exe, wine, device.exec_prefix(), workdir, device.env(), secrets=[device.password])
    assert_package_refused(run, device, home_before, "bad signature", "bad signature under wine")



# -- what the .exe offers a device ----------------------------------------------

# OpenSSH 9.2 at DEBUG2 logs each client's KEXINIT proposal.
PROPOSAL = re.compile(r"debug2: (KEX algorithms|host key algorithms|ciphers ctos|MACs ctos): (\S*)")


def client_proposals(log):
    """Each connection's client proposal in the device's sshd log: {list: names}."""
    return [dict(PROPOSAL.findall(block.split("first_kex_follows")[0]))
            for block in log.split("peer client KEXINIT proposal")[1:]]


def test_offers_what_the_linux_build_offers(exe, wine, binary, device_factory, workdir, shelf):
    """The same key exchanges, host keys, ciphers and MACs, in the same order,
    as the Linux build; against OpenSSH 9.2 the choice is curve25519-sha256
    with chacha20-poly1305."""
    device = device_factory(server="openssh-9.2", sshd_options=["LogLevel DEBUG2"])
    put_package(workdir, shelf.get("ok"))
    run = run_exe(exe, wine, device.exec_prefix(), workdir, dict(device.env(), KR250_SHOW_SSH_DETAILS="1"),
                  secrets=[device.password])
    assert (run.rc, run.lines) == (0, LINES), run
    assert [(login["kex"], login["host_key"], login["cipher"], login["mac"]) for login in logins(run)] == [
        ("curve25519-sha256", "ecdsa-sha2-nistp256", "chacha20-poly1305@openssh.com", "<implicit>")] * 2, run
    exe_offers = client_proposals(device.server_log())
    linux = update(binary, device, workdir)
    assert (linux.rc, linux.lines) == (0, LINES), linux
    linux_offers = client_proposals(device.server_log())[len(exe_offers):]
    assert len(exe_offers) == len(linux_offers) == 2, device.server_log()
    assert len(exe_offers[0]) == 4 and "ssh-ed25519" in exe_offers[0]["host key algorithms"], exe_offers
    assert exe_offers == linux_offers


# A device that keeps one host key only (Debian 12's OpenSSH and Dropbear):
# an Ed25519-only device, and an RSA-only one.
ONLY_HOST_KEY = [pytest.param(server, key_type, id=f"{server}-{key_type}-only")
                 for server in ("openssh-9.2", "dropbear-2022.83") for key_type in ("ed25519", "rsa")]


@pytest.mark.parametrize("server,key_type", ONLY_HOST_KEY)
def test_update_with_the_only_host_key_the_device_has(exe, wine, device_factory, workdir, shelf, server, key_type):
    device = device_factory(server=server, host_key_types=(key_type,))
    package = put_package(workdir, shelf.get("ok"))
    run = run_exe(exe, wine, device.exec_prefix(), workdir, dict(device.env(), KR250_SHOW_SSH_DETAILS="1"),
                  secrets=[device.password])
    assert (run.rc, run.lines) == (0, LINES), f"{server} {key_type}: {run}"
    signature = VERSIONS[server].rsa_signature if key_type == "rsa" else HOST_KEY_NAMES[key_type]
    assert [login["host_key"] for login in logins(run)] == [signature] * 2, f"{server} {key_type}: {run}"
    assert device.device_path("/tmp/WebserverKR250.tar.gz.gpg").read_bytes() == package.read_bytes(), server
    assert device.device_path("/home/webserver/installed.marker").read_text() == "installed\n", server


# A device that offers one old cipher only.
@pytest.mark.parametrize("cipher", ["aes128-cbc", "aes256-cbc", "3des-cbc"])
def test_update_with_the_only_cipher_the_device_offers(exe, wine, device_factory, workdir, shelf, cipher):
    device = device_factory(sshd_options=[f"Ciphers {cipher}"])
    package = put_package(workdir, shelf.get("ok"))
    run = run_exe(exe, wine, device.exec_prefix(), workdir, dict(device.env(), KR250_SHOW_SSH_DETAILS="1"),
                  secrets=[device.password])
    assert (run.rc, run.lines) == (0, LINES), f"{cipher}: {run}"
    assert [login["cipher"] for login in logins(run)] == [cipher, cipher], f"{cipher}: {run}"
    assert device.device_path("/tmp/WebserverKR250.tar.gz.gpg").read_bytes() == package.read_bytes(), cipher
    assert device.device_path("/home/webserver/installed.marker").read_text() == "installed\n", cipher


# The manifest makes UTF-8 the process's code page: a password from the
# environment reaches the device as the UTF-8 it was typed in, not as the
# bytes of a Windows-1252 rendering ("€" would be 0x80).
@pytest.mark.parametrize("source", ["environment", "settings-file"])
def test_password_beyond_ascii(exe, wine, device_factory, workdir, shelf, source):
    device = device_factory(password="Kr250-ä€")
    put_package(workdir, shelf.get("ok"))
    settings = dict(device.env())
    if source == "settings-file":
        conf = workdir / "kr250-update.conf"
        conf.write_bytes(f"password = {settings.pop('KR250_PASSWORD')}\r\n".encode())
        conf.chmod(0o600)
    run = run_exe(exe, wine, device.exec_prefix(), workdir, settings, secrets=[device.password])
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
    assert device.password_checks() == [True, True], device.server_log()


# -- failures with a device ----------------------------------------------------

def test_closed_output_pipe_is_a_failure_before_any_connection(exe, wine, device_factory, workdir, shelf):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = run_exe(exe, wine, device.exec_prefix(), workdir, device.env(),
                      secrets=[device.password], stdout=write_end)
    finally:
        os.close(write_end)
    assert run.rc == 101, run
    # Windows says ERROR_NO_DATA (232), wine ERROR_PIPE_NOT_CONNECTED (233).
    text = run.diagnostic["text"]
    assert text.startswith("failed printing to stdout: ") and text.endswith(
        ("(os error 232)", "(os error 233)")), run
    assert connections(device) == []


# Wine makes a file's access list from its mode: the owner's bits for the
# user, the bits of others for Everyone (the group's bits are not mapped).
@pytest.mark.parametrize("mode,with_password,problem", [
    pytest.param(0o646, False, "can be changed by Everyone (as its access list says)",
                 id="everyone-may-change-it"),
    pytest.param(0o644, True, "holds the password but is accessible by Everyone",
                 id="everyone-may-read-the-password"),
])
def test_settings_file_others_may_use_is_refused_by_its_access_list(
        exe, wine, device_factory, workdir, shelf, mode, with_password, problem):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    settings = dict(device.env())
    keys = [("device_address", "KR250_DEVICE_ADDRESS"), ("host_key_sha256", "KR250_HOST_KEY_SHA256")]
    if with_password:
        keys.append(("password", "KR250_PASSWORD"))
    conf = workdir / "kr250-update.conf"
    conf.write_text("".join(f"{key} = {settings.pop(var)}\n" for key, var in keys))
    conf.chmod(mode)
    run = run_exe(exe, wine, device.exec_prefix(), workdir, settings, secrets=[device.password])
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    text = run.diagnostic["text"]
    assert 'SettingError { setting: "kr250-update.conf"' in text and problem in text, run
    assert "icacls kr250-update.conf" in text, run
    assert connections(device) == []


def test_diagnostic_into_a_pipe_is_utf8(exe, wine, device_factory, workdir, shelf):
    """Not a console: the bytes go out as they are, UTF-8, with what a
    terminal would act on escaped."""
    device = device_factory()
    put_package(workdir, shelf.get("fail-text"))
    run = run_exe(exe, wine, device.exec_prefix(), workdir, device.env(),
                  secrets=[device.password], stderr_pipe=True)
    assert (run.rc, run.lines) == (101, lines_up_to("95% done")), run
    shown = 'stderr_tail: "Pr\u00fcfung fehlgeschlagen \\u{202e}exe.txt \\u{9b}"'
    assert shown in run.stderr, run
    assert "\ufffd" not in run.stderr, "standard error is not UTF-8"


@pytest.mark.parametrize("faults,env,rc,shown,times", DEVICE_TEXTS)
def test_device_text_reaches_the_terminal_escaped(exe, wine, tmp_path, workdir, shelf, faults, env, rc, shown,
                                                  times):
    """The fault device's banners, command stderr and sink message, as on
    Linux: escaped only, in both streams."""
    with started_devices(tmp_path, FaultDevice) as make:
        device = make(**faults)
        put_package(workdir, shelf.get("ok"))
        settings = {**device.env(), "KR250_RESPONSE_TIMEOUT_SECONDS": str(RESPONSE_TIMEOUT), **env}
        run = run_exe(exe, wine, device.exec_prefix(), workdir, settings, secrets=[device.password],
                      stderr_pipe=True)
    assert run.rc == rc, run
    for name, output in (("stdout", run.stdout_bytes), ("stderr", run.stderr_bytes)):
        assert terminal_controls(output) == [], f"{name} holds raw controls: {run}"
    assert run.stderr.count(shown) == times, f"{shown!r} not shown {times} times: {run}"


def _missing_package(device):
    return {}


def _wrong_password(device):
    return {"KR250_PASSWORD": "Wrong123"}


def _other_host_key(device):
    return {"KR250_HOST_KEY_SHA256": OTHER_DIGEST}


DEVICE_FAILURES = [
    # (id, package present, settings changed, last status line, diagnostic pieces, sshd log shows)
    pytest.param(False, _missing_package, "Starting Update...",
                 ["IoError::Os { code: 2, kind: NotFound", "hint: put the release package"],
                 None, id="missing-package"),
    pytest.param(True, _wrong_password, "20% done",
                 ['SshError { code: -18, msg: "Authentication failed (username/password)" }',
                  "hint: the device refused the password"],
                 "Failed password for root", id="refused-password"),
    pytest.param(True, _other_host_key, "Starting Update...",
                 [f'expected: "{OTHER_DIGEST}"', 'key_type: "ecdsa-sha2-nistp256"'],
                 "Connection from", id="host-key-mismatch"),
]


@pytest.mark.parametrize("with_package,settings,last_line,pieces,log_shows", DEVICE_FAILURES)
def test_failure_with_device(exe, wine, device_factory, workdir, shelf, with_package, settings,
                             last_line, pieces, log_shows):
    device = device_factory()
    if with_package:
        put_package(workdir, shelf.get("ok"))
    changed = settings(device)
    run = run_exe(exe, wine, device.exec_prefix(), workdir, dict(device.env(), **changed),
                  secrets=[device.password, changed.get("KR250_PASSWORD")])

    assert (run.rc, run.lines) == (101, lines_up_to(last_line)), run
    text = run.diagnostic["text"] + "\n" + run.stderr
    for piece in pieces:
        assert piece in text, f"{piece!r} missing in {run.stderr!r}"
    log = device.server_log()
    if log_shows is None:
        assert connections(device) == [], log
    else:
        assert log_shows in log, log
    assert "Accepted password" not in log
    assert device.shim_log() == []
    if settings is _other_host_key:
        assert f'presented: "{device.host_key_sha256}"' in text, text
        assert "Failed password" not in log, "the password was sent to a device with another key"


# wine's sockets report a reset that arrives while nothing is read as the
# end of the stream, as a close; Windows itself says WSAECONNRESET.
@pytest.mark.parametrize("way,causes", [("dropped", {"stopped answering"}), ("reset", {"reset", "closed"})])
def test_device_lost_during_the_install(exe, wine, device_factory, workdir, shelf, way, causes):
    """Winsock's errors and the keep-alives: a device lost while its install
    works quietly is told as lost in the install, within the response
    time-out."""
    device = device_factory()
    put_package(workdir, shelf.get("quiet"))
    device.device_path(packages.INSTALL_HOLD).touch()
    settings = dict(device.env(), KR250_RESPONSE_TIMEOUT_SECONDS=str(LOST_LINK_RESPONSE_TIMEOUT))
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(run_exe, exe, wine, device.exec_prefix(), workdir, settings,
                              secrets=[device.password])
        deadline = time.monotonic() + 60
        while not device.device_path(packages.STARTED_MARKER).exists():
            assert not pending.done() and time.monotonic() < deadline, "the install did not start"
            time.sleep(0.05)
        with outage.cut(device, way) as lost:
            run = pending.result()
            elapsed = time.monotonic() - lost.at
    assert (run.rc, run.lines) == (101, lines_up_to("95% done")), run
    record = re.search(r'ConnectionLost \{ phase: "install command", cause: "([^"]*)"', run.diagnostic["text"])
    assert record and record[1] in causes, run
    assert "may have finished, failed or still be running" in run.stderr, run
    # wine's own shutdown after the program's end takes a few seconds
    assert elapsed <= LOST_LINK_RESPONSE_TIMEOUT + 8, f"ended {elapsed:.1f} s after the cut"
    assert device.shim_log() == [CLOCK_SET], "ran on the device after the cut"


# -- failures at connect (no device) -------------------------------------------

CONNECT_FAILURES = [
    # (address, connect timeout, Windows error numbers, kind, seconds the run may
    # take: starting wine takes a few)
    pytest.param("127.0.0.1", 10, (10061,), "ConnectionRefused", 20, id="connection-refused"),
    pytest.param(netns.UNREACHABLE_ADDRESS, 10, (10065,), "HostUnreachable", 20, id="no-route-to-host"),
    pytest.param("198.51.100.7", 10, (10051,), "NetworkUnreachable", 20, id="no-route-to-network"),
    pytest.param(netns.SILENT_ADDRESS, 2, (10060,), "TimedOut", 20, id="connect-timeout"),
    # The resolver's own number: WSAHOST_NOT_FOUND, or WSATRY_AGAIN where no
    # name server answers (the namespace has none).
    pytest.param("kr250-no-such-host.invalid", 10, (11001, 11002), "Uncategorized", 40,
                 id="unknown-name"),
]


@pytest.mark.parametrize("address,connect_timeout,codes,kind,limit", CONNECT_FAILURES)
def test_failure_at_connect(exe, wine, workdir, shelf, address, connect_timeout, codes, kind, limit):
    put_package(workdir, shelf.get("ok"))
    with netns.NetNs() as ns:
        started = time.monotonic()
        run = run_exe(exe, wine, ns.exec_prefix(), workdir, {
            "KR250_DEVICE_ADDRESS": address, "KR250_PASSWORD": "Kr250Tst",
            "KR250_HOST_KEY_SHA256": OTHER_DIGEST,
            "KR250_CONNECT_TIMEOUT_SECONDS": str(connect_timeout)}, secrets=["Kr250Tst"])
        elapsed = time.monotonic() - started
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    text = run.diagnostic["text"]
    assert any(f"IoError::Os {{ code: {code}, kind: {kind}" in text for code in codes), run
    # The hint names what was tried, or the name that could not be looked up.
    tried = f"the name {address} could not be looked up" if kind == "Uncategorized" else f"{address} port 22"
    assert tried in run.stderr.splitlines()[1], run
    assert "device_address (KR250_DEVICE_ADDRESS or kr250-update.conf)" in run.stderr, run
    assert elapsed < limit, f"took {elapsed:.1f} s"
