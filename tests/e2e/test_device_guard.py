"""The device's guard against two runs at once: the unpack command takes it
before anything else, a run from another workstation (which the
workstation's lock cannot see) is refused by it, and a failed run or the
reboot frees the device again. Against an OpenSSH device with dash and a
Dropbear device with BusyBox ash as root's shell."""
import os
import pathlib
import re
import subprocess
import time

import pytest

from tests.e2e.conftest import (CLOCK_SET, LINES, SANITIZER_OPTIONS, assert_complete_run, lines_up_to, put_package,
                                run_update, update)
from tests.lab import device_contract, packages, workstation

pytestmark = pytest.mark.timeout(180)

GUARD = device_contract.GUARD_PATH
# The first run's settings are the defaults: its guard's hold.
DEFAULT_HOLD = device_contract.program_commands()["guard_hold"]
BUSY = re.compile(r'DeviceBusy \{ address: "(?P<address>[^"]+)", lock: "' + re.escape(GUARD) +
                  r' on the device, taken at uptime (?P<taken>\d+) s(?: by (?P<by>[^,]+))?, expires at uptime '
                  r'(?P<expires>\d+) s, in (?P<left>\d+) s" \}')
BUSY_HINT = "hint: another update run (from another workstation, or one that was cut off from the device) holds "

servers_and_shells = pytest.mark.parametrize("device_factory,shell", [("openssh", "dash"), ("dropbear", "busybox")],
                                             indirect=["device_factory"])


def boot_id():
    return pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip()


def uptime():
    """The device's uptime in whole seconds: a lab device runs on the machine's kernel."""
    return int(float(pathlib.Path("/proc/uptime").read_text().split()[0]))


def assert_refused_by_guard(run, address, name):
    assert (run.rc, run.lines) == (101, lines_up_to("80% done")), (name, run)
    busy = BUSY.search(run.diagnostic["text"])
    assert busy and busy["address"] == address, (name, run.diagnostic["text"])
    assert run.stderr.splitlines()[1].startswith(BUSY_HINT + address + ": "), (name, run.stderr)
    return busy


def wait_for(what, condition, process=None, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"{what} did not happen"
        assert process is None or process.poll() is None, f"the first run ended before {what}"
        time.sleep(0.05)


@servers_and_shells
def test_run_from_another_workstation_is_refused_while_the_first_installs(
        binary, device_factory, workdir, shelf, shell):
    device = device_factory(shell=shell)
    package = put_package(workdir, shelf.get("quiet"))
    device.device_path(packages.INSTALL_HOLD).touch()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", **device.env()}
    env.update({k: os.environ[k] for k in SANITIZER_OPTIONS if k in os.environ})
    first = subprocess.Popen([*device.exec_prefix(), str(binary)], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for("the first run's install", lambda: device.device_path(packages.STARTED_MARKER).exists(), first)
        # Another workstation reaches the device at an address of its own, so
        # the workstation's lock (one per address and network) is not shared.
        with workstation.Workstation() as ws:
            address = ws.attach(device)
            second = run_update(binary, ws.exec_prefix(), workdir, {**device.env(), "KR250_DEVICE_ADDRESS": address},
                                secrets=[device.password])
        busy = assert_refused_by_guard(second, address, shell)
        # The first run's guard, taken from inside the device's own network.
        assert busy["by"] == device.address, busy.groupdict()
        assert int(busy["expires"]) - int(busy["taken"]) == DEFAULT_HOLD, busy.groupdict()
        assert abs(int(busy["left"]) - (int(busy["expires"]) - uptime())) <= 2, busy.groupdict()
        # The second run's unpack ended before it set the clock.
        assert device.shim_log() == [CLOCK_SET], device.shim_log()
    finally:
        device.device_path(packages.INSTALL_HOLD).unlink(missing_ok=True)
        out, err = first.communicate(timeout=60)
    assert (first.returncode, out.decode().splitlines(), err) == (0, LINES, b""), err
    # One install, one reboot, which took the guard with it.
    assert device.shim_log() == [CLOCK_SET, "reboot"], device.shim_log()
    assert device.device_path(packages.MARKER).read_text() == "installed\n"
    assert not device.device_path(GUARD).exists()
    assert device.device_path(device_contract.PACKAGE_PATH).read_bytes() == package.read_bytes()


# (row, the guard's content as a function of the boot id and the uptime, or
# None for no file; None where the run goes on, else the address the refusal
# names, "" for none)
GUARD_ROWS = [
    ("no guard", None, None),
    ("another boot's", lambda b, t: f"ffffffff-0000-4000-8000-000000000000 {t + 3600} {t} 203.0.113.9\n", None),
    ("expired", lambda b, t: f"{b} {t - 1} {t - 7381} 203.0.113.9\n", None),
    ("emptied by a failed run", lambda b, t: "", None),
    ("words", lambda b, t: "not a guard at all\n", None),
    ("octal expiry", lambda b, t: f"{b} 0{t + 3600} {t} 203.0.113.9\n", None),
    ("an expression for its expiry", lambda b, t: f"{b} {t}+3600 {t} 203.0.113.9\n", None),
    ("an expiry too long for the shell", lambda b, t: f"{b} {'9' * 30} {t} 203.0.113.9\n", None),
    ("held, by an address", lambda b, t: f"{b} {t + 3600} {t - 5} 203.0.113.9\n", "203.0.113.9"),
    ("held, with no address", lambda b, t: f"{b} {t + 3600} {t - 5} \n", ""),
]


@servers_and_shells
def test_the_guard_found_on_the_device_decides_whether_the_run_goes_on(
        binary, device_factory, workdir, shelf, shell):
    device = device_factory(shell=shell)
    package = put_package(workdir, shelf.get("ok"))
    for name, content, held_by in GUARD_ROWS:
        guard = device.device_path(GUARD)
        guard.unlink(missing_ok=True)
        device.device_path(packages.MARKER).unlink(missing_ok=True)
        (device.workdir / "state/shim.log").unlink(missing_ok=True)
        if content is not None:
            guard.write_text(content(boot_id(), uptime()))
        written = guard.read_bytes() if guard.exists() else None
        run = update(binary, device, workdir)
        row = f"{shell}: {name}"
        if held_by is None:
            assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), (row, run)
            assert device.shim_log() == [CLOCK_SET, "reboot"], (row, device.shim_log())
            assert not guard.exists(), f"{row}: the reboot left the guard"
            continue
        busy = assert_refused_by_guard(run, device.address, row)
        assert (busy["by"] or "") == held_by, (row, busy.groupdict())
        # Nothing ran past the guard: no clock, no gpg, no install.
        assert device.shim_log() == [], (row, device.shim_log())
        assert guard.read_bytes() == written, f"{row}: the refused run changed the guard"
        assert not device.device_path(packages.MARKER).exists(), row
    assert device.device_path(device_contract.PACKAGE_PATH).read_bytes() == package.read_bytes()


@servers_and_shells
def test_without_the_device_s_uptime_the_run_goes_on_without_a_guard(binary, device_factory, workdir, shelf, shell):
    device = device_factory(shell=shell)
    package = put_package(workdir, shelf.get("ok"))
    hidden = device.run_on_device("mount --bind /dev/null /proc/uptime")
    assert hidden.returncode == 0, hidden.stderr
    run = update(binary, device, workdir)
    assert_complete_run(run, device, package, f"{shell}: no uptime")
    assert not device.device_path(GUARD).exists(), f"{shell}: a guard was taken without the device's uptime"


@pytest.mark.parametrize("row,failing", [("failed install", {"script": "fail"}),
                                         ("refused package", {"form": "bad-signature"})])
@servers_and_shells
def test_a_failed_run_frees_the_device_for_the_next_at_once(binary, device_factory, workdir, shelf, shell, row,
                                                            failing):
    device = device_factory(shell=shell)
    row = f"{shell}: {row}"
    put_package(workdir, shelf.get(**failing))
    failed = update(binary, device, workdir)
    assert failed.rc == 101 and "DeviceBusy" not in failed.stderr, (row, failed)
    assert device.device_path(GUARD).read_bytes() == b"", f"{row}: the guard was not emptied"
    package = put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), (row, run)
    assert device.device_path(device_contract.PACKAGE_PATH).read_bytes() == package.read_bytes(), row
    assert device.device_path(packages.MARKER).read_text() == "installed\n", row
