"""kr250-update against the OpenSSH tools doing the same job, side by side.

    bench/run [--sizes 16,64,256] [--reps 5] [--quick] [--binary build/kr250-update]

Starts one lab device (Debian's sshd in its own namespaces, tests/lab), then
for every package size runs, in turn and `reps` times over:

  ours      kr250-update, the whole update (upload, unpack, install, reboot)
  scp       `scp -O` of the package and the key file, OpenSSH's own choice
            of cipher (chacha20-poly1305)
  scp-pin   the same, pinned to what libssh2 negotiates (aes128-ctr,
            hmac-sha2-256)
  script    bench/openssh-update.sh: scp -O, then ssh for the three device
            commands, the whole update

and, with an install script that prints --loud-mib MiB on stdout, kr250-update
alone. Every run starts from a device without the files of the last one.
Each figure is the median of the per-repetition ratio ours/peer (runs of one
repetition ran next to each other), with the range of those ratios, because
the machine is shared. Writes a Markdown table (--out, bench/results.md) and
every run's raw figures next to it (.json).

What is measured:
- Upload throughput: package bytes over the time between the package file's
  creation on the device (the device's scp opens it at the start of the
  transfer) and its last write (mtime): the same clock, the same sink, for
  both sides; neither log-in nor the key file is in it. The file system
  stamps times in kernel ticks (4 ms here), which is why the small size is
  the least exact one.
- Upload step: wall time from the program's start to its "60% done" line
  (read package, connect, log in, both files, both confirmations, log out),
  against the scp process's wall time (connect, log in, both files, log out).
- Whole run: wall time of kr250-update against the script.
- Peak memory: the maximum resident set of the process and its waited-for
  children (wait4, the figure /usr/bin/time -v prints).
- Client CPU: user+sys of the client only (kr250-update for the whole run;
  scp with its ssh for the upload), per GiB of package.
Cipher, MAC, key exchange and host key of every run come from the device's
sshd log (LogLevel DEBUG1).

Run as root with /usr/bin/python3 (the lab device needs namespaces).
"""
import argparse
import datetime
import filecmp
import hashlib
import json
import os
import pathlib
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

from bench import round_trips
from tests.lab import cpu_group, packages, servers
from tests.lab import device_host as dh
from tests.lab import link as lab_link

BENCH = pathlib.Path(__file__).resolve().parent
REPO = BENCH.parent
PYTHON = "/usr/bin/python3"
MiB = 1 << 20
GiB = 1 << 30
PINNED = ["-c", "aes128-ctr", "-o", "MACs=hmac-sha2-256"]
RUN_TIMEOUT = 900
DEVICE_FILES = ("/tmp/WebserverKR250.tar.gz.gpg", "/tmp/WebserverKR250.tar.gz", "/tmp/pk.txt",
                "/home/WebserverKR250.tar.gz", "/home/webserver")
MEMORY_SLACK_MIB = 8
WATCH_INTERVAL = 0.005


def loud_script(nbytes):
    return f"""#!/bin/sh
yes 'stdout: installing the webserver, step by step ......................' | head -c {nbytes}
echo installed > {packages.MARKER}
exit 0
"""


class BenchError(RuntimeError):
    pass


# -- packages ---------------------------------------------------------------
def package_dir(cache, size_mib, script_name, script_text):
    """A directory holding WebserverKR250.tar.gz.gpg (size_mib MiB of random
    payload) and pk.txt, built once and reused while its recipe is the same."""
    recipe = {"pad_bytes": size_mib * MiB, "script": script_text,
              "packages.py": hashlib.sha256((REPO / "tests/lab/packages.py").read_bytes()).hexdigest()}
    d = cache / f"package-{size_mib}MiB-{script_name}"
    stamp = d / "recipe.json"
    pkg = d / dh.PACKAGE_NAME
    if stamp.exists() and pkg.exists() and json.loads(stamp.read_text()) == recipe:
        return d
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    t0 = time.monotonic()
    print(f"building the {size_mib} MiB package ({script_name} install script) ...", flush=True)
    packages.build_package(pkg, pad_bytes=recipe["pad_bytes"], script_text=script_text)
    (d / dh.KEY_FILE_NAME).write_bytes(packages.key_file_text())
    stamp.write_text(json.dumps(recipe))
    print(f"  {pkg.stat().st_size} bytes in {time.monotonic() - t0:.1f} s", flush=True)
    return d


# -- processes --------------------------------------------------------------
def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                kids = pathlib.Path(f"/proc/{p}/task/{task}/children").read_text().split()
                todo.extend(int(k) for k in kids)
                out.extend(int(k) for k in kids)
        except OSError:
            pass
    return out


def _kill_tree(pid):
    for p in [pid, *descendants(pid)]:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


KEX_PATTERNS = {
    "cipher": re.compile(r"kex: client->server cipher: (\S+) MAC: (\S+)"),
    "kex": re.compile(r"kex: algorithm: (\S+)"),
    "host_key": re.compile(r"kex: host key algorithm: (\S+)"),
}


class Bench:
    def __init__(self, args):
        self.args = args
        self.cache = pathlib.Path(args.cache).resolve()
        self.cache.mkdir(parents=True, exist_ok=True)
        self.scratch = self.cache / "scratch"
        self.scratch.mkdir(exist_ok=True)
        # A copy of the program: others may rebuild build/ while this runs.
        self.binary = self.cache / "kr250-update"
        shutil.copy2(pathlib.Path(args.binary).resolve(), self.binary)
        self.device = None
        # The Windows build, run under wine with a prefix of its own.
        self.exe = None
        if getattr(args, "exe", None):
            self.exe = self.cache / "kr250-update.exe"
            shutil.copy2(pathlib.Path(args.exe).resolve(), self.exe)
            shutil.rmtree(self.cache / "wine", ignore_errors=True)
            subprocess.run(["wineboot", "--init"], env=self.wine_env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120, check=True)
            self.stop_wineserver()

    # -- wine ---------------------------------------------------------------
    def wine_env(self):
        return dict(os.environ, HOME=str(self.cache), WINEPREFIX=str(self.cache / "wine"), WINEARCH="win64",
                    WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")

    def stop_wineserver(self):
        """Wine's sockets are made by wineserver, which must start anew in the
        device's namespace for each run."""
        for flag in ("-k", "-w"):
            subprocess.run(["wineserver", flag], env=self.wine_env(), capture_output=True, timeout=30)

    def at_rest(self, program):
        """The peak memory (KiB) of `program` telling its version: what the
        process costs before it does anything (for the .exe: wine's own)."""
        usage_file = self.scratch / "rusage-version.json"
        wine = program.suffix == ".exe"
        if wine:
            self.stop_wineserver()
        with open(self.scratch / "version.txt", "wb") as out:
            subprocess.run([PYTHON, str(BENCH / "rusage.py"), str(usage_file), *(["wine"] if wine else []),
                            str(program), "--version"], env=self.wine_env() if wine else None,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL, check=True, timeout=120)
        if wine:
            self.stop_wineserver()
        return json.loads(usage_file.read_text())["max_rss_kib"]

    # -- device -------------------------------------------------------------
    def start_device(self):
        workdir = self.cache / "device"
        shutil.rmtree(workdir, ignore_errors=True)
        link = lab_link.Link.parse(self.args.link) if self.args.link else None
        self.device = dh.DeviceHost(workdir, server=self.args.server, receive_window=self.args.receive_window,
                                    reboot="record", link=link, cpu=self.args.cpu)
        self.device.start()
        if link:
            self.link_rtt_ms = link.ping_rtt_ms(count=10)
            print(f"link: {link}; ping round trip {self.link_rtt_ms:.1f} ms", flush=True)

    def stop_device(self):
        if self.device is not None:
            self.device.stop()
            shutil.rmtree(self.device.workdir, ignore_errors=True)
            self.device = None

    def clean_device(self):
        for path in DEVICE_FILES:
            p = self.device.device_path(path)
            if p.is_dir() and not p.is_symlink():
                shutil.rmtree(p)
            elif p.exists() or p.is_symlink():
                p.unlink()

    def _server_log(self):
        return self.device.workdir / "state" / ("sshd.log" if self.device.kind == "openssh" else "dropbear.log")

    def _sshd_log_size(self):
        p = self._server_log()
        return p.stat().st_size if p.exists() else 0

    def _sshd_log_since(self, offset):
        with open(self._server_log(), "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")

    # -- one measured run ---------------------------------------------------
    def measure(self, name, inner, *, cwd, env, sshpass=False, capture=None):
        """Runs `inner` in the device's network namespace under rusage.py and
        returns its figures, its stdout lines stamped as they arrived, and
        what the device's sshd saw."""
        usage_file = self.scratch / "rusage.json"
        usage_file.unlink(missing_ok=True)
        stderr_file = self.scratch / "stderr.txt"
        cmd = [*self.device.exec_prefix(), *(["sshpass", "-e"] if sshpass else []),
               PYTHON, str(BENCH / "rusage.py"), str(usage_file), *inner]
        log_offset = self._sshd_log_size()
        device_cpu_before = self.device.cpu_seconds()
        lines = []
        growth, stop = [], threading.Event()
        watched = self.device.device_path("/tmp/" + dh.PACKAGE_NAME)

        def watch():
            # The package file's size on the device as it grows.
            while not stop.is_set():
                try:
                    growth.append((time.monotonic(), watched.stat().st_size))
                except FileNotFoundError:
                    pass
                stop.wait(WATCH_INTERVAL)

        watcher = threading.Thread(target=watch, daemon=True)
        tcpdump = self.device.link.capture(capture) if capture else None
        watcher.start()
        with open(stderr_file, "wb") as err:
            proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=err, start_new_session=True)
            timer = threading.Timer(RUN_TIMEOUT, _kill_tree, args=(proc.pid,))
            timer.start()
            try:
                for raw in proc.stdout:
                    if len(lines) < 1000:
                        lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\r\n")))
                proc.wait()
            finally:
                timer.cancel()
                stop.set()
                watcher.join()
                if tcpdump:
                    lab_link.Link.stop_capture(tcpdump)
        stderr = stderr_file.read_text(errors="replace")
        if proc.returncode != 0 or not usage_file.exists():
            raise BenchError(f"{name}: exit status {proc.returncode}\n{stderr[-3000:]}")
        usage = json.loads(usage_file.read_text())
        usage["device_cpu_s"] = self._device_cpu_since(device_cpu_before)
        log = self._sshd_log_since(log_offset)
        seen = {k: sorted({m if isinstance(m, str) else "/".join(m) for m in rx.findall(log)})
                for k, rx in KEX_PATTERNS.items()}
        seen["logins"] = log.count("Accepted password for root")
        usage["lines"] = [(round(t - usage["start"], 6), text) for t, text in lines]
        usage["sshd"] = seen
        usage["stderr_tail"] = stderr[-500:]
        usage["growth"] = growth
        return usage

    def _device_cpu_since(self, before):
        """CPU seconds the device's server and all it started used since
        `before`, once the processes of the run have ended on the device."""
        if before is None:
            return None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and len(descendants(self.device.init_pid)) > 0:
            time.sleep(0.02)
        return self.device.cpu_seconds() - before

    def received(self, pkg_dir, exact):
        """Device-side stamps of the package: created (birth) to last write."""
        p = self.device.device_path("/tmp/" + dh.PACKAGE_NAME)
        out = subprocess.run(["stat", "-c", "%.9W %.9Y %s", str(p)], capture_output=True,
                             text=True, check=True).stdout.split()
        born, written, size = float(out[0]), float(out[1]), int(out[2])
        want = (pkg_dir / dh.PACKAGE_NAME).stat().st_size
        if size != want:
            raise BenchError(f"the device holds {size} bytes of the package, not {want}")
        if born == 0:
            raise BenchError("the device's file system keeps no creation time")
        if exact and not filecmp.cmp(p, pkg_dir / dh.PACKAGE_NAME, shallow=False):
            raise BenchError("the package on the device is not the one sent")
        transfer = max(written - born, 1e-3)
        return {"transfer_s": transfer, "throughput_mb_s": size / transfer / 1e6}

    @staticmethod
    def steady(run, size):
        """Throughput over the second half of the package, from the watched
        growth of the file: the stream once it runs, without its start."""
        growth = run.pop("growth")
        half = next((i for i, (_, s) in enumerate(growth) if s >= size // 2), None)
        full = next((i for i, (_, s) in enumerate(growth) if s >= size), None)
        if half is None or full is None:
            return {"steady_mb_s": None}
        if half == full and half > 0:
            half -= 1
        (t0, s0), (t1, s1) = growth[half], growth[full]
        if t1 <= t0 or s1 <= s0:
            return {"steady_mb_s": None}
        return {"steady_mb_s": (s1 - s0) / (t1 - t0) / 1e6}

    def installed(self):
        return self.device.device_path(packages.MARKER).exists()

    # -- the sides ----------------------------------------------------------
    def ours(self, pkg_dir, exact=False, capture=None, exe=False):
        env = dict(self.wine_env() if exe else os.environ, **self.device.env())
        if exe:
            self.stop_wineserver()
        inner = ["wine", str(self.exe)] if exe else [str(self.binary)]
        try:
            r = self.measure("kr250-update.exe" if exe else "kr250-update", inner, cwd=pkg_dir, env=env,
                             capture=capture)
        finally:
            if exe:
                self.stop_wineserver()
        texts = [t for _, t in r["lines"]]
        if "Update finished!" not in texts or not self.installed():
            raise BenchError(f"kr250-update did not finish the update: {texts}")
        stamp = {t: s for s, t in r["lines"]}
        r["upload_step_s"] = stamp["60% done"]
        r["phases_s"] = {"start_to_20": stamp["20% done"] - stamp["Starting Update..."],
                         "20_to_40": stamp["40% done"] - stamp["20% done"],
                         "40_to_60": stamp["60% done"] - stamp["40% done"],
                         "60_to_95": stamp["95% done"] - stamp["60% done"],
                         "95_to_end": stamp["Update finished!"] - stamp["95% done"]}
        r.update(self.received(pkg_dir, exact))
        r.update(self.steady(r, (pkg_dir / dh.PACKAGE_NAME).stat().st_size))
        self.clean_device()
        return r

    def _ssh_env(self):
        return dict(os.environ, SSHPASS=self.device.password)

    def scp(self, pkg_dir, pinned, exact=False):
        target = f"{self.device.username}@{self.device.address}:/tmp/"
        inner = ["scp", "-O", "-q", *(PINNED if pinned else []), *dh.openssh_options(self.device),
                 dh.PACKAGE_NAME, dh.KEY_FILE_NAME, target]
        r = self.measure("scp" + (" (pinned)" if pinned else ""), inner, cwd=pkg_dir,
                         env=self._ssh_env(), sshpass=True)
        r["upload_step_s"] = r["wall_s"]
        r.update(self.received(pkg_dir, exact))
        r.update(self.steady(r, (pkg_dir / dh.PACKAGE_NAME).stat().st_size))
        self.clean_device()
        return r

    def script(self, pkg_dir, capture=None):
        env = self._ssh_env()
        env.update(KR250_UNPACK_COMMAND=dh.UNPACK_COMMAND, KR250_INSTALL_COMMAND=dh.INSTALL_COMMAND,
                   KR250_REBOOT_COMMAND=dh.REBOOT_COMMAND,
                   KR250_MULTIPLEX="0" if self.args.no_multiplex else "1")
        inner = ["bash", str(BENCH / "openssh-update.sh"), self.device.address,
                 *dh.openssh_options(self.device)]
        r = self.measure("openssh-update.sh", inner, cwd=pkg_dir, env=env, capture=capture)
        if not self.installed():
            raise BenchError("the script did not install the package")
        r.pop("growth")
        self.clean_device()
        return r


# -- figures ----------------------------------------------------------------
def med_range(values):
    return statistics.median(values), min(values), max(values)


def fmt_ratio(values, digits=2):
    m, lo, hi = med_range(values)
    return f"**{m:.{digits}f}** ({lo:.{digits}f}–{hi:.{digits}f})"


def fmt(values, digits=2):
    return f"{statistics.median(values):.{digits}f}"


def verdict(ok):
    return "met" if ok else "**missed**"


def summarize(data):
    """Markdown of the whole benchmark from the raw runs."""
    meta = data["meta"]
    out = ["# kr250-update against OpenSSH", "",
           f"Measured {meta['date']} on {meta['machine']}; {meta['openssh']}, libssh2 "
           f"{meta['libssh2']}; kr250-update from the tree at commit {meta['commit']} ({meta['binary']}). "
           f"Median of {meta['reps']} alternating repetitions; a ratio is ours/peer of each "
           "repetition, its median in bold and its range in brackets. Absolute figures are "
           "medians and vary with the machine's load; only the ratios are compared.", ""]

    def rows_for(size):
        return data["sizes"][str(size)]

    out += ["## Negotiated algorithms (device's sshd log)", "",
            "| side | cipher/MAC | key exchange | host key | logins |", "|---|---|---|---|---|"]
    first = rows_for(data["meta"]["sizes"][0])
    for side in ("ours", "scp", "scp_pinned", "script"):
        s = first[side][0]["sshd"]
        out.append(f"| {LABELS[side]} | {', '.join(s['cipher'])} | {', '.join(s['kex'])} | "
                   f"{', '.join(s['host_key'])} | {s['logins']} |")
    out += [""]

    sizes = meta["sizes"]
    out += ["## 1. Upload throughput (device-side, package file created → last write)", "",
            "| package | ours MB/s | scp -O MB/s | ratio | scp -O pinned MB/s | ratio (pinned) | target ≥ 1 |",
            "|---|---|---|---|---|---|---|"]
    targets = {}
    for size in sizes:
        r = rows_for(size)
        o = [x["throughput_mb_s"] for x in r["ours"]]
        p = [x["throughput_mb_s"] for x in r["scp"]]
        q = [x["throughput_mb_s"] for x in r["scp_pinned"]]
        ra = [a / b for a, b in zip(o, p)]
        rq = [a / b for a, b in zip(o, q)]
        ok = statistics.median(rq) >= 1 and statistics.median(ra) >= 1
        targets[f"throughput {size} MiB"] = ok
        out.append(f"| {size} MiB | {fmt(o, 0)} | {fmt(p, 0)} | {fmt_ratio(ra)} | {fmt(q, 0)} | "
                   f"{fmt_ratio(rq)} | {verdict(ok)} |")
    out += ["", "The same transfers over the second half of the package only (the file's growth on "
            f"the device, watched every {WATCH_INTERVAL * 1000:.0f} ms): the stream once it runs. The "
            "device's sshd is slow to get going on every upload, whichever client sends (see "
            "README), and that start is in the figures above but not in these.", "",
            "| package | ours MB/s | scp -O MB/s | ratio | scp -O pinned MB/s | ratio (pinned) |",
            "|---|---|---|---|---|---|"]
    for size in sizes:
        r = rows_for(size)
        trip = [(a["steady_mb_s"], b["steady_mb_s"], c["steady_mb_s"])
                for a, b, c in zip(r["ours"], r["scp"], r["scp_pinned"])
                if a["steady_mb_s"] and b["steady_mb_s"] and c["steady_mb_s"]]
        if not trip:
            out.append(f"| {size} MiB | – | – | – | – | – |")
            continue
        o, p, q = ([t[i] for t in trip] for i in range(3))
        out.append(f"| {size} MiB | {fmt(o, 0)} | {fmt(p, 0)} | {fmt_ratio([a / b for a, b in zip(o, p)])} | "
                   f"{fmt(q, 0)} | {fmt_ratio([a / b for a, b in zip(o, q)])} |")
    out += ["", "Upload step as the operator waits for it: ours from start to \"60% done\" "
            "(read package, connect, log in, both files, confirmations, log out); scp's wall time "
            "(connect, log in, both files, log out).", "",
            "| package | ours s | scp -O s | ratio | scp -O pinned s | ratio (pinned) |",
            "|---|---|---|---|---|---|"]
    for size in sizes:
        r = rows_for(size)
        o = [x["upload_step_s"] for x in r["ours"]]
        p = [x["upload_step_s"] for x in r["scp"]]
        q = [x["upload_step_s"] for x in r["scp_pinned"]]
        out.append(f"| {size} MiB | {fmt(o, 3)} | {fmt(p, 3)} | {fmt_ratio([a / b for a, b in zip(o, p)])} | "
                   f"{fmt(q, 3)} | {fmt_ratio([a / b for a, b in zip(o, q)])} |")

    out += ["", "Where kr250-update's time goes (medians, seconds, from its progress lines):", "",
            "| package | start → 20% (read package, connect, key exchange) | 20% → 40% (log in, send both files) "
            "| 40% → 60% (confirmations, log out) | 60% → 95% (log in, unpack) | 95% → end (install, reboot) |",
            "|---|---|---|---|---|---|"]
    for size in sizes:
        ph = [x["phases_s"] for x in rows_for(size)["ours"]]
        out.append(f"| {size} MiB | " + " | ".join(
            fmt([x[k] for x in ph], 3) for k in ("start_to_20", "20_to_40", "40_to_60", "60_to_95", "95_to_end")) + " |")

    out += ["", "## 2. Whole run wall time (ok install script)", "",
            "The device's gpg decrypt, copy and untar are in both; the script logs in twice "
            f"({'each command on its own login' if meta['no_multiplex'] else 'scp, then one multiplexed login for the three commands'}).", "",
            "| package | ours s | script s | ratio | target ≤ 1 (at the largest size) |", "|---|---|---|---|---|"]
    for size in sizes:
        r = rows_for(size)
        o = [x["wall_s"] for x in r["ours"]]
        p = [x["wall_s"] for x in r["script"]]
        ratios = [a / b for a, b in zip(o, p)]
        if size == max(sizes):
            ok = statistics.median(ratios) <= 1
            targets[f"whole run {size} MiB"] = ok
            mark = verdict(ok)
        else:
            mark = "–"
        out.append(f"| {size} MiB | {fmt(o)} | {fmt(p)} | {fmt_ratio(ratios)} | {mark} |")

    out += ["", "## 3. Peak memory of kr250-update (maximum resident set)", "",
            f"| package | package MiB | ours max RSS MiB | RSS − package MiB | target ≤ {MEMORY_SLACK_MIB} | scp -O max RSS MiB |",
            "|---|---|---|---|---|---|"]
    mem_rows = [(f"{s} MiB, ok script", rows_for(s)["package_bytes"], rows_for(s)["ours"],
                 rows_for(s)["scp"]) for s in sizes]
    if data.get("loud"):
        loud = data["loud"]
        mem_rows.append((f"{loud['size_mib']} MiB, script prints {loud['loud_mib']} MiB",
                         loud["package_bytes"], loud["ours"], None))
    for label, pkg_bytes, runs, peer in mem_rows:
        rss = [x["max_rss_kib"] / 1024 for x in runs]
        over = [v - pkg_bytes / MiB for v in rss]
        ok = max(over) <= MEMORY_SLACK_MIB
        targets[f"memory {label}"] = ok
        peer_rss = fmt([x["max_rss_kib"] / 1024 for x in peer], 1) if peer else "–"
        out.append(f"| {label} | {pkg_bytes / MiB:.1f} | {fmt(rss, 1)} (max {max(rss):.1f}) | "
                   f"{fmt(over, 1)} (max {max(over):.1f}) | {verdict(ok)} | {peer_rss} |")

    out += ["", "## 4. Client CPU time per GiB uploaded (user+sys of the client process only)", "",
            "Ours is the whole kr250-update run (both logins, the commands' output); the peer is "
            "scp with its ssh.", "",
            "| package | ours s/GiB (user + sys) | scp -O s/GiB | ratio | scp -O pinned s/GiB | ratio (pinned) |",
            "|---|---|---|---|---|---|"]
    for size in sizes:
        r = rows_for(size)
        gib = r["package_bytes"] / GiB
        cpu = lambda runs: [(x["user_s"] + x["sys_s"]) / gib for x in runs]  # noqa: E731
        o, p, q = cpu(r["ours"]), cpu(r["scp"]), cpu(r["scp_pinned"])
        user = statistics.median(x["user_s"] / gib for x in r["ours"])
        sys_ = statistics.median(x["sys_s"] / gib for x in r["ours"])
        out.append(f"| {size} MiB | {fmt(o)} ({user:.2f} + {sys_:.2f}) | {fmt(p)} | "
                   f"{fmt_ratio([a / b for a, b in zip(o, p)])} | {fmt(q)} | {fmt_ratio([a / b for a, b in zip(o, q)])} |")

    out += ["", "## Targets", ""]
    for name, ok in targets.items():
        out.append(f"- {name}: {verdict(ok)}")
    out.append("")
    return "\n".join(out), targets


# -- an emulated field link ------------------------------------------------
def run_round_trips(bench, pkg_dir, reps, rtt_ms):
    """Captures whole runs of both sides on the link and counts their waits
    for the device (bench/round_trips.py)."""
    client = lab_link.CLIENT_ADDRESS
    out = {"ours": [], "script": []}
    for rep in range(reps):
        for side in ("ours", "script"):
            pcap = bench.scratch / f"{side}-{rep}.pcap"
            run = getattr(bench, side)(pkg_dir, capture=pcap)
            counted = round_trips.analyse(pcap, client, rtt_ms)
            counted["wall_s"] = run["wall_s"]
            out[side].append(counted)
            print(f"rep {rep + 1}/{reps} {side}: {counted['waits']} waits for the device, "
                  f"{counted['ack_waits']} ack waits, {counted['connections']} connections, "
                  f"ending {counted['upload_ending']}, wall {run['wall_s']:.2f} s", flush=True)
    return out


def run_link(bench, pkg_dirs, reps):
    """Per size: ours (and the .exe under wine, with --exe), scp -O and the script, alternating."""
    data = {}
    for size, d in pkg_dirs.items():
        runs = {"ours": [], "scp": [], "script": [], **({"exe": []} if bench.exe else {})}
        for rep in range(reps):
            runs["ours"].append(bench.ours(d, rep == 0))
            if bench.exe:
                runs["exe"].append(bench.ours(d, rep == 0, exe=True))
            runs["scp"].append(bench.scp(d, pinned=False, exact=rep == 0))
            runs["script"].append(bench.script(d))
            o, p, s = (runs[k][-1] for k in ("ours", "scp", "script"))
            exe = (f" exe {_cpu(runs['exe'][-1])} (max RSS ours {o['max_rss_kib'] / 1024:.1f} MiB, exe "
                   f"{runs['exe'][-1]['max_rss_kib'] / 1024:.1f} MiB)") if bench.exe else ""
            print(f"{size:4d} MiB rep {rep + 1}/{reps}: whole run s ours {o['wall_s']:.2f} script "
                  f"{s['wall_s']:.2f} ({o['wall_s'] / s['wall_s']:.3f}) | upload MB/s ours "
                  f"{o['throughput_mb_s']:.2f} scp {p['throughput_mb_s']:.2f} | device CPU s ours "
                  f"{_cpu(o)} script {_cpu(s)} scp {_cpu(p)}{exe}", flush=True)
        runs["package_bytes"] = (d / dh.PACKAGE_NAME).stat().st_size
        data[str(size)] = runs
    return data


def _cpu(run):
    return "–" if run.get("device_cpu_s") is None else f"{run['device_cpu_s']:.2f}"


def summarize_link(data):
    meta = data["meta"]
    link = lab_link.Link.parse(meta["link"]) if meta.get("link") else None
    cpu = meta.get("cpu", "full")
    where = [f"an emulated link: {link}" if link else "", f"a device with the {cpu} CPU profile" if cpu != "full" else ""]
    server = meta.get("server", "openssh")
    if server != "openssh":
        window = f" -W {meta['receive_window']}" if meta.get("receive_window") else ""
        where.append(f"a {servers.Server(server).label} device ({server}{window}) on loopback" if not link
                     else f"a {servers.Server(server).label} device ({server}{window})")
    out = [f"# kr250-update against OpenSSH on {' and '.join(w for w in where if w)}", "",
           f"Measured {meta['date']} on {meta['machine']}; {meta['openssh']}, libssh2 {meta['libssh2']}; "
           f"kr250-update from the tree at commit {meta['commit']} ({meta['binary']}). "
           + (f"Ping round trip across the link {meta['ping_rtt_ms']:.1f} ms. " if link else "")
           + f"{meta['reps']} alternating repetitions; the script logs in "
           + ("once per command" if meta.get("no_multiplex") else "once for the three commands")
           + "; ratios are ours/peer per repetition, median in bold, range in brackets. Device CPU: the "
             "CPU time of the device's SSH server and everything it started during the run (cgroup cpuacct).", ""]
    if data.get("sizes"):
        if link:
            out += ["| package | whole run ours s | script s | ratio | data phase ours % of link | scp -O % of link |",
                    "|---|---|---|---|---|---|"]
        else:
            out += ["| package | whole run ours s | script s | ratio | data phase ours MB/s | scp -O MB/s | ratio |",
                    "|---|---|---|---|---|---|---|"]
        for size, r in data["sizes"].items():
            o = [x["wall_s"] for x in r["ours"]]
            s = [x["wall_s"] for x in r["script"]]
            if link:
                po = [x["throughput_mb_s"] * 8 / link.rate_mbit * 100 for x in r["ours"]]
                ps = [x["throughput_mb_s"] * 8 / link.rate_mbit * 100 for x in r["scp"]]
                out.append(f"| {size} MiB | {fmt(o)} | {fmt(s)} | {fmt_ratio([a / b for a, b in zip(o, s)], 3)} | "
                           f"{fmt(po, 1)} | {fmt(ps, 1)} |")
            else:
                po = [x["throughput_mb_s"] for x in r["ours"]]
                ps = [x["throughput_mb_s"] for x in r["scp"]]
                out.append(f"| {size} MiB | {fmt(o)} | {fmt(s)} | {fmt_ratio([a / b for a, b in zip(o, s)], 3)} | "
                           f"{fmt(po, 1)} | {fmt(ps, 1)} | {fmt_ratio([a / b for a, b in zip(po, ps)], 3)} |")
        out.append("")
        if all(x.get("device_cpu_s") is not None for r in data["sizes"].values() for k in ("ours", "script", "scp")
               for x in r[k]):
            out += ["| package | device CPU ours s | script s | ratio | scp -O (upload only) s |",
                    "|---|---|---|---|---|"]
            for size, r in data["sizes"].items():
                o = [x["device_cpu_s"] for x in r["ours"]]
                s = [x["device_cpu_s"] for x in r["script"]]
                p = [x["device_cpu_s"] for x in r["scp"]]
                out.append(f"| {size} MiB | {fmt(o)} | {fmt(s)} | {fmt_ratio([a / b for a, b in zip(o, s)], 3)} | "
                           f"{fmt(p)} |")
            out.append("")
        if all("exe" in r for r in data["sizes"].values()):
            out += exe_table(data)
        algorithms = sorted({"/".join(sorted(v)) for r in data["sizes"].values() for x in r["ours"]
                             for v in [x["sshd"].get("cipher", [])] if v})
        if algorithms:
            out += [f"Ciphers the device's sshd logged for ours: {', '.join(algorithms)}.", ""]
    if data.get("round_trips"):
        rt = data["round_trips"]
        out += [f"Waits for the device in a whole run (bench/round_trips.py on a capture at the client's "
                f"end of the link, {meta['round_trip_size']} MiB package):", "",
                "| side | waits for the device | TCP ack waits | connections | upload ending (last package "
                "byte → FIN of that connection) |", "|---|---|---|---|---|"]
        for side in ("ours", "script"):
            for x in rt[side]:
                e = x["upload_ending"] or {}
                out.append(f"| {side} | {x['waits']} | {x['ack_waits']} | {x['connections']} | "
                           f"{e.get('seconds', '–')} s = {e.get('round_trips', '–')} RTT, {e.get('waits', '–')} waits |")
        out.append("")
    return "\n".join(out)


def exe_table(data):
    """The .exe under wine against the Linux build: the device's CPU per run,
    and the peak memory over the package, with wine's own at rest."""
    rest = data["meta"]["at_rest_kib"]
    out = [f"kr250-update.exe under wine ({data['meta']['exe']}) against the Linux build, the same "
           "repetitions. Peak memory: the largest resident set of the process tree (wait4); at rest: "
           f"the program telling its version, {rest['ours'] / 1024:.1f} MiB for the Linux build and "
           f"{rest['exe'] / 1024:.1f} MiB for the .exe under wine.", "",
           "| package | device CPU Linux s | .exe s | ratio .exe/Linux | .exe/script | peak Linux − package MiB | "
           "peak .exe − package MiB | of it wine at rest − Linux at rest MiB |", "|---|---|---|---|---|---|---|---|"]
    for size, r in data["sizes"].items():
        o = [x["device_cpu_s"] for x in r["ours"]]
        e = [x["device_cpu_s"] for x in r["exe"]]
        s = [x["device_cpu_s"] for x in r["script"]]
        package = r["package_bytes"] / MiB
        out.append(f"| {size} MiB | {fmt(o)} | {fmt(e)} | {fmt_ratio([a / b for a, b in zip(e, o)], 3)} | "
                   f"{fmt_ratio([a / b for a, b in zip(e, s)], 3)} | "
                   f"{fmt([x['max_rss_kib'] / 1024 - package for x in r['ours']], 1)} | "
                   f"{fmt([x['max_rss_kib'] / 1024 - package for x in r['exe']], 1)} | "
                   f"{(rest['exe'] - rest['ours']) / 1024:.1f} |")
    return out + [""]


LABELS = {"ours": "kr250-update (libssh2)", "scp": "scp -O (default)",
          "scp_pinned": "scp -O -c aes128-ctr -o MACs=hmac-sha2-256", "script": "openssh-update.sh"}


# -- main -------------------------------------------------------------------
def tool_version(cmd):
    """The first line a tool prints about its version, or "?"."""
    r = subprocess.run(cmd, capture_output=True, text=True)
    return (r.stdout + r.stderr).strip().splitlines()[0] if (r.stdout + r.stderr).strip() else "?"


def tree_meta(watched, watched_name):
    """When and on what machine a bench ran, and from which commit of the tree:
    marked "(WATCHED_NAME modified)" when the paths `watched` hold changes."""
    commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "?"
    dirty = subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--", *watched],
                           capture_output=True, text=True).stdout.strip()
    return {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "machine": f"Linux {platform.release()}, {os.cpu_count()} CPUs",
            "commit": commit + (f" ({watched_name} modified)" if dirty else "")}


def meta_info(args, sizes, binary):
    built = REPO / "build-deps" / "libssh2" / "prefix" / "kr250-deps.versions"
    libssh2 = (built.read_text().split()[1] if built.exists() else
               subprocess.run(["pkg-config", "--modversion", "libssh2"],
                              capture_output=True, text=True).stdout.strip() or "?")
    return {**tree_meta(("src", "CMakeLists.txt"), "src"),
            "openssh": tool_version(["ssh", "-V"]), "libssh2": libssh2,
            "binary": f"{shown_path(args.binary)}, built {datetime.datetime.fromtimestamp(binary.stat().st_mtime, datetime.timezone.utc):%H:%M UTC}, "
                      f"sha256 {hashlib.sha256(binary.read_bytes()).hexdigest()[:12]}",
            "reps": args.reps, "sizes": sizes, "no_multiplex": args.no_multiplex, "cpu": args.cpu,
            "server": args.server, "receive_window": args.receive_window}


def shown_path(path):
    """A path as the results show it: relative to the repository when it lies
    inside, else its file name only (no machine's directories in the results)."""
    resolved = pathlib.Path(path).resolve()
    try:
        return str(resolved.relative_to(REPO.resolve()))
    except ValueError:
        return resolved.name


def main(argv=None):
    ap = argparse.ArgumentParser(description="kr250-update against scp -O and ssh on a lab device.")
    ap.add_argument("--sizes", default="16,64,256", help="package payload sizes in MiB (default 16,64,256)")
    ap.add_argument("--reps", type=int, default=5, help="repetitions of every comparison (default 5)")
    ap.add_argument("--quick", action="store_true", help="smoke run: 16 MiB, 1 repetition")
    ap.add_argument("--loud-mib", type=int, default=100,
                    help="MiB the install script prints in the memory run (0: no such run)")
    ap.add_argument("--binary", default=str(REPO / "build" / "kr250-update"))
    ap.add_argument("--cache", default="/var/tmp/kr250-bench",
                    help="packages (built once, reused) and the device's work directory")
    ap.add_argument("--out", help="Markdown result (default bench/results.md, "
                                  "bench/results-quick.md with --quick); raw runs go next to it as .json")
    ap.add_argument("--no-multiplex", action="store_true",
                    help="the script logs in once per command instead of multiplexing")
    ap.add_argument("--summarize", metavar="JSON",
                    help="only rewrite the Markdown table of an earlier run's raw figures")
    ap.add_argument("--link", metavar="RATE_MBIT,RTT_MS[,LOSS_PERCENT]",
                    help="run the clients across an emulated field link (tests/lab/link.py): only "
                         "ours, scp -O and the script, written to bench/results-link-*.md")
    ap.add_argument("--round-trips", type=int, metavar="MIB", default=0,
                    help="with --link: also capture whole runs with a MIB package and count the "
                         "waits for the device (0: not)")
    ap.add_argument("--cpu", choices=tuple(cpu_group.PROFILES), default="full",
                    help="the device's CPU (tests/lab/cpu_group.py): with 'embedded' only ours, scp -O "
                         "and the script run, and the result goes to bench/results-cpu-embedded.md")
    ap.add_argument("--server", choices=servers.NAMES, default="openssh",
                    help="the device's SSH server (tests/lab/servers.py): another than openssh runs only "
                         "ours, scp -O and the script, and the result goes to bench/results-SERVER-*.md")
    ap.add_argument("--receive-window", type=int, metavar="BYTES",
                    help="Dropbear's receive window (-W) on the device")
    ap.add_argument("--exe", metavar="PATH",
                    help="with --link, --cpu or --server: kr250-update.exe (windows/build.sh) run under wine "
                         "beside the Linux build, its device CPU and peak memory compared with the Linux build's")
    args = ap.parse_args(argv)
    if args.summarize:
        rewrite_summary(pathlib.Path(args.summarize), summarize_any)
        return 0
    if args.quick:
        args.sizes, args.reps = "16", 1
    sizes = [int(s) for s in args.sizes.split(",") if s.strip()]
    out = pathlib.Path(args.out or BENCH / ("results-quick.md" if args.quick else "results.md"))
    unable = cannot_run("bench", args.binary, ("sshd", "ssh", "scp", "sshpass", "gpg", "nsenter", "stat"))
    if unable:
        print(unable, file=sys.stderr)
        return 2

    if args.exe:
        unable = cannot_run("bench", args.exe, ("wine", "wineserver", "wineboot"), executable=False)
        if unable or not (args.link or args.cpu != "full" or args.server != "openssh"):
            print(unable or "bench: --exe goes with --link, --cpu or --server", file=sys.stderr)
            return 2
    if args.link or args.cpu != "full" or args.server != "openssh":
        return main_link(args, sizes)
    bench = Bench(args)
    print(f"disk: {shutil.disk_usage(bench.cache).free / GiB:.1f} GiB free under {bench.cache}")
    pkg_dirs = {s: package_dir(bench.cache, s, "ok", packages.SCRIPTS["ok"]) for s in sizes}
    loud_dir = None
    if args.loud_mib:
        loud_dir = package_dir(bench.cache, min(sizes), f"loud{args.loud_mib}",
                               loud_script(args.loud_mib * MiB))
    data = {"meta": meta_info(args, sizes, bench.binary), "sizes": {}, "loud": None}
    t_start = time.monotonic()
    bench.start_device()
    try:
        # One untimed round first: the device's and the clients' programs and
        # the smallest package into the page cache.
        warm = pkg_dirs[min(sizes)]
        bench.ours(warm)
        bench.scp(warm, pinned=False)
        bench.script(warm)
        for size in sizes:
            d = pkg_dirs[size]
            runs = {"ours": [], "scp": [], "scp_pinned": [], "script": []}
            for rep in range(args.reps):
                exact = rep == 0
                runs["ours"].append(bench.ours(d, exact))
                runs["scp_pinned"].append(bench.scp(d, pinned=True, exact=exact))
                runs["scp"].append(bench.scp(d, pinned=False, exact=exact))
                runs["script"].append(bench.script(d))
                o, q, p, s = (runs[k][-1] for k in ("ours", "scp_pinned", "scp", "script"))
                print(f"{size:4d} MiB rep {rep + 1}/{args.reps}: upload MB/s ours {o['throughput_mb_s']:.0f}"
                      f" scp-pinned {q['throughput_mb_s']:.0f} scp {p['throughput_mb_s']:.0f} | whole run s"
                      f" ours {o['wall_s']:.2f} script {s['wall_s']:.2f} | ours max RSS"
                      f" {o['max_rss_kib'] / 1024:.1f} MiB, CPU {o['user_s'] + o['sys_s']:.2f} s"
                      f" (scp {p['user_s'] + p['sys_s']:.2f} s)", flush=True)
            runs["package_bytes"] = (d / dh.PACKAGE_NAME).stat().st_size
            data["sizes"][str(size)] = runs
        if loud_dir:
            loud_runs = []
            for rep in range(args.reps):
                loud_runs.append(bench.ours(loud_dir, exact=rep == 0))
                print(f"loud {args.loud_mib} MiB rep {rep + 1}/{args.reps}: ours max RSS "
                      f"{loud_runs[-1]['max_rss_kib'] / 1024:.1f} MiB, wall {loud_runs[-1]['wall_s']:.2f} s",
                      flush=True)
            data["loud"] = {"size_mib": min(sizes), "loud_mib": args.loud_mib,
                            "package_bytes": (loud_dir / dh.PACKAGE_NAME).stat().st_size,
                            "ours": loud_runs}
    finally:
        bench.stop_device()
    data["meta"]["bench_wall_s"] = round(time.monotonic() - t_start, 1)
    text, targets = summarize(data)
    write_results(out, text, data)
    return 0


def cannot_run(name, binary, tools, executable=True):
    """Why the bench `name` cannot run here (not root, no `binary`, a tool
    missing), or None."""
    if os.geteuid() != 0:
        return f"{name}: run as root (the lab devices need namespaces)"
    if not (os.access(binary, os.X_OK) if executable else os.path.isfile(binary)):
        return f"{name}: {binary} is not an executable; build it first"
    missing = [t for t in tools if not shutil.which(t, path=os.environ.get("PATH", "") + ":/usr/sbin")]
    return f"{name}: missing tools: {missing}" if missing else None


def summarize_any(data):
    """The Markdown of a whole benchmark's raw runs or of main_link's, which record their link (None
    on loopback)."""
    return summarize_link(data) if "link" in data["meta"] else summarize(data)[0]


def rewrite_summary(raw, summarize):
    """The Markdown beside the raw runs `raw` made again from them with `summarize`, and printed."""
    text = summarize(json.loads(raw.read_text()))
    raw.with_suffix(".md").write_text(text)
    print(text)


def write_results(out, text, data):
    """The Markdown summary to `out`, the raw runs beside it as JSON."""
    out.write_text(text)
    out.with_suffix(".json").write_text(json.dumps(data, indent=1))
    print()
    print(text)
    print(f"written: {out} and {out.with_suffix('.json')}")


def main_link(args, sizes):
    """Ours, scp -O and the script on a field link or a device of another CPU."""
    wanted = lab_link.Link.parse(args.link) if args.link else None
    name = "-".join(f"{v:g}" for v in (wanted.rate_mbit, wanted.rtt_ms, wanted.loss * 100)) if wanted else ""
    server = "" if args.server == "openssh" else args.server + (f"-W{args.receive_window}" if args.receive_window else "")
    stem = "-".join(part for part in (server, f"link-{name}" if name else "", f"cpu-{args.cpu}" if args.cpu != "full" else "") if part)
    if not wanted and args.cpu == "full":
        stem += "-loopback"
    out = pathlib.Path(args.out or BENCH / f"results-{stem}.md")
    bench = Bench(args)
    pkg_dirs = {s: package_dir(bench.cache, s, "ok", packages.SCRIPTS["ok"]) for s in sizes}
    rt_dir = package_dir(bench.cache, args.round_trips, "ok", packages.SCRIPTS["ok"]) if args.round_trips else None
    data = {"meta": meta_info(args, sizes, bench.binary)}
    data["meta"].update(link=args.link, round_trip_size=args.round_trips)
    if bench.exe:
        exe = bench.exe.read_bytes()
        data["meta"]["exe"] = f"{shown_path(args.exe)}, sha256 {hashlib.sha256(exe).hexdigest()[:12]}"
        data["meta"]["at_rest_kib"] = {
            "ours": statistics.median(bench.at_rest(bench.binary) for _ in range(3)),
            "exe": statistics.median(bench.at_rest(bench.exe) for _ in range(3))}
    bench.start_device()
    try:
        data["meta"]["ping_rtt_ms"] = getattr(bench, "link_rtt_ms", None)
        warm = pkg_dirs[min(sizes)] if sizes else rt_dir
        bench.ours(warm)
        if bench.exe:
            bench.ours(warm, exe=True)
        bench.script(warm)
        if rt_dir:
            data["round_trips"] = run_round_trips(bench, rt_dir, max(1, min(args.reps, 3)), wanted.rtt_ms)
        data["sizes"] = run_link(bench, pkg_dirs, args.reps)
    finally:
        bench.stop_device()
    write_results(out, summarize_link(data), data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
