"""Lab devices behind one workstation namespace (tests/lab/workstation.py),
and ansible-playbook's run of the fleet playbook (fleet/update.yml) against
them, as an operator runs it: the playbook and the inventory know nothing of
the lab."""
import contextlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

from tests.e2e.conftest import REPO

from tests.lab import device_host, workstation

FLEET = REPO / "fleet"
PASSWORD = "Fl33t-Kr250-pw"
VAULT_PASSWORD = "vault-of-the-fleet-test"
SUMMARY_LINE = re.compile(r"^  (?P<device>kr250-\w+): (?P<state>.*)$")
UPDATE_TASK = "TASK [Run kr250-update for the device]"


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

    def write_inventory(self, order, digests, passwords, entries=None):
        """An inventory of the devices in `order`, as inventory.yml lays one
        out, with the password in an encrypted group_vars file beside it
        (`passwords`: other ones, in plain text, for some devices). `entries`
        gives some names their variables as they stand (a name there needs
        no device)."""
        self.runs += 1
        directory = self.tmp_path / f"inventory{self.runs}"
        (directory / "group_vars" / "kr250").mkdir(parents=True)

        def variables(name):
            if entries and name in entries:
                return entries[name]
            found = {"kr250_address": self.addresses[name],
                     "kr250_host_key_sha256": digests.get(name, self.devices[name].host_key_sha256)}
            if name in passwords:
                found["kr250_password"] = passwords[name]
            return found

        hosts = "".join(f"    {name}:\n" + "".join(f"      {key}: \"{value}\"\n" for key, value in variables(name).items())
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
             verbose=False, check=False, entries=None, extra_vars=()):
        inventory = self.write_inventory(order, digests or {}, passwords or {}, entries)
        argv = [*self.ws.exec_prefix(), "ansible-playbook", "-i", str(inventory), "update.yml",
                "--vault-password-file", str(self.vault_password_file), "--forks", str(forks),
                "-e", f"kr250_release_dir={self.release}",
                "-e", f"kr250_update_program={self.binary}",
                "-e", f"kr250_batch_size={batch_size}",
                "-e", f"kr250_max_fail_percentage={max_fail_percentage}"]
        for extra in extra_vars:
            argv += ["-e", extra]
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



@contextlib.contextmanager
def fleet_of(tmp_path, binary, release):
    """Yields an empty Fleet behind a fresh workstation that runs `binary` on
    `release`; stops its devices on the way out."""
    assert shutil.which("ansible-playbook") and shutil.which("nft"), \
        "the fleet tests need Debian's ansible-core and nftables (scripts/install-deps.sh)"
    with workstation.Workstation() as ws:
        fleet = Fleet(tmp_path, ws, binary, release)
        try:
            yield fleet
        finally:
            fleet.stop()
