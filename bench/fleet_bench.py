"""The fleet playbook (fleet/update.yml) against the same job written with
Ansible's own modules (bench/fleet-ansible-modules.yml), on N lab devices.

    bench/fleet [--devices 1,8,32] [--pairs 3] [--pairs-at 32=2] [--forks 10] [--size 16]
    bench/fleet --summarize bench/results-fleet.json

Starts the largest fleet of lab devices once (Debian's sshd, each in
namespaces of its own, tests/lab/device_host.py) behind one workstation
namespace (tests/lab/workstation.py), as tests/e2e/fleet_run.py does; a run
with N devices uses the first N. For every N, `pairs` times: both playbooks,
one after the other, the side that goes first alternating from pair to pair.

  ours    ansible-playbook fleet/update.yml in fleet/, as fleet_run.py runs
          it: one batch of N devices, the password in an encrypted vault file
  theirs  ansible-playbook bench/fleet-ansible-modules.yml: copy of both files,
          then the three command lines as shell tasks, over OpenSSH with
          pipelining, password login through sshpass (ansible_password from
          the same vault file), host keys from a known hosts file

What one run records:
- wall time: ansible-playbook's start to its end;
- control CPU: the cpuacct time of a cgroup that ansible-playbook starts in,
  so every process it starts is in it (workers, kr250-update, ssh and the
  ControlPersist masters that outlive it: those are stopped once the playbook
  has ended, counted, and their time is in the figure);
- control memory: the memory cgroup's peak (memory.max_usage_in_bytes:
  processes' memory, page cache they created, kernel memory), and the peak of
  its resident anonymous memory sampled every 0.2 s (memory.stat rss);
- device CPU: the sum over the N devices of their cpuacct groups (the sshd and
  everything it started), read once the run's processes on the devices have
  ended;
- every device verified (the package byte-exact, the key file, the install
  marker, "date --set=2023-12-05" and "reboot" in the shim log) and then
  reset (the run's files, the shim log and the clock removed).

Ratios are ours/theirs per pair; results show their median and range.
Run as root with /usr/bin/python3.
"""
import argparse
import hashlib
import json
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench.bench import (BENCH, REPO, MiB, BenchError, cannot_run, descendants, fmt_ratio, med_range, package_dir,
                         rewrite_summary, shown_path, tool_version, tree_meta, verdict, write_results)
from tests.lab import device_contract, packages, workstation
from tests.lab import device_host as dh

FLEET = REPO / "fleet"
THEIRS_PLAYBOOK = BENCH / "fleet-ansible-modules.yml"
PASSWORD = "Fl33t-Bench-pw"
VAULT_PASSWORD = "vault-of-the-fleet-bench"
CPUACCT = pathlib.Path("/sys/fs/cgroup/cpuacct")
MEMORY = pathlib.Path("/sys/fs/cgroup/memory")
RUN_TIMEOUT = 1200
SAMPLE_INTERVAL = 0.2
SIDES = ("ours", "theirs")
DEVICE_FILES = ("/tmp/WebserverKR250.tar.gz.gpg", "/tmp/WebserverKR250.tar.gz", "/tmp/pk.txt",
                "/home/WebserverKR250.tar.gz", "/home/webserver", f"{dh.DEVICE_HOME}/.ansible")
SHIM_LOG = [device_contract.CLOCK_SET, "reboot"]


# The playbook's shell tasks, in order: the program's three command lines,
# which it gets as variables (command_vars), so that it runs exactly what the
# program sends.
THEIRS_SHELLS = ["{{ kr250_unpack_command }}", "{{ kr250_install_command }}", "{{ kr250_reboot_command }}"]


def check_command_texts():
    """Refuses to measure a peer that runs other command lines than the program."""
    import yaml
    tasks = yaml.safe_load(THEIRS_PLAYBOOK.read_text())[0]["tasks"]
    shells = [t["ansible.builtin.shell"] for t in tasks if "ansible.builtin.shell" in t]
    if shells != THEIRS_SHELLS:
        raise BenchError(f"{THEIRS_PLAYBOOK.name} runs {shells}, not the program's commands {THEIRS_SHELLS}")


def command_vars(directory):
    """A variables file (for -e @FILE) with the program's command lines."""
    path = directory / "commands.json"
    path.write_text(json.dumps({f"kr250_{name}_command": text for name, text in device_contract.COMMANDS.items()}))
    return path


# -- the control machine's share ------------------------------------------
class ControlGroup:
    """A cpuacct and a memory cgroup (v1) for one run's process tree."""

    def __init__(self, number):
        # cpu_group.remove_stale() removes kr250-<pid>-* groups whose owner is gone.
        self.name = f"kr250-{os.getpid()}-control{number}"
        self.dirs = [CPUACCT / self.name, MEMORY / self.name]

    def create(self):
        for d in self.dirs:
            d.mkdir()
        return self

    def prefix(self):
        """A command prefix that moves the command into both groups before it starts."""
        joins = "; ".join(f"echo 0 > {d / 'cgroup.procs'}" for d in self.dirs)
        return ["/bin/sh", "-c", f'{joins}; exec "$@"', "sh"]

    def pids(self):
        return [int(p) for p in (self.dirs[0] / "cgroup.procs").read_text().split()]

    def stop_leftovers(self):
        """Stops what outlived the command (SIGTERM, then SIGKILL after 5 s);
        returns their command names."""
        left = {}
        for pid in self.pids():
            try:
                left[pid] = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
                os.kill(pid, signal.SIGTERM)
            except (OSError, ProcessLookupError):
                pass
        deadline = time.monotonic() + 5
        while self.pids() and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while self.pids() and time.monotonic() < deadline:
            time.sleep(0.05)
        return sorted(left.values())

    def cpu(self):
        read = lambda name: int((self.dirs[0] / name).read_text()) / 1e9  # noqa: E731
        return {"cpu_s": read("cpuacct.usage"), "user_s": read("cpuacct.usage_user"),
                "sys_s": read("cpuacct.usage_sys")}

    def memory_peak(self):
        return int((self.dirs[1] / "memory.max_usage_in_bytes").read_text())

    def rss(self):
        for line in (self.dirs[1] / "memory.stat").read_text().splitlines():
            key, value = line.split()
            if key == "rss":
                return int(value)
        return 0

    def remove(self):
        if self.dirs[0].exists() and self.pids():
            self.stop_leftovers()
        for d in self.dirs:
            deadline = time.monotonic() + 5
            while d.exists() and time.monotonic() < deadline:
                try:
                    d.rmdir()
                except OSError:
                    time.sleep(0.05)


def _busy(pid):
    """Whether a device process is one of a run: neither a zombie nor the gpg-agent."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    name, state = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2]
    return state != "Z" and name != "gpg-agent"


# -- the fleet --------------------------------------------------------------
class FleetBench:
    def __init__(self, args):
        self.args = args
        self.cache = pathlib.Path(args.cache).resolve()
        self.cache.mkdir(parents=True, exist_ok=True)
        self.scratch = self.cache / "scratch"
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.scratch.mkdir()
        # A copy of the program: others may rebuild build/ while this runs.
        self.binary = self.cache / "kr250-update"
        shutil.copy2(pathlib.Path(args.binary).resolve(), self.binary)
        self.release = package_dir(self.cache, args.size, "ok", packages.SCRIPTS["ok"])
        self.package = self.release / dh.PACKAGE_NAME
        self.package_sha256 = hashlib.sha256(self.package.read_bytes()).hexdigest()
        self.key_text = packages.key_file_text()
        self.ws = None
        self.devices = []
        self.addresses = []
        self.runs = 0
        self.vault_password_file = self.scratch / "vault-password"
        self.vault_password_file.write_text(VAULT_PASSWORD + "\n")
        self.vault_password_file.chmod(0o600)
        self.homes = {side: self.scratch / f"home-{side}" for side in SIDES}
        for home in self.homes.values():
            home.mkdir()

    def start(self, count):
        self.ws = workstation.Workstation().create()
        for i in range(count):
            name = f"kr250-{i + 1:02d}"
            device = dh.DeviceHost(self.cache / "devices" / name, password=PASSWORD, reboot="record")
            shutil.rmtree(device.workdir, ignore_errors=True)
            self.devices.append(device)
            device.start()
            self.addresses.append(self.ws.attach(device))
        self.known_hosts = self.scratch / "known_hosts"
        lines = []
        for device, address in zip(self.devices, self.addresses):
            for kt in device.host_key_types:
                pub = device.workdir / f"etc/ssh/ssh_host_{kt}_key.pub"
                lines.append(f"{address} {' '.join(pub.read_text().split()[:2])}\n")
        self.known_hosts.write_text("".join(lines))

    def stop(self):
        for device in self.devices:
            try:
                device.stop()
            except Exception as error:  # noqa: BLE001 -- stop every device whatever one says
                print(f"stopping {device.workdir.name}: {error}", file=sys.stderr)
        if self.ws is not None:
            self.ws.delete()
        shutil.rmtree(self.cache / "devices", ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def names(self, n):
        return [d.workdir.name for d in self.devices[:n]]

    # -- inventories --------------------------------------------------------
    def env(self, side):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "HOME": str(self.homes[side]),
               "ANSIBLE_NOCOLOR": "1"}
        if side == "theirs" and self.args.theirs_ssh_args is not None:
            env["ANSIBLE_SSH_ARGS"] = self.args.theirs_ssh_args
        return env

    def inventory(self, side, n):
        """An inventory of the first n devices for `side`, the password in an
        encrypted group_vars file beside it."""
        self.runs += 1
        directory = self.scratch / f"inventory{self.runs}-{side}"
        (directory / "group_vars" / "kr250").mkdir(parents=True)
        hosts = ""
        for device, address in zip(self.devices[:n], self.addresses[:n]):
            if side == "ours":
                hosts += (f"    {device.workdir.name}:\n      kr250_address: {address}\n"
                          f"      kr250_host_key_sha256: \"{device.host_key_sha256}\"\n")
            else:
                hosts += f"    {device.workdir.name}:\n      ansible_host: {address}\n"
        if side == "ours":
            group = "    kr250_password: \"{{ vault_kr250_password }}\"\n"
        else:
            group = ("    ansible_user: root\n"
                     "    ansible_password: \"{{ vault_kr250_password }}\"\n"
                     "    ansible_python_interpreter: /usr/bin/python3\n"
                     f"    ansible_ssh_common_args: \"-o UserKnownHostsFile={self.known_hosts} "
                     "-o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes\"\n")
        inventory = directory / "inventory.yml"
        inventory.write_text("kr250:\n  hosts:\n" + hosts + "  vars:\n" + group)
        vault = directory / "group_vars" / "kr250" / "vault.yml"
        vault.write_text(f"vault_kr250_password: {PASSWORD}\n")
        subprocess.run(["ansible-vault", "encrypt", "--vault-password-file", str(self.vault_password_file),
                        str(vault)], check=True, capture_output=True, env=self.env(side))
        if PASSWORD in vault.read_text():
            raise BenchError("the vault file holds the password in plain text")
        return inventory

    def argv(self, side, n):
        inventory = self.inventory(side, n)
        common = ["-i", str(inventory), "--vault-password-file", str(self.vault_password_file),
                  "--forks", str(self.args.forks), "-e", f"kr250_release_dir={self.release}"]
        if side == "ours":
            return FLEET, ["ansible-playbook", *common, "update.yml",
                           "-e", f"kr250_update_program={self.binary}",
                           "-e", f"kr250_batch_size={n}", "-e", "kr250_max_fail_percentage=0"]
        return BENCH, ["ansible-playbook", *common, "-e", f"@{command_vars(inventory.parent)}", str(THEIRS_PLAYBOOK)]

    # -- devices ------------------------------------------------------------
    def reset(self, n):
        for device in self.devices[:n]:
            for path in DEVICE_FILES:
                p = device.device_path(path)
                if p.is_dir() and not p.is_symlink():
                    shutil.rmtree(p)
                elif p.exists() or p.is_symlink():
                    p.unlink()
            for name in ("shim.log", "clock"):
                (device.workdir / "state" / name).unlink(missing_ok=True)

    def verify(self, side, n):
        for device in self.devices[:n]:
            name = device.workdir.name
            got = device.device_path(device_contract.PACKAGE_PATH)
            if not got.exists() or hashlib.sha256(got.read_bytes()).hexdigest() != self.package_sha256:
                raise BenchError(f"{side}: {name} does not hold the package byte for byte")
            if device.device_path(device_contract.KEY_PATH).read_bytes() != self.key_text:
                raise BenchError(f"{side}: {name} does not hold the key file")
            marker = device.device_path(packages.MARKER)
            if not marker.exists() or marker.read_text() != "installed\n":
                raise BenchError(f"{side}: {name} has no install marker")
            if device.shim_log() != SHIM_LOG:
                raise BenchError(f"{side}: {name}'s shim log is {device.shim_log()}, not {SHIM_LOG}")

    def wait_devices_idle(self, n):
        """Waits (at most 10 s) until the devices run nothing but their listener
        and the gpg-agent that the first decrypt leaves running, as on a real device."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if not any(_busy(pid) for d in self.devices[:n] for pid in descendants(d.init_pid)):
                return True
            time.sleep(0.05)
        return False

    # -- one run ------------------------------------------------------------
    def run(self, side, n):
        self.reset(n)
        cwd, argv = self.argv(side, n)
        logins_before = [len(d.password_checks()) for d in self.devices[:n]]
        if not self.wait_devices_idle(n):
            raise BenchError("a device still runs processes of an earlier run")
        device_cpu_before = [d.cpu_seconds() for d in self.devices[:n]]
        group = ControlGroup(self.runs).create()
        rss_peak = [0]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    rss_peak[0] = max(rss_peak[0], group.rss())
                except OSError:
                    pass
                stop.wait(SAMPLE_INTERVAL)

        sampler = threading.Thread(target=sample, daemon=True)
        try:
            with tempfile.TemporaryFile() as out:
                sampler.start()
                started = time.monotonic()
                process = subprocess.Popen([*group.prefix(), *self.ws.exec_prefix(), *argv], cwd=cwd,
                                           env=self.env(side), stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=subprocess.STDOUT)
                try:
                    process.wait(timeout=RUN_TIMEOUT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                wall = time.monotonic() - started
                leftovers = group.stop_leftovers()
                stop.set()
                sampler.join()
                out.seek(0)
                output = out.read().decode(errors="replace")
            figures = group.cpu()
            figures.update(memory_peak_mib=group.memory_peak() / MiB, rss_peak_mib=rss_peak[0] / MiB)
        finally:
            stop.set()
            group.remove()
        if PASSWORD in output or VAULT_PASSWORD in output:
            raise BenchError(f"{side}: a password appeared in Ansible's output")
        if process.returncode != 0:
            raise BenchError(f"{side} with {n} devices: ansible-playbook ended with {process.returncode} "
                             f"after {wall:.1f} s:\n{output[-4000:]}")
        self.wait_devices_idle(n)
        device_cpu = [d.cpu_seconds() - b for d, b in zip(self.devices[:n], device_cpu_before)]
        self.verify(side, n)
        logins = [len(d.password_checks()) - b for d, b in zip(self.devices[:n], logins_before)]
        self.reset(n)
        figures.update(wall_s=wall, device_cpu_s=sum(device_cpu), device_cpu_max_s=max(device_cpu),
                       leftovers=leftovers, logins=sum(logins), exit_status=process.returncode)
        return figures


# -- results ----------------------------------------------------------------
def fmt_med(values, digits=1):
    m, lo, hi = med_range(values)
    return f"{m:.{digits}f} ({lo:.{digits}f}–{hi:.{digits}f})"


def summarize(data):
    meta = data["meta"]
    out = ["# The fleet playbook against Ansible's own modules", "",
           f"Measured {meta['date']} on {meta['machine']}; {meta['ansible']}, {meta['openssh']}; kr250-update "
           f"from the tree at commit {meta['commit']} ({meta['binary']}). Lab devices: Debian 12's sshd, "
           f"each in namespaces of its own, behind one workstation namespace; {meta['size_mib']} MiB package "
           f"({meta['package_bytes']} bytes), forks {meta['forks']}, ours in one batch of all devices. "
           "Pairs alternate which side goes first. A ratio is ours/theirs of one pair: its median in bold, "
           "its range in brackets; other figures are medians (ranges). Every device was verified after "
           "every run (package byte-exact, key file, install marker, clock set and reboot in the shim log) "
           "and reset before the next.", "",
           "- **ours**: `ansible-playbook fleet/update.yml` (one `kr250-update` per device, started by the "
           "action plugin in Ansible's worker);",
           "- **theirs**: `ansible-playbook bench/fleet-ansible-modules.yml` (`ansible.builtin.copy` of both "
           "files, three `ansible.builtin.shell` tasks; OpenSSH with pipelining and "
           + (f"`ssh_args` `{meta['theirs_ssh_args']}`" if meta.get("theirs_ssh_args") is not None else
              "Ansible's default `ssh_args`, `-C -o ControlMaster=auto -o ControlPersist=60s`")
           + "; password through sshpass; host keys from a known hosts file).", "",
           "Control CPU is the cpuacct time of the cgroup ansible-playbook started in (its workers, "
           "`kr250-update`, `ssh`, `sshpass`, and the ControlPersist masters, stopped when the playbook "
           "ended). Control memory is that cgroup's peak (`memory.max_usage_in_bytes`); the package was "
           "in the page cache before the run. Device CPU is the sum over the devices of their cpuacct "
           "groups.", "",
           "| devices | pairs | wall ours s | wall theirs s | wall ratio | control CPU ours s | control CPU "
           "theirs s | CPU ratio | ours CPU per device s | control peak memory ours / theirs MiB | "
           "device CPU ours s | device CPU theirs s | device CPU ratio | logins per device ours / theirs "
           "| left behind per run (theirs) |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    rows = {}
    for n_text, pairs in data["runs"].items():
        n = int(n_text)
        if not pairs:
            continue
        o = [p["ours"] for p in pairs]
        t = [p["theirs"] for p in pairs]
        get = lambda runs, key: [r[key] for r in runs]  # noqa: E731
        wall_ratio = [a / b for a, b in zip(get(o, "wall_s"), get(t, "wall_s"))]
        cpu_ratio = [a / b for a, b in zip(get(o, "cpu_s"), get(t, "cpu_s"))]
        dev_ratio = [a / b for a, b in zip(get(o, "device_cpu_s"), get(t, "device_cpu_s"))]
        left = sorted({len(r["leftovers"]) for r in t})
        rows[n] = {"wall_ratio": statistics.median(wall_ratio), "ours_wall": statistics.median(get(o, "wall_s")),
                   "ours_cpu_per_device": statistics.median(get(o, "cpu_s")) / n}
        out.append(
            f"| {n} | {len(pairs)} | {fmt_med(get(o, 'wall_s'))} | {fmt_med(get(t, 'wall_s'))} | "
            f"{fmt_ratio(wall_ratio)} | {fmt_med(get(o, 'cpu_s'))} | {fmt_med(get(t, 'cpu_s'))} | "
            f"{fmt_ratio(cpu_ratio)} | {statistics.median(get(o, 'cpu_s')) / n:.2f} | "
            f"{statistics.median(get(o, 'memory_peak_mib')):.0f} / {statistics.median(get(t, 'memory_peak_mib')):.0f} | "
            f"{fmt_med(get(o, 'device_cpu_s'))} | {fmt_med(get(t, 'device_cpu_s'))} | {fmt_ratio(dev_ratio)} | "
            f"{statistics.median(get(o, 'logins')) / n:g} / {statistics.median(get(t, 'logins')) / n:g} | "
            f"{left[0] if len(left) == 1 else f'{left[0]}–{left[-1]}'} |")
    out += ["", "## Per pair", "",
            "| devices | pair | first | wall ours / theirs s | ratio | control CPU ours / theirs s | "
            "peak memory ours / theirs MiB (anonymous peak) | device CPU ours / theirs s |",
            "|---|---|---|---|---|---|---|---|"]
    for n_text, pairs in data["runs"].items():
        for i, p in enumerate(pairs, 1):
            o, t = p["ours"], p["theirs"]
            out.append(f"| {n_text} | {i} | {p['first']} | {o['wall_s']:.2f} / {t['wall_s']:.2f} | "
                       f"{o['wall_s'] / t['wall_s']:.3f} | {o['cpu_s']:.2f} / {t['cpu_s']:.2f} | "
                       f"{o['memory_peak_mib']:.0f} ({o['rss_peak_mib']:.0f}) / {t['memory_peak_mib']:.0f} "
                       f"({t['rss_peak_mib']:.0f}) | {o['device_cpu_s']:.2f} / {t['device_cpu_s']:.2f} |")
    out += ["", "## Targets", "", "| target | measured | |", "|---|---|---|"]
    if 32 in rows:
        r = rows[32]
        out.append(f"| 32 devices: wall time ≤ 0.30 × theirs | {r['wall_ratio']:.3f} | {verdict(r['wall_ratio'] <= 0.30)} |")
        out.append(f"| 32 devices: control CPU ≤ 0.7 s per device | {r['ours_cpu_per_device']:.2f} s | "
                   f"{verdict(r['ours_cpu_per_device'] <= 0.7)} |")
    if 1 in rows:
        r = rows[1]
        out.append(f"| 1 device: ≤ 2.5 s whole | {r['ours_wall']:.2f} s | {verdict(r['ours_wall'] <= 2.5)} |")
    leftovers = sorted({c for pairs in data["runs"].values() for p in pairs for side in SIDES
                        for c in p[side]["leftovers"]})
    out += ["", f"Processes left behind by a playbook and stopped by the bench: {', '.join(leftovers) or 'none'} "
            "(per run: the last column above; ours leaves none).",
            f"Whole bench: {meta.get('bench_wall_s', '?')} s.", ""]
    return "\n".join(out)


def meta_info(args, bench):
    binary = bench.binary
    return {**tree_meta(("src", "fleet", "CMakeLists.txt"), "src or fleet"),
            "ansible": tool_version(["ansible-playbook", "--version"]).replace("ansible-playbook [core ", "ansible-core ").rstrip("]"),
            "openssh": tool_version(["ssh", "-V"]),
            "binary": f"{shown_path(args.binary)}, sha256 {hashlib.sha256(binary.read_bytes()).hexdigest()[:12]}",
            "forks": args.forks, "size_mib": args.size, "package_bytes": bench.package.stat().st_size,
            "devices": args.devices, "pairs": args.pairs, "pairs_at": args.pairs_at,
            "theirs_ssh_args": args.theirs_ssh_args}


def _stop_on_signal(signum, frame):
    raise SystemExit(128 + signum)


def main(argv=None):
    ap = argparse.ArgumentParser(description="The fleet playbook against Ansible's own modules on lab devices.")
    ap.add_argument("--devices", default="1,8,32", help="fleet sizes (default 1,8,32)")
    ap.add_argument("--pairs", type=int, default=3, help="alternating pairs per fleet size (default 3)")
    ap.add_argument("--pairs-at", default="", metavar="N=P[,N=P]", help="other pair counts for some sizes, e.g. 32=2")
    ap.add_argument("--forks", type=int, default=10)
    ap.add_argument("--size", type=int, default=16, help="MiB of random payload in the package (default 16)")
    ap.add_argument("--binary", default=str(REPO / "build" / "kr250-update"))
    ap.add_argument("--cache", default="/var/tmp/kr250-fleet-bench",
                    help="the package (built once, reused), the devices' work directories, scratch files")
    ap.add_argument("--out", default=str(BENCH / "results-fleet.md"),
                    help="Markdown result; the raw runs go next to it as .json")
    ap.add_argument("--theirs-ssh-args", metavar="ARGS",
                    help="ssh_args of the Ansible-modules playbook instead of Ansible's default "
                         "('-C -o ControlMaster=auto -o ControlPersist=60s')")
    ap.add_argument("--summarize", metavar="JSON", help="only rewrite the Markdown of an earlier run's raw figures")
    args = ap.parse_args(argv)
    if args.summarize:
        rewrite_summary(pathlib.Path(args.summarize), summarize)
        return 0
    sizes = sorted(int(s) for s in args.devices.split(",") if s.strip())
    pairs_at = {int(k): int(v) for k, v in (item.split("=") for item in args.pairs_at.split(",") if item)}
    unable = cannot_run("fleet bench", args.binary,
                        ("ansible-playbook", "ansible-vault", "sshd", "ssh", "sshpass", "nft", "nsenter"))
    if not unable and not ((CPUACCT / "cgroup.procs").exists() and (MEMORY / "cgroup.procs").exists()):
        unable = "fleet bench: needs cgroup v1 cpuacct and memory"
    if unable:
        print(unable, file=sys.stderr)
        return 2
    check_command_texts()
    signal.signal(signal.SIGTERM, _stop_on_signal)
    out = pathlib.Path(args.out)
    bench = FleetBench(args)
    data = {"meta": meta_info(args, bench), "runs": {str(n): [] for n in sizes}}
    t_start = time.monotonic()
    try:
        print(f"starting {max(sizes)} lab devices ...", flush=True)
        bench.start(max(sizes))
        # One untimed round: Ansible, the program and the package into the page cache.
        for side in SIDES:
            bench.run(side, 1)
        for n in sizes:
            for i in range(pairs_at.get(n, args.pairs)):
                order = SIDES if i % 2 == 0 else SIDES[::-1]
                pair = {"first": order[0], "load_average": os.getloadavg()[0]}
                for side in order:
                    pair[side] = bench.run(side, n)
                data["runs"][str(n)].append(pair)
                o, t = pair["ours"], pair["theirs"]
                print(f"{n:3d} devices pair {i + 1}: wall ours {o['wall_s']:.1f} s theirs {t['wall_s']:.1f} s "
                      f"(ratio {o['wall_s'] / t['wall_s']:.3f}) | control CPU {o['cpu_s']:.1f} / {t['cpu_s']:.1f} s | "
                      f"peak memory {o['memory_peak_mib']:.0f} / {t['memory_peak_mib']:.0f} MiB | device CPU "
                      f"{o['device_cpu_s']:.1f} / {t['device_cpu_s']:.1f} s | left behind {t['leftovers']}", flush=True)
                # What is measured so far survives a later failure.
                out.with_suffix(".partial.json").write_text(json.dumps(data, indent=1))
    finally:
        bench.stop()
    data["meta"]["bench_wall_s"] = round(time.monotonic() - t_start, 1)
    write_results(out, summarize(data), data)
    out.with_suffix(".partial.json").unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
