"""Release packages for the test devices, made the way the release process makes them.

A package (WebserverKR250.tar.gz.gpg) is a gzip tar holding
webserver/scripts/0-Install.sh, signed with the package signer's key and
encrypted to the device's key. The keys are the lab's test keys.

    /usr/bin/python3 tests/lab/packages.py --script ok --out DIR/WebserverKR250.tar.gz.gpg
"""
import argparse
import io
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import tempfile
import time

KEYS = pathlib.Path(__file__).resolve().parent / "keys"
FAKED_TIME = "20231205T000000"
MARKER = "/home/webserver/installed.marker"
# The "quiet" install script marks its start here, then works without a word
# for as long as the device holds INSTALL_HOLD.
STARTED_MARKER = "/home/webserver/install.started"
INSTALL_HOLD = "/tmp/install.hold"

_LOUD_BLOCK = 256 * 1024
_LOUD_BLOCKS = 12  # 12 x 256 KiB = 3 MiB on each stream, interleaved

SCRIPTS = {
    "ok": f"""#!/bin/sh
echo installed > {MARKER}
printf 'Webserver KR250 installiert \\342\\200\\223 OK\\n'
exit 0
""",
    "fail": """#!/bin/sh
echo "0-Install.sh: cannot install the webserver (disk check failed)" >&2
exit 3
""",
    # Non-ASCII text with a right-to-left override and a C1 control (CSI).
    "fail-text": """#!/bin/sh
printf 'Pr\\303\\274fung fehlgeschlagen \\342\\200\\256exe.txt \\302\\233' >&2
exit 3
""",
    # Latin-1 text on standard output, and a failure.
    "fail-latin1": """#!/bin/sh
printf 'Pr\\374fung fehlgeschlagen\\n'
echo "0-Install.sh: cannot install the webserver (disk check failed)" >&2
exit 3
""",
    "nonutf8": """#!/bin/sh
printf '\\377\\376\\n'
exit 0
""",
    "quiet": f"""#!/bin/sh
echo started > {STARTED_MARKER}
while [ -e {INSTALL_HOLD} ]; do sleep 0.05; done
echo installed > {MARKER}
exit 0
""",
    "loud": f"""#!/bin/sh
i=0
while [ $i -lt {_LOUD_BLOCKS} ]; do
    yes 'stdout: installing the webserver, step by step ......................' | head -c {_LOUD_BLOCK}
    yes 'stderr: installer diagnostics, nothing to worry about ..................' | head -c {_LOUD_BLOCK} >&2
    i=$((i + 1))
done
echo "installed loudly" > {MARKER}
exit 0
""",
}


def _gpg(home, *args, **kw):
    return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--yes", "--no-tty",
                           "--faked-system-time", FAKED_TIME, *args],
                          check=True, capture_output=True, **kw)


def _fingerprint(home, which):
    out = _gpg(home, "--with-colons", f"--list-{which}-keys").stdout.decode()
    for line in out.splitlines():
        if line.startswith("fpr:"):
            return line.split(":")[9]
    raise RuntimeError(f"no {which} key in {home}")


def _tar_gz(script_text, pad_bytes):
    buf = io.BytesIO()
    now = int(time.time())
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        def add(name, data=None, mode=0o644, kind=tarfile.REGTYPE):
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.mtime = kind, mode, now
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if data is not None:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
        add("webserver", mode=0o755, kind=tarfile.DIRTYPE)
        add("webserver/scripts", mode=0o755, kind=tarfile.DIRTYPE)
        add("webserver/scripts/0-Install.sh", script_text.encode(), mode=0o755)
        if pad_bytes:
            add("webserver/payload.bin", os.urandom(pad_bytes))
    return buf.getvalue()


def build_package(out_path, script="ok", pad_bytes=0, script_text=None, signer_key=None):
    """Writes a signed and encrypted package to out_path and returns its path.
    script names one of SCRIPTS; script_text, if given, is the install script;
    signer_key, if given, is the signer's armored secret key file (default:
    the lab's)."""
    if script_text is None:
        script_text = SCRIPTS[script]
    out_path = pathlib.Path(out_path)
    archive = _tar_gz(script_text, pad_bytes)
    with tempfile.TemporaryDirectory(prefix="kr250gpg") as home:
        os.chmod(home, 0o700)
        try:
            _gpg(home, "--import", str(signer_key or KEYS / "signer.sec.asc"), str(KEYS / "device.pub.asc"))
            signer = _fingerprint(home, "secret")
            device = next(fp for fp in _all_fingerprints(home) if fp != signer)
            tmp_out = out_path.with_name(out_path.name + ".part")
            _gpg(home, "--trust-model", "always", "--local-user", signer, "--recipient", device,
                 "--sign", "--encrypt", "--output", str(tmp_out), input=archive)
            os.replace(tmp_out, out_path)
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
    return out_path


def _all_fingerprints(home):
    out = _gpg(home, "--with-colons", "--list-keys").stdout.decode()
    fprs, want = [], False
    for line in out.splitlines():
        if line.startswith("pub:"):
            want = True
        elif line.startswith("fpr:") and want:
            fprs.append(line.split(":")[9])
            want = False
        elif line.startswith("sub:"):
            want = False
    return fprs


def key_file_text(armored=None):
    """The public key file as the updater uploads it to /tmp/pk.txt: the armor
    header in column 1, a blank line, the body in lines of 64 characters, the
    checksum and the tail line, each indented by four spaces, and four closing
    spaces without a final line feed. Armor header fields (Version:, Comment:)
    and text around the block are dropped, as the updater drops them."""
    if armored is None:
        armored = (KEYS / "signer.pub.asc").read_text()
    lines = [l.strip() for l in armored.replace("\r", "").split("\n")]
    begin = lines.index("-----BEGIN PGP PUBLIC KEY BLOCK-----")
    end = lines.index("-----END PGP PUBLIC KEY BLOCK-----", begin)
    block = lines[begin + 1:end]
    while block and re.match(r"[A-Za-z][A-Za-z0-9-]*:( |$)", block[0]):
        block.pop(0)
    *body_lines, checksum = [l for l in block if l]
    body = "".join(body_lines)
    pieces = [body[i:i + 64] for i in range(0, len(body), 64)] + [checksum, lines[end]]
    return (lines[begin] + "\n\n" + "".join(f"    {l}\n" for l in pieces) + "    ").encode()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Builds a test release package for a KR250 device.")
    ap.add_argument("--script", default="ok", choices=sorted(SCRIPTS))
    ap.add_argument("--script-file", help="use this file as the install script")
    ap.add_argument("--pad-bytes", type=int, default=0, help="add this many random bytes")
    ap.add_argument("--out", required=True)
    ap.add_argument("--key-file", help="also write the uploaded public key file (pk.txt) here")
    a = ap.parse_args(argv)
    text = pathlib.Path(a.script_file).read_text() if a.script_file else None
    out = build_package(a.out, a.script, a.pad_bytes, text)
    if a.key_file:
        pathlib.Path(a.key_file).write_bytes(key_file_text())
    print(f"{out} ({out.stat().st_size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
