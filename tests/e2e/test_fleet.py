"""The fleet playbook (fleet/update.yml) run by ansible-playbook for real
against several lab devices at once.

ansible-playbook runs in a workstation namespace (tests/lab/workstation.py)
that routes an address of its own to each device, so the playbook and the
inventory are exactly what an operator runs: the playbook knows nothing of
the lab. Every kr250-update it starts runs in one shared release directory.
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import REPO, connections

import device_host  # noqa: E402
import packages  # noqa: E402
import workstation  # noqa: E402

# One worker runs both tests, one after the other: a parallel run timed while
# the other test updates its fleet would measure the machine's two CPUs.
pytestmark = [pytest.mark.timeout(300), pytest.mark.xdist_group("fleet")]

FLEET = REPO / "fleet"
PASSWORD = "Fl33t-Kr250-pw"
VAULT_PASSWORD = "vault-of-the-fleet-test"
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
SUMMARY_LINE = re.compile(r"^  (?P<device>kr250-\w+): (?P<state>.*)$")
UPDATE_TASK = "TASK [Run kr250-update for the device]"


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    """The operator's release directory: the package, nothing else."""
    directory = tmp_path_factory.mktemp("release")
    packages.build_package(directory / "WebserverKR250.tar.gz.gpg", script_text=INSTALL_SCRIPT)
    return directory


def snapshot(directory):
    return sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns, p.read_bytes())
                  for p in directory.iterdir())


def processes():
    """{pid: (command line as ps shows it, network namespace, parent pid)} of
    every process of the machine."""
    found = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                found[int(entry.name)] = ((entry / "cmdline").read_bytes(),
                                          os.readlink(entry / "ns" / "net"), parent)
            except (OSError, IndexError, ValueError):
                pass
    return found


class Play:
    def __init__(self, rc, output, elapsed, lifetimes):
        self.rc = rc
        self.output = output
        self.elapsed = elapsed
        # (first seen, last seen) of each kr250-update process, 0.1 s apart.
        self.lifetimes = lifetimes
        assert PASSWORD not in self.output, "the device password appeared in Ansible's output"
        assert VAULT_PASSWORD not in self.output, "the vault password appeared in Ansible's output"

    @property
    def overlap(self):
        """How many updates ran at once on average: the sum of their
        lifetimes over the time from the first start to the last end."""
        span = max(end for _, end in self.lifetimes) - min(start for start, _ in self.lifetimes)
        return sum(end - start for start, end in self.lifetimes) / span

    @property
    def most_at_once(self):
        return max(sum(1 for s, e in self.lifetimes if s <= t <= e) for t, _ in self.lifetimes)

    def summary(self):
        """The fleet summary: {device: [state line, diagnostic lines...]}."""
        blocks = self.output.split("FLEET SUMMARY")
        assert len(blocks) == 2, f"not one fleet summary printed:\n{self.output}"
        entries, current = {}, None
        for line in blocks[1].split("PLAY RECAP")[0].splitlines():
            m = SUMMARY_LINE.match(line)
            if m:
                current = entries.setdefault(m["device"], [])
                current.append(m["state"])
            elif current is not None and line.startswith("    "):
                current.append(line.strip())
        return entries

    def advice(self):
        """The --limit argument the summary advises, or None."""
        m = re.search(r"^Not (updated|checked): .* with: --limit (\S+)$", self.output, re.M)
        return m and m[2]

    def update_task_lines(self):
        """The lines printed under the update task, up to the next banner."""
        blocks = self.output.split(UPDATE_TASK)
        assert len(blocks) > 1, f"the update task did not run:\n{self.output}"
        return [line for block in blocks[1:] for line in re.split(r"\n(?:TASK|PLAY|NO MORE|FLEET)", block)[0].splitlines()]

    def __repr__(self):
        return f"Play(rc={self.rc}, elapsed={self.elapsed:.1f}) output:\n{self.output}"


class Fleet:
    """Lab devices behind one workstation, and the inventory that names them."""

    def __init__(self, tmp_path, ws, binary, release):
        self.tmp_path = tmp_path
        self.ws = ws
        self.binary = binary
        self.release = release
        self.devices = {}
        self.addresses = {}
        self.home = tmp_path / "ansible-home"
        self.home.mkdir()
        self.vault_password_file = tmp_path / "vault-password"
        self.vault_password_file.write_text(VAULT_PASSWORD + "\n")
        self.vault_password_file.chmod(0o600)
        self.runs = 0

    def add(self, name, **knobs):
        device = device_host.DeviceHost(self.tmp_path / name, password=PASSWORD, **knobs).start()
        self.devices[name] = device
        self.addresses[name] = self.ws.attach(device)
        return device

    def stop(self):
        for device in self.devices.values():
            device.stop()

    def write_inventory(self, order, digests, passwords):
        """An inventory of the devices in `order`, as inventory.yml lays one
        out, with the password in an encrypted group_vars file beside it
        (`passwords`: other ones, in plain text, for some devices)."""
        self.runs += 1
        directory = self.tmp_path / f"inventory{self.runs}"
        (directory / "group_vars" / "kr250").mkdir(parents=True)
        hosts = "".join(
            f"    {name}:\n      kr250_address: {self.addresses[name]}\n"
            f"      kr250_host_key_sha256: \"{digests.get(name, self.devices[name].host_key_sha256)}\"\n"
            + (f"      kr250_password: \"{passwords[name]}\"\n" if name in passwords else "")
            for name in order)
        inventory = directory / "inventory.yml"
        inventory.write_text("kr250:\n  hosts:\n" + hosts +
                             "  vars:\n    kr250_password: \"{{ vault_kr250_password }}\"\n")
        vault = directory / "group_vars" / "kr250" / "vault.yml"
        vault.write_text(f"vault_kr250_password: {PASSWORD}\n")
        subprocess.run(["ansible-vault", "encrypt", "--vault-password-file",
                        str(self.vault_password_file), str(vault)],
                       check=True, capture_output=True, env=self.env())
        assert PASSWORD not in vault.read_text()
        return inventory

    def env(self):
        return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "HOME": str(self.home),
                "ANSIBLE_NOCOLOR": "1"}

    def play(self, order, *, forks, batch_size, max_fail_percentage, digests=None, passwords=None,
             verbose=False, check=False):
        inventory = self.write_inventory(order, digests or {}, passwords or {})
        argv = [*self.ws.exec_prefix(), "ansible-playbook", "-i", str(inventory), "update.yml",
                "--vault-password-file", str(self.vault_password_file), "--forks", str(forks),
                "-e", f"kr250_release_dir={self.release}",
                "-e", f"kr250_update_program={self.binary}",
                "-e", f"kr250_batch_size={batch_size}",
                "-e", f"kr250_max_fail_percentage={max_fail_percentage}"]
        if verbose:
            argv.append("-vvv")
        if check:
            argv.append("--check")
        # While it runs, no command line on the machine may hold the password
        # (one that does is readable by every user with ps).
        lifetimes = {}
        program = str(self.binary).encode()
        started = time.monotonic()
        with tempfile.TemporaryFile() as out:
            process = subprocess.Popen(argv, cwd=FLEET, env=self.env(), stdout=out,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                while process.poll() is None:
                    now = time.monotonic()
                    assert now - started < 240, "ansible-playbook did not end"
                    seen = processes()
                    for pid, (line, net, parent) in seen.items():
                        assert PASSWORD.encode() not in line, "the password appeared on a command line"
                        # Other tests run the same program in namespaces of their own;
                        # a sanitized build's leak checker is a child with the same command line.
                        if line.startswith(program) and net == self.ws.net_id and \
                                not seen.get(parent, (b"",))[0].startswith(program):
                            lifetimes[pid] = (lifetimes.get(pid, (now, now))[0], now)
                    time.sleep(0.1)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            elapsed = time.monotonic() - started
            out.seek(0)
            output = out.read().decode(errors="replace")
        return Play(process.returncode, output, elapsed, list(lifetimes.values()))


@pytest.fixture
def fleet(tmp_path, binary, release):
    assert shutil.which("ansible-playbook") and shutil.which("nft"), \
        "the fleet tests need Debian's ansible-core and nftables (scripts/install-deps.sh)"
    with workstation.Workstation() as ws:
        f = Fleet(tmp_path, ws, binary, release)
        try:
            yield f
        finally:
            f.stop()


def assert_updated(device, release, reboots=1):
    name = device.workdir.name
    package = release / "WebserverKR250.tar.gz.gpg"
    assert device.device_path("/tmp/WebserverKR250.tar.gz.gpg").read_bytes() == package.read_bytes(), name
    assert device.device_path("/tmp/pk.txt").read_bytes() == packages.key_file_text(), name
    assert device.device_path(packages.MARKER).read_text() == "installed\n", name
    assert device.shim_log() == ["date --set=2023-12-05", "reboot"] * reboots, (name, device.shim_log())


def test_fleet_is_updated_in_parallel(fleet, release):
    names = [f"kr250-{n}" for n in ("a", "b", "c", "d")]
    for name in names:
        fleet.add(name)
    before = snapshot(release)

    parallel = fleet.play(names, forks=4, batch_size=4, max_fail_percentage=0)
    assert parallel.rc == 0, parallel
    assert parallel.summary() == {name: ["updated"] for name in names}, parallel
    for name in names:
        assert_updated(fleet.devices[name], release)
        assert len(connections(fleet.devices[name])) == 2, name

    # The same fleet, one device after the other.
    one_by_one = fleet.play(names, forks=1, batch_size=4, max_fail_percentage=0)
    assert one_by_one.rc == 0, one_by_one
    for name in names:
        assert_updated(fleet.devices[name], release, reboots=2)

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


def assert_untouched(device, name):
    assert device.shim_log() == [], (name, device.shim_log())
    assert list(device.device_path("/tmp").iterdir()) == [], name
    # OpenSSH logs every request on a channel (exec, subsystem, env, pty) at DEBUG1.
    assert "session_input_channel_req" not in device.server_log(), name


def test_failed_devices_are_reported_and_a_failing_batch_stops_the_run(fleet, release):
    names = [f"kr250-{n}" for n in ("a", "b", "c", "d", "e", "f")]
    for name in names:
        fleet.add(name)
    wrong_key, failing_install, wrong_password = (fleet.devices[n] for n in ("kr250-b", "kr250-c", "kr250-f"))
    # The inventory holds another device's digest for kr250-b and a password of
    # its own for kr250-f; on kr250-c the install script meets a directory
    # where it writes its marker.
    digests = {"kr250-b": fleet.devices["kr250-a"].host_key_sha256}
    passwords = {"kr250-f": "Wrong-pw-123"}
    failing_install.device_path(packages.MARKER).mkdir(parents=True)

    mixed = fleet.play(names, forks=6, batch_size=6, max_fail_percentage=50, digests=digests,
                       passwords=passwords, verbose=True)
    assert mixed.rc == 2, mixed
    summary = mixed.summary()
    assert set(summary) == set(names), mixed
    assert {n: s[0] for n, s in summary.items() if s[0] == "updated"} == {
        n: "updated" for n in ("kr250-a", "kr250-d", "kr250-e")}, mixed
    # Each failed device is failed on the update task's own line, its
    # diagnostic and hint under it as the program printed them.
    task_lines = mixed.update_task_lines()
    failures = [("kr250-b", "Starting Update...", "HostKeyMismatch", wrong_key.host_key_sha256),
                ("kr250-c", "95% done", "CommandFailed", "Is a directory"),
                ("kr250-f", "20% done", "SshError", 'msg: "Authentication failed (username/password)"')]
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
        assert_updated(fleet.devices[name], release)
    assert "skipping:" not in mixed.output, mixed
    assert mixed.advice() == "kr250-b,kr250-c,kr250-f", mixed
    assert re.search(r"^kr250-f +: ok=0 +changed=0 +unreachable=0 +failed=1 ", mixed.output, re.M), mixed
    assert "Accepted password" not in wrong_key.server_log() and wrong_key.shim_log() == []
    assert not wrong_key.device_path("/tmp/WebserverKR250.tar.gz.gpg").exists()
    assert failing_install.shim_log() == ["date --set=2023-12-05"], "rebooted after a failed install"
    assert wrong_password.password_checks() == [False]
    assert_untouched(wrong_password, "kr250-f")

    # Batches of two, and more than a quarter failed stops the run: the first
    # batch passes, the second fails on kr250-b, the third is never started.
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
        assert_updated(fleet.devices[name], release, reboots=2)
    assert len(connections(failing_install)) == seen["kr250-c"], "a device after the failing batch was touched"
    assert failing_install.shim_log() == ["date --set=2023-12-05"]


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
