"""The fleet playbook (fleet/update.yml) run by ansible-playbook for real
against several lab devices at once.

ansible-playbook runs in a workstation namespace (tests/lab/workstation.py)
that routes an address of its own to each device, so the playbook and the
inventory are exactly what an operator runs: the playbook knows nothing of
the lab. Every kr250-update it starts runs in one shared release directory.
"""
import re

import pytest

from tests.e2e.conftest import CLOCK_SET, assert_untouched, assert_updated, connections
from tests.e2e.fleet_run import fleet_of

from tests.lab import packages
from tests.lab.device_contract import PACKAGE_NAME, PACKAGE_PATH

# One worker runs both tests, one after the other: a parallel run timed while
# the other test updates its fleet would measure the machine's two CPUs.
pytestmark = [pytest.mark.timeout(300), pytest.mark.xdist_group("fleet")]

# Takes a while, as a real installation does while it stops and restarts the
# webserver (the workstation only waits meanwhile), and fails on a device where
# the marker cannot be written, as a real install script fails on a device
# whose state it did not expect.
INSTALL_SECONDS = 2
INSTALL_SCRIPT = f"""#!/bin/sh
set -e
sleep {INSTALL_SECONDS}
echo installed > {packages.MARKER}
echo 'Webserver KR250 installed'
"""


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    """The operator's release directory: the package, nothing else."""
    directory = tmp_path_factory.mktemp("release")
    packages.build_package(directory / PACKAGE_NAME, script_text=INSTALL_SCRIPT)
    return directory


def snapshot(directory):
    return sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns, p.read_bytes())
                  for p in directory.iterdir())


@pytest.fixture
def fleet(tmp_path, binary, release):
    with fleet_of(tmp_path, binary, release) as f:
        yield f


def test_fleet_is_updated_in_parallel(fleet, release):
    names = [f"kr250-{n}" for n in ("a", "b", "c", "d")]
    for name in names:
        fleet.add(name)
    before = snapshot(release)

    parallel = fleet.play(names, forks=4, batch_size=4, max_fail_percentage=0)
    assert parallel.rc == 0, parallel
    assert parallel.summary() == {name: ["updated"] for name in names}, parallel
    for name in names:
        assert_updated(fleet.devices[name], release / PACKAGE_NAME, name)
        assert len(connections(fleet.devices[name])) == 2, name

    # The same fleet, one device after the other.
    one_by_one = fleet.play(names, forks=1, batch_size=4, max_fail_percentage=0)
    assert one_by_one.rc == 0, one_by_one
    for name in names:
        assert_updated(fleet.devices[name], release / PACKAGE_NAME, name, reboots=2)

    assert snapshot(release) == before, "a run changed the shared release directory"
    ratio = one_by_one.elapsed / parallel.elapsed
    print(f"fleet of {len(names)}: forks=4 {parallel.elapsed:.1f} s, forks=1 {one_by_one.elapsed:.1f} s, "
          f"ratio {ratio:.2f}; updates at once: forks=4 {parallel.overlap:.2f} on average, "
          f"{parallel.most_at_once} at most; forks=1 {one_by_one.most_at_once} at most")
    # How far the updates overlapped does not depend on how busy the machine
    # is; the times do (the lab's devices and Ansible share its CPUs).
    assert one_by_one.most_at_once == 1 and len(one_by_one.lifetimes) == 4, one_by_one.lifetimes
    assert parallel.most_at_once >= 3 and parallel.overlap > 1.5, parallel.lifetimes
    assert ratio > 1.2, f"the parallel run was not clearly faster: {ratio:.2f}"


def test_failed_devices_are_reported_and_a_failing_batch_stops_the_run(fleet, release):
    names = [f"kr250-{n}" for n in ("a", "b", "c", "d", "e", "f", "g")]
    for name in names:
        fleet.add(name)
    wrong_key, failing_install, wrong_password, other_product = (
        fleet.devices[n] for n in ("kr250-b", "kr250-c", "kr250-f", "kr250-g"))
    # The inventory holds another device's digest for kr250-b and a password of
    # its own for kr250-f; on kr250-c the install script meets a directory
    # where it writes its marker; kr250-g has not the secret key the release
    # is encrypted for.
    digests = {"kr250-b": fleet.devices["kr250-a"].host_key_sha256}
    passwords = {"kr250-f": "Wrong-pw-123"}
    failing_install.device_path(packages.MARKER).mkdir(parents=True)
    other_product.forget_secret_keys()

    mixed = fleet.play(names, forks=7, batch_size=7, max_fail_percentage=50, digests=digests,
                       passwords=passwords, verbose=True)
    assert mixed.rc == 2, mixed
    summary = mixed.summary()
    assert set(summary) == set(names), mixed
    assert {n: s[0] for n, s in summary.items() if s[0] == "updated"} == {
        n: "updated" for n in ("kr250-a", "kr250-d", "kr250-e")}, mixed
    # The update task fails each failed device on a line of its own, with the
    # program's diagnostic and hint under it as printed.
    task_lines = mixed.update_task_lines()
    failures = [("kr250-b", "Starting Update...", "HostKeyMismatch", wrong_key.host_key_sha256),
                ("kr250-c", "95% done", "CommandFailed", "Is a directory"),
                ("kr250-f", "20% done", "SshError", 'msg: "Authentication failed (username/password)"'),
                ("kr250-g", "80% done", "PackageRefused", 'reason: "not encrypted for this device"')]
    for name, last, record, detail in failures:
        state, diagnostic, hint = summary[name]
        assert state == f'FAILED with exit status 101 after "{last}"', (name, summary[name])
        assert diagnostic.startswith("thread 'main' failed: ") and record in diagnostic, (name, diagnostic)
        assert detail in diagnostic, (name, diagnostic)
        assert hint.startswith("hint: "), (name, hint)
        fatal = f'fatal: [{name}]: FAILED! kr250-update ended with exit status 101 after "{last}"'
        assert fatal in task_lines, (name, task_lines)
        assert task_lines[task_lines.index(fatal) + 1:][:2] == [f"  {diagnostic}", f"  {hint}"], (name, task_lines)
        assert f"ok: [{name}]" not in mixed.output, name
    for name in ("kr250-a", "kr250-d", "kr250-e"):
        assert any(line.startswith(f"changed: [{name}]") for line in task_lines), (name, task_lines)
        assert_updated(fleet.devices[name], release / PACKAGE_NAME, name)
    assert "skipping:" not in mixed.output, mixed
    assert mixed.advice() == "kr250-b,kr250-c,kr250-f,kr250-g", mixed
    assert re.search(r"^kr250-f +: ok=0 +changed=0 +unreachable=0 +failed=1 ", mixed.output, re.M), mixed
    assert "Accepted password" not in wrong_key.server_log() and wrong_key.shim_log() == []
    assert not wrong_key.device_path(PACKAGE_PATH).exists()
    assert failing_install.shim_log() == [CLOCK_SET], "rebooted after a failed install"
    assert wrong_password.password_checks() == [False]
    assert_untouched(wrong_password, "kr250-f")
    assert other_product.shim_log() == [CLOCK_SET], "rebooted after a refused package"

    # Batches of two, and more than a quarter failed stops the run: the first
    # batch passes, the second fails on kr250-b, and the run never starts the
    # third.
    seen = {name: len(connections(device)) for name, device in fleet.devices.items()}
    stopped = fleet.play(["kr250-a", "kr250-d", "kr250-b", "kr250-e", "kr250-c"], forks=2,
                         batch_size=2, max_fail_percentage=25, digests=digests)
    assert stopped.rc == 2, stopped
    summary = stopped.summary()
    assert [summary[n][0] for n in ("kr250-a", "kr250-d", "kr250-e")] == ["updated"] * 3, stopped
    assert summary["kr250-b"][0].startswith("FAILED"), stopped
    assert summary["kr250-c"] == ["not updated (the run stopped before its batch)"], stopped
    assert stopped.advice() == "kr250-b,kr250-c", stopped
    assert stopped.output.count("NO MORE HOSTS LEFT") == 1, stopped
    assert "skipping:" not in stopped.output, stopped
    for name in ("kr250-a", "kr250-d", "kr250-e"):
        assert_updated(fleet.devices[name], release / PACKAGE_NAME, name, reboots=2)
    assert len(connections(failing_install)) == seen["kr250-c"], "a device after the failing batch was touched"
    assert failing_install.shim_log() == [CLOCK_SET]


def test_check_mode_checks_every_device_and_changes_none(fleet, release):
    names = ["kr250-a", "kr250-b", "kr250-c"]
    for name in names:
        fleet.add(name)
    digests = {"kr250-b": fleet.devices["kr250-a"].host_key_sha256}

    # No failure allowed, and half of the first batch fails: a check goes on
    # through every batch all the same.
    checked = fleet.play(names, forks=2, batch_size=2, max_fail_percentage=0, digests=digests, check=True)
    assert checked.rc == 2, checked
    summary = checked.summary()
    assert {n: summary[n] for n in ("kr250-a", "kr250-c")} == {"kr250-a": ["ready"], "kr250-c": ["ready"]}, checked
    state, diagnostic, hint = summary["kr250-b"]
    assert state == 'FAILED with exit status 101 after "Starting Check..."', checked
    assert "HostKeyMismatch" in diagnostic and hint.startswith("hint: "), checked
    assert checked.advice() == "kr250-b", checked
    task_lines = checked.update_task_lines()
    assert [line for line in task_lines if line.startswith(("ok:", "changed:"))] == \
        ["ok: [kr250-a]", "ok: [kr250-c]"], task_lines
    for name in names:
        device = fleet.devices[name]
        assert_untouched(device, name)
        assert len(connections(device)) == 1, name
        assert device.password_checks() == ([] if name == "kr250-b" else [True]), name
    assert not (release / "kr250-update.conf").exists()

    # The fleet's allow_unsigned_package reaches each program as its setting.
    refused = fleet.play(["kr250-a"], forks=1, batch_size=1, max_fail_percentage=0, check=True,
                         extra_vars=["kr250_allow_unsigned_package=maybe"])
    state, diagnostic, hint = refused.summary()["kr250-a"]
    assert 'SettingError { setting: "allow_unsigned_package"' in diagnostic, refused
    assert "KR250_ALLOW_UNSIGNED_PACKAGE" in hint, refused

def test_inventory_and_playbook_mistakes_name_the_variable_or_the_path(fleet, release):
    device = fleet.add("kr250-a")
    address, digest = fleet.addresses["kr250-a"], device.host_key_sha256
    entries = {
        # A misspelt variable: the device has no address.
        "kr250-b": {"kr250_adress": "198.51.100.12", "kr250_host_key_sha256": digest},
        # kr250-a under a second name.
        "kr250-c": {"kr250_address": address, "kr250_host_key_sha256": digest},
        # A digest the program refuses: the program's SettingError, and the variable that gave it.
        "kr250-d": {"kr250_address": "198.51.100.14", "kr250_host_key_sha256": "SHA256:abc"},
    }
    names = ["kr250-a", "kr250-b", "kr250-c", "kr250-d"]
    mixed = fleet.play(names, forks=4, batch_size=4, max_fail_percentage=100, entries=entries)
    assert mixed.rc == 2, mixed
    summary = mixed.summary()
    assert summary["kr250-a"] == ["updated"], mixed
    assert summary["kr250-b"] == [
        "FAILED, kr250-update was not started",
        "kr250_address is not set for this device in the inventory (the inventory has kr250_adress: did you "
        "mean kr250_address?)"], mixed
    assert summary["kr250-c"] == [
        "FAILED, kr250-update was not started",
        f"kr250_address {address} is also the address of kr250-a in this inventory: one device under two names "
        "is updated (or checked) once, by kr250-a; remove one of the entries"], mixed
    state, diagnostic, hint, inventory = summary["kr250-d"]
    assert state.startswith("FAILED with exit status 101") and 'SettingError { setting: "host_key_sha256"' in diagnostic
    assert inventory == "in the inventory: host_key_sha256 is kr250_host_key_sha256 of this device", mixed
    assert "fatal: [kr250-b]: FAILED! kr250-update was not started" in mixed.update_task_lines(), mixed
    assert_updated(device, release / PACKAGE_NAME, "kr250-a")
    assert len(connections(device)) == 2, "the device's second name reached it"

    # The program and the release directory, as the playbook's variables give them.
    missing = fleet.play(["kr250-a"], forks=1, batch_size=1, max_fail_percentage=0,
                         extra_vars=["kr250_update_program=kr250-update-not-installed",
                                     f"kr250_release_dir={release}-gone"])
    assert missing.rc == 2, missing
    assert missing.summary()["kr250-a"] == [
        "FAILED, kr250-update was not started",
        "kr250_update_program: kr250-update-not-installed is not on this machine's PATH (/usr/sbin:/usr/bin:/sbin:"
        "/bin): install it, or give its path with -e kr250_update_program=/path/to/kr250-update",
        f"kr250_release_dir: {release}-gone is no directory on this machine: give the directory that holds "
        "WebserverKR250.tar.gz.gpg with -e kr250_release_dir=DIR"], missing
    assert len(connections(device)) == 2

