"""Shows one update of a lab device by kr250-update as an operator sees it,
then what the device did.

    /usr/bin/python3 -m tests.lab.demo --binary build/kr250-update [--server dropbear-2020.81]
        [--key-file PUBLIC.asc] [--signer SECRET.asc] [--package-mib 3] [--rate-mbit 8]

Run from the repository's top directory, as scripts/demo.sh does.

Builds a release package of a few MiB in a fresh working directory, starts a
device behind a link slow enough for the upload to take a few seconds (tc's
tbf; the device's gpg and install script take a second or two as well), and
runs the program there on the terminal the demo was started from: its status
lines, and at a terminal its progress line (the upload's meter, then which
command the device runs). Then it checks the device and prints a short
verdict: the files it received, what its gpg says of the package's
signature, the install, the reboot. Exits with the program's exit status. A
server version that the lab builds (servers.py) is built first if it is not
yet. --key-file names the public key file the program was built with
(default: the lab's key file), whose key file the device should receive;
--signer the secret key that signs the package (default: the lab's signer
key).
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

from tests.lab import device_host as dh
from tests.lab import link, packages, servers


# The device works a little on each command, as a board does, so that the
# progress line names the command it runs.
DECRYPT_SECONDS = 2
INSTALL_SECONDS = 2


def _show(title, lines):
    print(f"--- {title}")
    for line in lines:
        print(f"    {line}")


def _verdict(device, pkg, key_file):
    """What the device shows of the update, a line or a few per part, and
    whether every part is as an update leaves it."""
    lines, good = [], True
    sent = device.device_path(f"/tmp/{dh.PACKAGE_NAME}")
    key = device.device_path(f"/tmp/{dh.KEY_FILE_NAME}")
    if sent.exists():
        exact = sent.read_bytes() == pkg.read_bytes()
        good &= exact
        lines.append(f"files: /tmp/{dh.PACKAGE_NAME} ({sent.stat().st_size} bytes) is "
                     + ("byte-exact" if exact else "NOT byte-exact"))
    else:
        good = False
        lines.append(f"files: /tmp/{dh.PACKAGE_NAME} is missing")
    if key.exists():
        same = key.read_bytes() == packages.key_file_text(pathlib.Path(key_file).read_text())
        good &= same
        lines.append(f"/tmp/{dh.KEY_FILE_NAME} is {'' if same else 'NOT '}the key file of {key_file}")
    else:
        good = False
        lines.append(f"/tmp/{dh.KEY_FILE_NAME} is missing")
    if sent.exists():
        # The device's gpg, at the device's clock, with the keys the update
        # left in its keyring, as the unpack command runs it (a key made after
        # the device's date counts).
        check = device.run_on_device(
            f"gpg --batch --ignore-time-conflict --status-fd 5 -d /tmp/{dh.PACKAGE_NAME} 5>&1 >/dev/null 2>&1")
        signatures = [l for l in check.stdout.decode(errors="replace").splitlines()
                      if l.startswith("[GNUPG:] ") and l.split()[1].endswith("SIG") and l.split()[1] != "NEWSIG"]
        good &= check.returncode == 0
        lines.append(f"gpg: the device's gpg -d ends with exit status {check.returncode}"
                     + (", and says of the signature:" if signatures else ""))
        lines += signatures
    marker = device.device_path(packages.MARKER)
    installed = marker.exists() and marker.read_text() == "installed\n"
    good &= installed
    lines.append(f"install: {packages.MARKER}: " + (repr(marker.read_text()) if marker.exists() else "missing"))
    log = device.shim_log()
    rebooted = bool(log) and log[-1] == "reboot"
    good &= rebooted
    lines.append(f"reboot: {'the device was told to reboot' if rebooted else 'no reboot'} "
                 f"(the device's log: {', '.join(log) or 'nothing'}; its clock: {device.clock() or 'not set'})")
    return lines, good


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True, help="the kr250-update program")
    ap.add_argument("--script", default="ok", choices=sorted(packages.SCRIPTS),
                    help="install script of the demo package")
    ap.add_argument("--reboot", default="record", help="what the device does on reboot")
    ap.add_argument("--server", default="openssh", choices=servers.NAMES,
                    help="the device's SSH server and version (openssh and dropbear are Debian 12's)")
    ap.add_argument("--package-mib", type=float, default=3, help="the package's size (default: 3 MiB)")
    ap.add_argument("--rate-mbit", type=float, default=8,
                    help="the link's rate in Mbit/s (default: 8, a few seconds for the package; 0: no link)")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--keep", action="store_true", help="keep the working directory")
    ap.add_argument("--key-file", default=str(packages.KEY_FILE),
                    help="the public key the program was built with")
    ap.add_argument("--signer", help="the armored secret key that signs the package (default: the lab's)")
    a = ap.parse_args(argv)
    binary = pathlib.Path(a.binary).resolve()
    if not os.access(binary, os.X_OK):
        print(f"demo: {binary} is not an executable program", file=sys.stderr)
        return 2

    server = servers.Server(a.server)
    if server.built and not (server.prefix / "kr250-server.recipe").exists():
        print(f"demo: building {server.label} (tests/lab/build_servers.sh {server.name})")
    # Quick when it is built: the script only checks its recipe.
    servers.build([a.server], stdout=subprocess.DEVNULL)

    top = pathlib.Path(tempfile.mkdtemp(prefix="kr250-demo-"))
    cwd = top / "update"
    cwd.mkdir()
    script = packages.SCRIPTS[a.script].replace("exit 0", f"sleep {INSTALL_SECONDS}\nexit 0", 1)
    pkg = packages.build_package(cwd / dh.PACKAGE_NAME, pad_bytes=int(a.package_mib * 1024 * 1024),
                                 script_text=script, signer_key=a.signer)
    print(f"package: {pkg} ({pkg.stat().st_size} bytes, install script {a.script!r})")

    # Dropbear 2020.81 gives root the PATH /usr/bin:/bin: the demo device's
    # firmware puts its reboot there too.
    knobs = {"reboot_dirs": ("/usr/sbin", "/usr/bin")} if server.name == "dropbear-2020.81" else {}
    if a.rate_mbit:
        knobs["link"] = link.Link(rate_mbit=a.rate_mbit)
    device = dh.DeviceHost(top / "device", server=a.server, reboot=a.reboot, decrypt_seconds=DECRYPT_SECONDS,
                           **knobs)
    with device:
        over = f", over a link of {knobs['link']}" if a.rate_mbit else ""
        print(f"device: {device.address} port {device.port} ({a.server}: {server.label}, "
              f"source {server.debian_version()}){over}, host key {device.host_key_sha256}")
        env = dict(os.environ, **device.env())
        cmd = [*device.exec_prefix(), str(binary)]
        print(f"running: {binary} (cwd {cwd}), as an operator sees it:", flush=True)
        try:
            # The demo's own terminal is the program's: its lines, and there its progress line.
            status = subprocess.run(cmd, cwd=cwd, env=env, timeout=a.timeout).returncode
        except subprocess.TimeoutExpired:
            status = 124
            print(f"demo: the program did not finish within {a.timeout:g} s", file=sys.stderr)
        sys.stdout.flush()
        print(f"--- exit status {status}")
        lines, good = _verdict(device, pkg, a.key_file)
        _show("device checked", lines)
        print(f"demo: {'the device was updated' if good and status == 0 else 'the device was NOT updated'}")
    if a.keep:
        print(f"kept: {top}")
    else:
        import shutil
        shutil.rmtree(top, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
