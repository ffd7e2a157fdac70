"""A device lost in the middle of a run: for each phase (the transfer, the
unpack command, the install command), each way of losing it (every packet
dropped, the connection reset, its SSH server killed; tests/lab/outage.py)
and both lab servers, kr250-update ends within one response time-out of the
cut with a ConnectionLost record and a hint that names the phase and what
the device holds; nothing after the cut phase runs on the device; once the
device answers again, a second run completes (after a reboot of the device
where the cut run's guard still holds it). Beside the table: commands
that work quietly on a live link are waited for, and a fleet's summary tells
a device cut off during its install.

The device sits behind a field link (tests/lab/link.py), so the program's
TCP peer is another host: rate-limited in the transfer rows so that the
upload lasts a few seconds. The unpack and install commands work without a
word for as long as the row holds them.
"""
import concurrent.futures
import os
import re
import time
from dataclasses import dataclass

import pytest

from tests.e2e.conftest import (CLOCK_SET, LINES, LOST_LINK_RESPONSE_TIMEOUT, MARGIN, MIB, RESPONSE_TIMEOUT,
                                both_servers, lines_up_to, put_package, time_outs, update)
from tests.e2e.fleet_run import fleet_of

from tests.lab import device_host, link, outage, packages
from tests.lab.device_contract import GUARD_PATH, PACKAGE_PATH

pytestmark = pytest.mark.timeout(120)

SETTINGS = time_outs(LOST_LINK_RESPONSE_TIMEOUT)
# Large enough that the device cannot have been sent all of it (OpenSSH's
# SSH window is 2 MiB) when the cut comes; 16 Mbit/s spreads it over two
# seconds.
TRANSFER_PAD = 4 * MIB
TRANSFER_RATE_MBIT = 16
CUT_AFTER_BYTES = 256 * 1024
# More than OpenSSH's SSH window, at a rate that drains the window (8.4 s)
# slower than the response time-out.
SLOW_RATE_MBIT = 2
SLOW_PAD = 3 * MIB

RECORD = re.compile(r'ConnectionLost \{ phase: "(?P<phase>[^"]*)", cause: "(?P<cause>[^"]*)", '
                    r'silent_s: (?P<silent_s>\d+)'
                    r'(?:, package_sent: (?P<package_sent>\d+), package_size: (?P<package_size>\d+))? \}')
# A device whose server was killed ends the connection itself: closed, or
# reset where it still held data it had not read; never silence.
CAUSES = {"dropped": {"stopped answering"}, "reset": {"reset"}, "killed": {"closed", "reset"}}


def file_size(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return 0


def hold_nothing(device):
    pass


def hold_install(device):
    device.device_path(packages.INSTALL_HOLD).touch()


def release_holds(device):
    device.hold_decrypt(False)
    device.device_path(packages.INSTALL_HOLD).unlink(missing_ok=True)


@dataclass(frozen=True)
class Phase:
    record: str          # the phase as the record names it
    last_line: str       # the last status line printed before it
    hint: tuple          # words its hint holds
    pad: int             # padding of the package
    rate_mbit: float     # the link's rate (None: unlimited)
    hold: object         # makes the phase last until release_holds()
    # Whether a run is inside the phase, at its quiet work: a device killed
    # while its gpg writes the keyring keeps a broken keyring.
    started: object
    shim_log: list       # the device's shim log after a cut there: nothing later ran


PHASES = {
    "transfer": Phase("transfer", "20% done", ("during the transfer", "nothing ran on the device"),
                      TRANSFER_PAD, TRANSFER_RATE_MBIT, hold_nothing,
                      lambda d: file_size(d.device_path(PACKAGE_PATH)) >= CUT_AFTER_BYTES, []),
    "unpack": Phase("unpack command", "80% done",
                    ("while the unpack command ran", "the install did not start"), 0, None,
                    lambda d: d.hold_decrypt(), lambda d: d.decrypt_waiting(), [CLOCK_SET]),
    "install": Phase("install command", "95% done",
                     ("while the install command ran", "may have finished, failed or still be running"),
                     0, None, hold_install, lambda d: d.device_path(packages.STARTED_MARKER).exists(),
                     [CLOCK_SET]),
}

ROWS = [pytest.param(server, phase, way, id=f"{server}-{phase}-{way}")
        for server in device_host.SERVERS for phase in PHASES for way in outage.WAYS]


def run_cut(binary, device, workdir, phase, way):
    """Runs kr250-update and cuts the device in `way` once the run is inside
    `phase`; returns (run, outage, seconds from the cut to the program's end)."""

    def timed_run():
        run = update(binary, device, workdir, SETTINGS)
        return run, time.monotonic()

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(timed_run)
        deadline = time.monotonic() + 60
        while not phase.started(device):
            assert not pending.done(), f"the run ended before the {phase.record}: {pending.result()[0]}"
            assert time.monotonic() < deadline, f"the run did not reach the {phase.record}"
            time.sleep(0.02)
        lost = outage.cut(device, way)
        run, ended = pending.result()
    return run, lost, ended - lost.at


@pytest.mark.parametrize("device_factory,phase_name,way", ROWS, indirect=["device_factory"])
def test_lost_device_is_told_within_the_response_timeout(binary, device_factory, workdir, shelf,
                                                          phase_name, way):
    phase = PHASES[phase_name]
    device = device_factory(link=link.Link(rate_mbit=phase.rate_mbit))
    package = put_package(workdir, shelf.get("quiet", phase.pad))
    phase.hold(device)

    run, lost, elapsed = run_cut(binary, device, workdir, phase, way)
    print(f"{way} in the {phase.record}: ended {elapsed:.2f} s after the cut; {run.stderr.strip()}")
    try:
        assert run.rc == 101, run
        assert run.lines == lines_up_to(phase.last_line), run
        record = RECORD.search(run.diagnostic["text"])
        assert record, run
        assert record["phase"] == phase.record, run
        assert record["cause"] in CAUSES[way], run
        hint = [l for l in run.stderr.splitlines() if l.startswith("hint: ")]
        assert len(hint) == 1 and all(w in hint[0] for w in phase.hint), run
        assert elapsed <= LOST_LINK_RESPONSE_TIMEOUT + MARGIN, f"ended {elapsed:.1f} s after the cut: {run}"
        # The device was last heard at most one keep-alive interval before the
        # cut; a device gone silent was waited for a whole response time-out.
        silent_s = int(record["silent_s"])
        assert silent_s <= elapsed + LOST_LINK_RESPONSE_TIMEOUT / 3 + 1, run
        assert way != "dropped" or silent_s >= LOST_LINK_RESPONSE_TIMEOUT - 1, run
        if phase_name == "transfer":
            received = file_size(device.device_path(PACKAGE_PATH))
            sent, size = int(record["package_sent"]), int(record["package_size"])
            assert size == package.stat().st_size and received <= sent <= size, (received, run)
        else:
            assert record["package_sent"] is None, run
        assert device.shim_log() == phase.shim_log, f"ran on the device after the cut: {device.shim_log()}"
        assert phase_name == "install" or not device.device_path(packages.STARTED_MARKER).exists(), \
            "the install started after the cut"
    finally:
        release_holds(device)
        lost.restore()

    again = update(binary, device, workdir, SETTINGS)
    if way != "killed" and phase_name != "transfer" and "DeviceBusy" in again.stderr:
        # The cut run's guard still holds the device that stayed up: its
        # command went on there, or ended without a word. A reboot frees it.
        assert again.rc == 101 and f'lock: "{GUARD_PATH} on the device, ' in again.diagnostic["text"], again
        assert device.run_on_device("reboot").returncode == 0
        again = update(binary, device, workdir, SETTINGS)
    assert (again.rc, again.lines, again.stderr) == (0, LINES, ""), again
    assert device.device_path(packages.MARKER).read_text() == "installed\n"
    assert device.shim_log()[-1] == "reboot", device.shim_log()


@both_servers
def test_quiet_commands_on_a_live_link_are_waited_for(binary, device_factory, workdir, shelf):
    """The unpack and the install command each work without a word for half
    as long again as the response time-out: the device answers the
    keep-alives, so the run waits for them and completes."""
    device = device_factory(link=link.Link())
    put_package(workdir, shelf.get("quiet"))
    device.hold_decrypt()
    hold_install(device)

    def quiet_for(started, release):
        deadline = time.monotonic() + 30
        while not started(device):
            assert time.monotonic() < deadline, "the run did not get there"
            time.sleep(0.02)
        time.sleep(1.5 * LOST_LINK_RESPONSE_TIMEOUT)
        release()

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(update, binary, device, workdir, SETTINGS)
        try:
            quiet_for(PHASES["unpack"].started, lambda: device.hold_decrypt(False))
            quiet_for(PHASES["install"].started,
                      lambda: device.device_path(packages.INSTALL_HOLD).unlink())
        finally:
            release_holds(device)
        run = pending.result()
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
    assert device.shim_log() == [CLOCK_SET, "reboot"]


LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


@both_servers
def test_stepped_wall_clock_leaves_a_quiet_install_alone(binary, device_factory, workdir, shelf, tmp_path):
    """The workstation's wall clock steps back 100 s and then forward 200 s
    while the install works without a word for 12 s, four response
    time-outs: keep-alives and waits run on the monotonic clock, so the run
    completes."""
    device = device_factory()
    put_package(workdir, shelf.get("quiet"))
    hold_install(device)
    clock = tmp_path / "faketime"
    clock.write_text("+0\n")
    env = {**time_outs(), "LD_PRELOAD": LIBFAKETIME,
           "FAKETIME_TIMESTAMP_FILE": str(clock), "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    if "ASAN_OPTIONS" in os.environ:
        # libfaketime is loaded ahead of the sanitizer's runtime.
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(update, binary, device, workdir, env)
        try:
            deadline = time.monotonic() + 30
            while not PHASES["install"].started(device):
                assert time.monotonic() < deadline, "the run did not get to the install"
                time.sleep(0.02)
            for offset in ("-100", "+100"):
                time.sleep(4 / 3 * RESPONSE_TIMEOUT)
                clock.write_text(f"{offset}\n")
            time.sleep(4 / 3 * RESPONSE_TIMEOUT)
        finally:
            release_holds(device)
        run = pending.result()
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), (device_factory.server, run)
    assert device.shim_log() == [CLOCK_SET, "reboot"], device_factory.server


@pytest.fixture
def quiet_release(tmp_path):
    """A release directory whose settings file sets the response time-out,
    and whose package's install works quietly while a device holds it."""
    directory = tmp_path / "release"
    directory.mkdir(mode=0o700)
    packages.build_package(directory / "WebserverKR250.tar.gz.gpg", script="quiet")
    conf = directory / "kr250-update.conf"
    conf.write_text(f"response_timeout_seconds = {LOST_LINK_RESPONSE_TIMEOUT}\n")
    conf.chmod(0o600)
    return directory


@pytest.mark.xdist_group("fleet")
def test_fleet_summary_tells_the_install_cut_off(tmp_path, binary, quiet_release):
    """A fleet of two where one device's cable is pulled while its install
    runs: the summary shows that device's ConnectionLost and its hint, the
    other device is updated."""
    with fleet_of(tmp_path, binary, quiet_release) as fleet:
        fleet.add("kr250-a")
        cut_off = fleet.add("kr250-b")
        hold_install(cut_off)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            pending = pool.submit(fleet.play, ["kr250-a", "kr250-b"], forks=2, batch_size=2,
                                  max_fail_percentage=100)
            deadline = time.monotonic() + 120
            while not PHASES["install"].started(cut_off):
                assert not pending.done() and time.monotonic() < deadline, "kr250-b's install did not start"
                time.sleep(0.05)
            outage.cut(cut_off, "dropped")
            play = pending.result()
    summary = play.summary()
    assert summary["kr250-a"] == ["updated"], play
    state, diagnostic, hint = summary["kr250-b"]
    assert state == 'FAILED with exit status 101 after "95% done"', play
    record = RECORD.search(diagnostic)
    assert record and (record["phase"], record["cause"]) == ("install command", "stopped answering"), play
    assert hint.startswith("hint: ") and all(w in hint for w in PHASES["install"].hint), play
    assert cut_off.shim_log() == [CLOCK_SET], "rebooted after the install was cut off"


@both_servers
def test_slow_upload_on_a_live_link_is_waited_for(binary, device_factory, workdir, shelf):
    """An upload over a link so slow that the package's data queued ahead of
    anything else the program sends takes longer than the response time-out
    to drain: the device answers all along, so the run completes."""
    device = device_factory(link=link.Link(rate_mbit=SLOW_RATE_MBIT))
    put_package(workdir, shelf.get("quiet", SLOW_PAD))
    started = time.monotonic()
    run = update(binary, device, workdir, SETTINGS)
    print(f"{SLOW_PAD} bytes at {SLOW_RATE_MBIT} Mbit/s: {time.monotonic() - started:.1f} s")
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
