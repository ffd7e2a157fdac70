"""The upload against devices that return their window late: Dropbear returns
it once a third of its window (-W) is used, asyncssh (the fault device) once
half is. A 6 MiB package must arrive whole and the update complete; against
OpenSSH, which returns window early, the program still bounds how much of
the upload the device holds."""
import re

import pytest

from tests.e2e.conftest import LINES, MIB, RESPONSE_TIMEOUT, put_package, started_devices, update

from tests.lab import device_host as dh
from tests.lab.fault_device import FaultDevice, PACKAGE_PATH

pytestmark = pytest.mark.timeout(120)

PACKAGE_PAD = 6 * MIB


def dropbear(window):
    def start(tmp_path):
        return dh.DeviceHost(tmp_path, server="dropbear", receive_window=window)
    return start


def fault_device(window):
    def start(tmp_path):
        return FaultDevice(tmp_path, window=window)
    return start


def received(device):
    """The package as the device stored it."""
    if isinstance(device, FaultDevice):
        return device.files().get(PACKAGE_PATH)
    return device.device_path(PACKAGE_PATH).read_bytes()


ROWS = {"dropbear-W-2MiB": dropbear(2 * MIB), "dropbear-W-8MiB": dropbear(8 * MIB),
        "asyncssh-window-2MiB": fault_device(2 * MIB)}


@pytest.mark.parametrize("row", ROWS)
def test_package_arrives_whole_on_a_device_that_returns_window_late(binary, tmp_path, workdir, shelf, row):
    make_device = ROWS[row]
    with started_devices(tmp_path, make_device) as make:
        device = make()
        package = put_package(workdir, shelf.get("ok", PACKAGE_PAD)).read_bytes()
        # A stalled upload fails within seconds instead of at the default time-out.
        run = update(binary, device, workdir, {"KR250_RESPONSE_TIMEOUT_SECONDS": str(RESPONSE_TIMEOUT)})
        assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), (row, run)
        stored = received(device)
        assert stored is not None and len(stored) == len(package), \
            (row, None if stored is None else len(stored), len(package))
        assert stored == package, f"{row}: the stored package differs from the one sent"


# sshd at DEBUG2: "channel 0: window 1998848 sent adjust 98304"
ADJUST = re.compile(r"channel \d+: window (\d+) sent adjust (\d+)")
OPENSSH_WINDOW = 2 * MIB


def test_openssh_device_holds_a_bounded_part_of_the_upload(binary, tmp_path, workdir, shelf):
    # OpenSSH's sshd copies all it holds for the sink as each packet arrives;
    # the window it has left when it returns some tells how much of the
    # package it held. The program keeps at most 512 KiB unreturned from
    # where each stream of the package starts, and it starts twice: before
    # and after the device's answer to the file's header. Filling the whole
    # 2 MiB window instead leaves more than 1 MiB held at about half of the
    # adjustments; a hold stretched by a busy machine may raise the bound for
    # a moment, so most, not all, adjustments count.
    with started_devices(tmp_path, dh.DeviceHost) as make:
        device = make(server="openssh-9.2", sshd_options=["LogLevel DEBUG2"])
        put_package(workdir, shelf.get("ok", PACKAGE_PAD))
        run = update(binary, device, workdir)
        assert (run.rc, run.lines) == (0, LINES), run
        held = [OPENSSH_WINDOW - int(window) for window, _ in ADJUST.findall(device.server_log())]
        assert len(held) > 40, f"too few window adjustments logged: {len(held)}"
        within = [h for h in held if h <= MIB]
        assert len(within) >= 0.9 * len(held), f"held (bytes) at each adjustment: {held}"
