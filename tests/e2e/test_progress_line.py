"""The operator's progress line, in a real pseudo-terminal, against a device
behind a rate-limited link so that the upload takes a few seconds.

The terminal's output is replayed through a terminal emulator (pyte): what
the operator sees at the end is the eight status lines and nothing of the
meter. Without a terminal on standard error, or with KR250_PROGRESS=0,
nothing of it is written at all.
"""
import re

import pyte
import pytest

from tests.e2e.conftest import LINES, MIB, put_package, run_in_pty, update

from tests.lab import link, packages

pytestmark = pytest.mark.timeout(180)

COLUMNS, ROWS = 100, 30
RATE_MBIT = 8
PAD_BYTES = 3 * MIB  # about 3 s at 8 Mbit/s
METER = re.compile(rb"Uploading  [\d.]+ [KMG]iB of [\d.]+ [KMG]iB +(\d+)%")
BUSY = re.compile(rb"Installing  \d+:\d\d")
# The install script takes a while, so that the quiet indicator shows.
SLOW_SCRIPT = packages.SCRIPTS["ok"].replace("exit 0", "sleep 2.5\nexit 0")


@pytest.fixture(scope="module")
def slow_package(tmp_path_factory):
    out = tmp_path_factory.mktemp("slow") / "WebserverKR250.tar.gz.gpg"
    packages.build_package(out, pad_bytes=PAD_BYTES, script_text=SLOW_SCRIPT)
    return out


@pytest.fixture
def linked_device(device_factory):
    return device_factory(link=link.Link(rate_mbit=RATE_MBIT))


def _environment(device, extra=None):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "TERM": "xterm"}
    env.update(device.env())
    env.update(extra or {})
    return env


def run_in_terminal(binary, device, workdir, extra_env=None, timeout=120):
    """Runs the program with standard output and standard error on one
    pseudo-terminal, as in an operator's terminal window. Returns the exit
    status and every byte the terminal received."""
    return run_in_pty([*device.exec_prefix(), str(binary)], cwd=workdir, env=_environment(device, extra_env),
                      columns=COLUMNS, rows=ROWS, timeout=timeout)


def final_screen(received):
    screen = pyte.Screen(COLUMNS, ROWS)
    pyte.ByteStream(screen).feed(received)
    return [row.rstrip() for row in screen.display]


def test_meter_moves_in_a_terminal_and_leaves_only_the_status_lines(binary, linked_device, workdir,
                                                                  slow_package):
    put_package(workdir, slow_package)
    rc, received = run_in_terminal(binary, linked_device, workdir)
    assert linked_device.password.encode() not in received
    assert rc == 0, received.decode(errors="replace")
    percents = [int(m.group(1)) for m in METER.finditer(received)]
    assert len(set(percents)) >= 5, f"the meter did not visibly move: {percents}"
    assert percents == sorted(percents), f"the meter went backwards: {percents}"
    assert percents[-1] == 100, percents
    assert BUSY.search(received), "no line naming the install while the install script ran"
    screen = final_screen(received)
    shown = [row for row in screen if row]
    assert shown == LINES, "the terminal's final screen:\n" + "\n".join(screen)
    # The meter never shares a row with a status line: each status line
    # starts at the beginning of a row.
    for line in LINES:
        assert re.search(rb"(?:^|[\r\n])" + re.escape(line.encode()) + rb"\r\n", received), \
            f"{line!r} was not written from the start of a row"


def test_progress_off_in_a_terminal_writes_only_the_status_lines(binary, linked_device, workdir,
                                                                 slow_package):
    put_package(workdir, slow_package)
    rc, received = run_in_terminal(binary, linked_device, workdir, {"KR250_PROGRESS": "0"})
    assert rc == 0, received.decode(errors="replace")
    # The terminal turns each line feed into CR LF; nothing else is there.
    assert received == "".join(f"{line}\r\n" for line in LINES).encode(), received


@pytest.mark.parametrize("stderr_to", ["pipe", "file"], ids=["stderr-pipe", "stderr-file"])
def test_no_meter_when_standard_error_is_not_a_terminal(binary, linked_device, workdir, slow_package,
                                                        tmp_path, stderr_to):
    put_package(workdir, slow_package)
    if stderr_to == "pipe":
        run = update(binary, linked_device, workdir)
        err = run.stderr.encode()
    else:
        with open(tmp_path / "stderr.txt", "wb") as f:
            run = update(binary, linked_device, workdir, stderr=f)
        err = (tmp_path / "stderr.txt").read_bytes()
    assert run.rc == 0, run
    assert run.lines == LINES
    assert err == b"", err


def test_a_failure_after_the_meter_leaves_only_the_lines_and_the_diagnostic(binary, device_factory, workdir,
                                                                          slow_package):
    # The device's /tmp holds 1 MiB: the sink refuses the package once all of
    # it has been sent, after the meter ran.
    device = device_factory(link=link.Link(rate_mbit=RATE_MBIT), tmp="tiny")
    put_package(workdir, slow_package)
    rc, received = run_in_terminal(binary, device, workdir)
    assert device.password.encode() not in received
    assert rc == 101, received.decode(errors="replace")
    assert METER.search(received), "the meter never showed"
    screen = final_screen(received)
    text = "\n".join(row for row in screen if row)
    assert [row for row in screen if row][:3] == LINES[:3], text
    assert "ScpSinkError" in text and "Uploading" not in text, text
    assert re.search(rb"(?:^|[\r\n])thread 'main' failed: ", received), "the diagnostic shares a row"
