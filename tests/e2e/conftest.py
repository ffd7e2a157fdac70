"""Shared pieces of the end-to-end tests: the binary under test, release
packages, and running kr250-update against a device.

Run as root with Debian's pytest: /usr/bin/python3 -m pytest tests/e2e
"""
import contextlib
import fcntl
import os
import pathlib
import pty
import re
import select
import shutil
import struct
import subprocess
import termios
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
from tests.lab import device_host, packages
from tests.lab.device_contract import CLOCK_SET, KEY_PATH, PACKAGE_PATH

LINES = ["Starting Update...", "20% done", "40% done", "60% done", "80% done", "95% done",
         "Update finished!", "Rebooting..."]

# ctest passes a sanitized build (KR250_SANITIZE) its options in these.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
SANITIZER_REPORT = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error: |SUMMARY: UndefinedBehaviorSanitizer")

# A host key digest that no lab device has.
OTHER_DIGEST = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"
MIB = 1024 * 1024

# Runs that time how long a device may hold a step use this response time-out.
RESPONSE_TIMEOUT = 3
# Runs that cut a device off use a longer one: TCP gives up on unacknowledged
# data at nine tenths of the response time-out, and two seconds above the
# shared one the stall time-out comes half a second after that, so a cut
# upload is always told as lost (at 3 s the stall time-out once came first on
# a busy machine).
LOST_LINK_RESPONSE_TIMEOUT = RESPONSE_TIMEOUT + 2
# A timed run may take this long beyond its budget: the process's start and
# end on a busy two-core machine, libssh2's own turns, and a sanitized build's
# leak check on its way out.
MARGIN = 2.0 + (3.0 if "ASAN_OPTIONS" in os.environ else 0.0)

DIAGNOSTIC = re.compile(r"^thread 'main' failed: (?P<text>.*) at (?P<file>src/[\w./]+):(?P<line>\d+):(?P<column>\d+)$")


def lines_up_to(last):
    """The status lines of a run that got as far as `last`."""
    return LINES[:LINES.index(last) + 1]


@pytest.fixture(scope="session")
def binary():
    path = pathlib.Path(os.environ.get("KR250_UPDATE_BIN", REPO / "build" / "kr250-update"))
    assert path.is_file(), f"kr250-update not built at {path}: build it, or set KR250_UPDATE_BIN"
    return path


@pytest.fixture(scope="session", autouse=True)
def root_required():
    assert os.geteuid() == 0, "the end-to-end tests need root (network and mount namespaces)"


@contextlib.contextmanager
def started_devices(tmp_path, device_class):
    """Yields a function that starts devices of `device_class` with the given
    knobs in `tmp_path`; stops every one of them on the way out."""
    started = []

    def make(**knobs):
        d = device_class(tmp_path / f"device{len(started)}", **knobs).start()
        started.append(d)
        return d

    try:
        yield make
    finally:
        for d in started:
            d.stop()


@pytest.fixture
def device_factory(request, tmp_path):
    """Starts lab devices with the given knobs: of the class a test module
    names as DEVICE (e.g. FaultDevice), else device hosts (real SSH servers)
    of the server a test is parametrized over (@both_servers), OpenSSH by
    default."""
    server = getattr(request, "param", "openssh")

    def host(workdir, **knobs):
        return device_host.DeviceHost(workdir, **{"server": server, **knobs})

    with started_devices(tmp_path, getattr(request.module, "DEVICE", host)) as make:
        make.server = server
        yield make


# Runs a test against an OpenSSH device and against a Dropbear device.
both_servers = pytest.mark.parametrize("device_factory", device_host.SERVERS, indirect=True)


def connections(device):
    """The TCP connections the device accepted, from its SSH server's log."""
    return device.connections()


class PackageShelf:
    """Release packages built once per test session, copied into run directories."""

    def __init__(self, directory):
        self.directory = directory
        self.built = {}

    def get(self, script="ok", pad_bytes=0, form="signed", signer=None):
        """A package (packages.build_package's `form`, signed by `signer`, an
        armored secret key file; default: the lab's signer)."""
        key = (script, pad_bytes, form, signer)
        if key not in self.built:
            signer_name = pathlib.Path(signer).name.split(".")[0] if signer else "signer"
            out = self.directory / f"{script}-{pad_bytes}-{form}-{signer_name}" / "WebserverKR250.tar.gz.gpg"
            out.parent.mkdir(parents=True, exist_ok=True)
            packages.build_package(out, script=script, pad_bytes=pad_bytes, form=form, signer_key=signer)
            self.built[key] = out
        return self.built[key]


@pytest.fixture(scope="session")
def shelf(tmp_path_factory):
    return PackageShelf(tmp_path_factory.mktemp("packages"))


@pytest.fixture
def workdir(tmp_path):
    """The operator's working directory for one run."""
    d = tmp_path / "work"
    d.mkdir()
    return d


def put_package(workdir, source=None, content=None):
    target = workdir / "WebserverKR250.tar.gz.gpg"
    if source is not None:
        shutil.copyfile(source, target)
    elif content is not None:
        target.write_bytes(content)
    return target


class Run:
    def __init__(self, completed, secrets):
        self.rc = completed.returncode
        self.stdout_bytes = completed.stdout or b""
        self.stderr_bytes = completed.stderr or b""
        self.stderr = self.stderr_bytes.decode(errors="replace")
        self.lines = self.stdout_bytes.decode(errors="replace").splitlines()
        assert not SANITIZER_REPORT.search(self.stderr), f"sanitizer report:\n{self.stderr}"
        for secret in secrets:
            assert secret.encode() not in self.stdout_bytes, "the password appeared on standard output"
            assert secret not in self.stderr, "the password appeared on standard error"
        assert b"\r" not in self.stdout_bytes, "standard output holds a carriage return"

    @property
    def diagnostic(self):
        """The parsed diagnostic line; asserts there is exactly one."""
        first = self.stderr.splitlines()[0] if self.stderr else ""
        m = DIAGNOSTIC.match(first)
        assert m, f"no diagnostic line in standard error: {self.stderr!r}"
        assert self.stderr.count("thread 'main' failed") == 1, self.stderr
        return m

    def __repr__(self):
        return f"Run(rc={self.rc}, lines={self.lines}, stderr={self.stderr!r})"


def run_update(binary, prefix, workdir, env, *, args=(), timeout=120, secrets=(), **popen):
    """Runs kr250-update with `prefix` (a device's exec_prefix) in `workdir`
    with exactly `env` added to a minimal environment."""
    full_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    full_env.update({k: os.environ[k] for k in SANITIZER_OPTIONS if k in os.environ})
    full_env.update({k: v for k, v in env.items() if v is not None})
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    completed = subprocess.run([*prefix, str(binary), *args], cwd=workdir, env=full_env,
                               timeout=timeout, stdin=subprocess.DEVNULL, **popen)
    return Run(completed, [s for s in secrets if s])


def run_in_pty(argv, *, cwd, env, columns=100, rows=30, timeout=120):
    """Runs `argv` with standard output and standard error on one
    pseudo-terminal of `columns` x `rows`, as in an operator's terminal
    window. Returns the exit status and every byte the terminal received."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=follower, stderr=follower,
                            start_new_session=True)
    os.close(follower)
    received = bytearray()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([leader], [], [], 0.5)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # EIO: the last writer has gone
            break
        if not chunk:
            break
        received += chunk
    os.close(leader)
    rc = proc.wait(timeout=30)
    return rc, bytes(received)


def time_outs(response=RESPONSE_TIMEOUT):
    """Settings under which a device that holds a step fails the run within
    seconds."""
    return {"KR250_CONNECT_TIMEOUT_SECONDS": "5", "KR250_RESPONSE_TIMEOUT_SECONDS": str(response),
            "KR250_INSTALL_TIMEOUT_SECONDS": "60"}


def update(binary, device, workdir, env=None, *, secrets=(), **kw):
    """Runs kr250-update against `device` with the settings that name it and
    `env` over them; the run records how long it took (elapsed) and when it
    ended (ended_at)."""
    started = time.monotonic()
    run = run_update(binary, device.exec_prefix(), workdir, {**device.env(), **(env or {})},
                     secrets=[device.password, *secrets], **kw)
    run.elapsed = time.monotonic() - started
    run.ended_at = time.time()
    return run


def assert_updated(device, package, name, reboots=1):
    """Asserts that `device` holds `package` and the key file, installed the
    release, and set its clock and rebooted once per update."""
    assert device.device_path(PACKAGE_PATH).read_bytes() == package.read_bytes(), name
    assert device.device_path(KEY_PATH).read_bytes() == packages.key_file_text(), name
    assert device.device_path(packages.MARKER).read_text() == "installed\n", name
    assert device.shim_log() == [CLOCK_SET, "reboot"] * reboots, (name, device.shim_log())


def assert_complete_run(run, device, package, name):
    """Asserts a clean run that updated `device` with `package` over two
    logins and ended each connection without an SSH disconnect message."""
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), (name, run)
    assert_updated(device, package, name)
    log = device.server_log()
    assert len(device.connections()) == 2 and device.password_checks() == [True, True], (name, log)
    assert device.disconnect_messages() == [], f"{name}: the program sent an SSH disconnect message"
    assert "Failed assertion" not in log, (name, log)


def assert_untouched(device, name):
    """Asserts that `device` ran nothing, holds nothing in /tmp and, where
    it is OpenSSH, got no request on a channel."""
    assert device.shim_log() == [], (name, device.shim_log())
    assert list(device.device_path("/tmp").iterdir()) == [], name
    if device.kind == "openssh":
        # OpenSSH logs every request on a channel (exec, subsystem, env, pty) at DEBUG1.
        assert "session_input_channel_req" not in device.server_log(), name


def install_previous_release(device):
    """Gives the device's /home what an earlier release left there; returns
    it as snapshot_home() sees it."""
    home = device.device_path("/home")
    scripts = home / "webserver" / "scripts"
    scripts.mkdir(parents=True, exist_ok=True)
    (scripts / "0-Install.sh").write_text("#!/bin/sh\necho the previous release\n")
    (scripts / "0-Install.sh").chmod(0o755)
    (home / "webserver" / "VERSION").write_text("previous release\n")
    (home / "WebserverKR250.tar.gz").write_bytes(b"the previous release's archive\n")
    return snapshot_home(device)


def snapshot_home(device):
    """Every path under the device's /home with its mode and, for a file, its bytes."""
    home = device.device_path("/home")
    return {str(p.relative_to(home)): (p.lstat().st_mode, p.read_bytes() if p.is_file() else None)
            for p in sorted(home.rglob("*"))}


def assert_package_refused(run, device, home_before, reason, name):
    """Asserts a run that the device's verdict on the package ended after
    the unpack command: status 101, a PackageRefused with `reason`, nothing
    installed, no reboot, and /home as the earlier release left it."""
    assert (run.rc, run.lines) == (101, lines_up_to("80% done")), (name, run)
    text = run.diagnostic["text"]
    assert f'PackageRefused {{ reason: "{reason}", ' in text, (name, text)
    assert run.stderr.splitlines()[1].startswith("hint: "), (name, run.stderr)
    assert "nothing was unpacked, the install did not start and the device was not rebooted" in run.stderr, name
    assert device.shim_log() == [CLOCK_SET], (name, device.shim_log())
    assert not device.device_path(packages.MARKER).exists(), f"{name}: the install ran"
    assert snapshot_home(device) == home_before, f"{name}: /home changed"


# What the program prints per login with KR250_SHOW_SSH_DETAILS=1.
SSH_DETAILS = re.compile(r"^ssh: (?P<banner>SSH-2\.0-\S+(?: \S+)?): key exchange (?P<kex>\S+), "
                         r"host key (?P<host_key>\S+), cipher (?P<cipher>\S+), MAC (?P<mac>\S+)$", re.M)


def logins(run):
    """The SSH details line of each login of a run, as dicts."""
    return [m.groupdict() for m in SSH_DETAILS.finditer(run.stderr)]
