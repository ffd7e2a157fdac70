"""Shows one update of a lab device by kr250-update, from both sides.

    /usr/bin/python3 tests/lab/demo.py --binary build/kr250-update [--server dropbear-2020.81]
        [--key-file PUBLIC.asc] [--signer SECRET.asc]

Builds a release package in a fresh working directory, starts a device, runs
the program there inside the device's network namespace, then shows what the
device received and did, and what the device's gpg says of the package's
signature. Exits with the program's exit status. A server version that the
lab builds (servers.py) is built first if it is not yet. --key-file names the
public key the program was built with (default: the lab's signer key), whose
key file the device should receive; --signer the secret key that signs the
package (default: the lab's signer key).
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_host as dh  # noqa: E402
import packages  # noqa: E402
import servers  # noqa: E402


def _show(title, lines):
    print(f"--- {title}")
    for line in lines:
        print(f"    {line}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True, help="the kr250-update program")
    ap.add_argument("--script", default="ok", choices=sorted(packages.SCRIPTS),
                    help="install script of the demo package")
    ap.add_argument("--reboot", default="record", help="what the device does on reboot")
    ap.add_argument("--server", default="openssh", choices=servers.NAMES,
                    help="the device's SSH server and version (openssh and dropbear are Debian 12's)")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--keep", action="store_true", help="keep the working directory")
    ap.add_argument("--key-file", default=str(packages.KEYS / "signer.pub.asc"),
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
    pkg = packages.build_package(cwd / dh.PACKAGE_NAME, a.script, signer_key=a.signer)
    print(f"package: {pkg} ({pkg.stat().st_size} bytes, install script {a.script!r})")

    # Dropbear 2020.81 gives root the PATH /usr/bin:/bin: the demo device's
    # firmware puts its reboot there too.
    knobs = {"reboot_dirs": ("/usr/sbin", "/usr/bin")} if server.name == "dropbear-2020.81" else {}
    device = dh.DeviceHost(top / "device", server=a.server, reboot=a.reboot, **knobs)
    with device:
        print(f"device: {device.address} port {device.port} ({a.server}: {server.label}, "
              f"source {server.debian_version()}), host key {device.host_key_sha256}")
        env = dict(os.environ, **device.env())
        cmd = [*device.exec_prefix(), str(binary)]
        print(f"running: {binary} (cwd {cwd})")
        try:
            run = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, timeout=a.timeout)
            status = run.returncode
            out, err = run.stdout, run.stderr
        except subprocess.TimeoutExpired as e:
            status, out, err = 124, e.stdout or b"", e.stderr or b""
            print(f"demo: the program did not finish within {a.timeout:g} s", file=sys.stderr)
        _show("program stdout", out.decode(errors="replace").splitlines())
        _show("program stderr", err.decode(errors="replace").splitlines())
        print(f"--- exit status {status}")

        received = []
        for name in (dh.PACKAGE_NAME, dh.KEY_FILE_NAME):
            p = device.device_path(f"/tmp/{name}")
            received.append(f"/tmp/{name}: {p.stat().st_size} bytes" if p.exists()
                            else f"/tmp/{name}: missing")
        key = device.device_path(f"/tmp/{dh.KEY_FILE_NAME}")
        if key.exists():
            same = key.read_bytes() == packages.key_file_text(pathlib.Path(a.key_file).read_text())
            received.append(f"/tmp/{dh.KEY_FILE_NAME} is {'' if same else 'NOT '}the key file of {a.key_file}")
        sent = device.device_path(f"/tmp/{dh.PACKAGE_NAME}")
        if sent.exists():
            received.append(f"/tmp/{dh.PACKAGE_NAME} is "
                            + ("byte-exact" if sent.read_bytes() == pkg.read_bytes() else "NOT byte-exact"))
        _show("device received", received)
        marker = device.device_path(packages.MARKER)
        _show("install script", [f"{packages.MARKER}: "
                                 + (repr(marker.read_text()) if marker.exists() else "missing")])
        _show("device shim log", device.shim_log() or ["(nothing)"])
        _show("device clock", [device.clock() or "(not set)"])
        if sent.exists():
            # The device's gpg, at the device's clock, with the keys the update left in its keyring.
            check = device.run_on_device(f"gpg --batch --status-fd 5 -d /tmp/{dh.PACKAGE_NAME} 5>&1 >/dev/null 2>&1")
            _show("device gpg -d", [f"exit status {check.returncode}",
                                    *(l for l in check.stdout.decode(errors="replace").splitlines()
                                      if l.startswith("[GNUPG:] ") and "SIG" in l.split()[1])])
        # OpenSSH's lines, and Dropbear's after its "[pid] date" prefix
        ended = [l for l in device.server_log().splitlines()
                 if l.startswith(("Accepted ", "Failed ", "Received disconnect", "Connection closed",
                                  "Disconnected", "Starting session", "Timeout"))
                 or any(m in l for m in ("Child connection from", "Password auth succeeded",
                                         "Bad password attempt", "Exit (", "Exit before auth"))]
        _show(f"device {a.server}", ended or ["(no connections)"])
    if a.keep:
        print(f"kept: {top}")
    else:
        import shutil
        shutil.rmtree(top, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
