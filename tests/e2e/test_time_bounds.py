"""Every wait ends on time, whatever the device does: kr250-update against
fault devices that answer too late, a trickle at a time, never, or without
end, each run timed against the step's budget (response time-out 3 s)."""
import contextlib
import re
import time

import pytest

from tests.e2e.conftest import LINES, MARGIN, MIB, RESPONSE_TIMEOUT, put_package, run_update, time_outs

from tests.lab import cpu_group
from tests.lab.fault_device import FaultDevice

pytestmark = pytest.mark.timeout(120)

# device_factory starts fault devices here.
DEVICE = FaultDevice
INSTALL_TIMEOUT = 4

# Whichever step waited, a time-out is the same record.
TIMED_OUT = re.escape('IoError::Os { code: 110, kind: TimedOut, message: "Connection timed out" }')


def lost(phase):
    """The record of a device that stopped answering altogether in `phase`."""
    return re.escape(f'ConnectionLost {{ phase: "{phase}", cause: "stopped answering", silent_s: ')


def row(id, faults, *, rc, record, since, bound, pad=0, env=None, workstation="full"):
    """One device behaviour: the exit status, a regex for the diagnostic
    record (None: a clean run), the device event the time is counted from
    ((event, fields); None: the program's start) and the bound; the
    workstation's CPU (a cpu_group profile) where it matters."""
    return pytest.param(faults, rc, record, since, bound, pad, env or {}, workstation, id=id)


@contextlib.contextmanager
def workstation_cpu(profile):
    """(prefix, environment) that run the program on a CPU of `profile`."""
    if profile == "full":
        yield [], {}
        return
    group = cpu_group.CpuGroup(profile).create()
    try:
        join = " && ".join(f"echo $$ > {f}" for f in group.procs_files)
        yield ["sh", "-c", join + ' && exec "$@"', "sh"], group.environment
    finally:
        group.remove()


CASES = [
    # libssh2 1.10 leaks its curve25519 key pair here: the sanitized build's
    # one suppressed leak (tests/lsan-suppressions.txt)
    row("device-silent-during-the-key-exchange", {"freeze_after_kexinit": True}, rc=101, record=TIMED_OUT,
        since=("connect", {}), bound=RESPONSE_TIMEOUT + MARGIN),
    row("reboot-end-of-file-then-silence", {"eof_then_freeze": "reboot"}, rc=0, record=None,
        since=("exec", {"name": "reboot"}), bound=RESPONSE_TIMEOUT + MARGIN),
    # the reboot has one response time-out from taking its channel (here
    # opened just in time, its confirmation late) to its channel's close
    row("reboot-channel-confirmed-late-then-silence",
        {"server_version": "dropbear_2022.83", "delay_channel_open": [2, 3, 2.5], "freeze_on_exec": "reboot"},
        rc=0, record=None, since=("channel_open", {"conn": 2, "channel": 3}), bound=RESPONSE_TIMEOUT + MARGIN),
    # the device sends nothing more at all: its keep-alive goes unanswered, so
    # the connection is lost, whether the watch's limit or the step's
    # time-out ends first
    row("sink-never-answers-the-start", {"sink_silent": "start"}, rc=101,
        record=lost("transfer"),
        since=("exec", {"name": "scp"}), bound=RESPONSE_TIMEOUT + MARGIN),
    row("sink-never-answers-the-header", {"sink_silent": "header"}, rc=101,
        record=lost("transfer"),
        since=("scp_header", {"channel": 1}), bound=RESPONSE_TIMEOUT + MARGIN),
    row("sink-never-answers-the-end-of-file", {"sink_silent": "end"}, rc=101,
        record=lost("transfer"),
        since=("scp_final_status_request", {"channel": 1}), bound=RESPONSE_TIMEOUT + MARGIN),
    row("sink-answer-trickled", {"trickle_sink_answer": RESPONSE_TIMEOUT - 1}, rc=101, record=TIMED_OUT,
        since=("scp_final_status_request", {"channel": 1}), bound=2 * RESPONSE_TIMEOUT + MARGIN),
    row("window-opened-one-byte-at-a-time", {"trickle_window": 0.5}, rc=101, record=TIMED_OUT,
        since=("window_trickle", {"channel": 1}), bound=2 * RESPONSE_TIMEOUT + MARGIN, pad=3 * MIB),
    # the device takes the header and no more of the data, and never answers
    # the exec; each look for its answer between writes reads under the
    # data's bound, also when the device sends faster than the workstation
    # decrypts (AES-GCM on a slow CPU without AES instructions): the
    # header's budget, then the data's stall time-out
    row("ignore-flood-instead-of-the-scp-answer",
        {"flood_unanswered_exec": "scp", "ciphers": ["aes128-gcm@openssh.com"], "window": 100}, rc=101,
        record=TIMED_OUT, since=("exec", {"name": "scp"}), bound=2 * RESPONSE_TIMEOUT + MARGIN, pad=3 * MIB,
        workstation="embedded"),
    row("ignore-flood-during-install", {"ignore_flood": "install"}, rc=101, record=TIMED_OUT,
        since=("exec", {"name": "install"}), bound=INSTALL_TIMEOUT + MARGIN,
        env={"KR250_INSTALL_TIMEOUT_SECONDS": str(INSTALL_TIMEOUT)}),
    row("endless-output-during-install", {"endless_output": "install"}, rc=101, record=TIMED_OUT,
        since=("exec", {"name": "install"}), bound=INSTALL_TIMEOUT + MARGIN,
        env={"KR250_INSTALL_TIMEOUT_SECONDS": str(INSTALL_TIMEOUT)}),
    # the install time-out stays at 60 s: a missed end would wait for it
    row("extended-data-type-2-before-a-clean-end", {"extended_data": {"install": (2, b"x" * 100_000)}},
        rc=0, record=None, since=("exec", {"name": "install"}), bound=RESPONSE_TIMEOUT + MARGIN),
    # TCP gives up on the unacknowledged data a little before the stall
    # time-out (2.7 s against 3 s here), so the loss is told as such, unless
    # a busy machine's timers let the stall time-out end first; the lost-link
    # table (a 5 s response time-out) pins the loss's record
    row("every-packet-dropped-mid-upload", {"drop_packets_after_upload_bytes": 256 * 1024}, rc=101,
        record=lost("transfer") + "|" + TIMED_OUT, since=("packets_dropped", {}),
        bound=RESPONSE_TIMEOUT + MARGIN, pad=3 * MIB),
    # a device that stops answering while a command works quietly is found
    # by its keep-alives within the response time-out, not the install's
    row("device-silent-while-the-install-runs", {"freeze_on_exec": "install"}, rc=101,
        record=lost("install command"), since=("exec", {"name": "install"}), bound=RESPONSE_TIMEOUT + MARGIN),
    row("device-silent-while-the-unpack-runs", {"freeze_on_exec": "unpack"}, rc=101,
        record=lost("unpack command"), since=("exec", {"name": "unpack"}), bound=RESPONSE_TIMEOUT + MARGIN),
    # a command that works quietly for several response time-outs on a device
    # that answers its keep-alives runs to its end
    row("install-quiet-for-three-response-time-outs", {"run_seconds": {"install": 3 * RESPONSE_TIMEOUT}},
        rc=0, record=None, since=("exec", {"name": "install"}), bound=3 * RESPONSE_TIMEOUT + MARGIN),
]


@pytest.mark.parametrize("faults,rc,record,since,bound,pad,env,workstation", CASES)
def test_every_wait_ends_within_its_budget(binary, device_factory, workdir, shelf,
                                           faults, rc, record, since, bound, pad, env, workstation):
    device = device_factory(**faults)
    put_package(workdir, shelf.get("ok", pad))
    settings = {**device.env(), **time_outs(), **env}
    with workstation_cpu(workstation) as (prefix, cpu_env):
        started = time.time()
        run = run_update(binary, prefix + device.exec_prefix(), workdir, {**settings, **cpu_env},
                         secrets=[device.password])
        ended = time.time()
    assert run.rc == rc, run
    if record is None:
        assert (run.lines, run.stderr) == (LINES, ""), run
    else:
        assert re.search(record, run.diagnostic["text"]), run
    start = started
    if since is not None:
        event, fields = since
        start = device.wait_event(event, timeout=1, **fields)["t"]
    assert ended - start < bound, f"ended {ended - start:.1f} s after {since or 'the start'}: {run}"
