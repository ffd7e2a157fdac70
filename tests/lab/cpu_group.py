"""The CPU a lab device runs on: a cgroup v1 group of its own under
/sys/fs/cgroup/cpu (its share of the machine's cores) and
/sys/fs/cgroup/cpuacct (the CPU time that the device's SSH server and every
process it starts have used, also those that have ended).

Profiles:
- "full": the machine's CPU, unlimited;
- "embedded": a board without AES, carry-less multiply or SHA instructions
  (OpenSSL told so through OPENSSL_ia32cap in the server's environment, which
  everything it starts inherits) and a quarter of one core.
"""
import os
import pathlib
import itertools

CPU_ROOT = pathlib.Path("/sys/fs/cgroup/cpu")
CPUACCT_ROOT = pathlib.Path("/sys/fs/cgroup/cpuacct")
PREFIX = "kr250-"
PERIOD_US = 100_000

# OpenSSL's capability mask: no AES-NI and PCLMULQDQ (word 1, bits 57 and 33),
# no SHA extensions (word 2, bit 29).
NO_CRYPTO_INSTRUCTIONS = "~0x200000200000000:~0x20000000"

PROFILES = {
    "full": {"share": None, "environment": {}},
    "embedded": {"share": 0.25, "environment": {"OPENSSL_ia32cap": NO_CRYPTO_INSTRUCTIONS}},
}

_counter = itertools.count()


def available():
    return (CPU_ROOT / "cgroup.procs").exists() and (CPUACCT_ROOT / "cgroup.procs").exists()


def remove_stale(pid_alive):
    """Removes groups left by lab processes that are gone (their processes
    are gone with them)."""
    for root in (CPU_ROOT, CPUACCT_ROOT):
        if not root.exists():
            continue
        for group in root.glob(PREFIX + "*"):
            owner = group.name[len(PREFIX):].split("-")[0]
            if owner.isdigit() and not pid_alive(int(owner)):
                try:
                    group.rmdir()
                except OSError:
                    pass


class CpuGroup:
    """One device's CPU: made by create(), joined by the device's first
    process (procs_files), removed by remove() once its processes are gone."""

    def __init__(self, profile="full"):
        if profile not in PROFILES:
            raise ValueError(f"cpu profile must be one of {tuple(PROFILES)}")
        self.profile = profile
        self.name = f"{PREFIX}{os.getpid()}-{next(_counter)}"
        self.groups = []

    @property
    def environment(self):
        return dict(PROFILES[self.profile]["environment"])

    def create(self):
        share = PROFILES[self.profile]["share"]
        if not available():
            if share is not None:
                raise RuntimeError("the embedded profile needs cgroup v1's cpu and cpuacct "
                                   "controllers under /sys/fs/cgroup")
            return self
        for root in (CPU_ROOT, CPUACCT_ROOT):
            group = root / self.name
            group.mkdir()
            self.groups.append(group)
        if share is not None:
            (CPU_ROOT / self.name / "cpu.cfs_period_us").write_text(str(PERIOD_US))
            (CPU_ROOT / self.name / "cpu.cfs_quota_us").write_text(str(int(PERIOD_US * share)))
        return self

    @property
    def procs_files(self):
        """The files a process writes its pid to, to join the group."""
        return [str(g / "cgroup.procs") for g in self.groups]

    def cpu_seconds(self):
        """CPU time used in the group so far, or None without accounting."""
        usage = CPUACCT_ROOT / self.name / "cpuacct.usage"
        if not usage.exists():
            return None
        return int(usage.read_text()) / 1e9

    def remove(self):
        for group in reversed(self.groups):
            try:
                group.rmdir()
            except OSError:
                pass
        self.groups = []
