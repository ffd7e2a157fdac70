"""Release packages for the test devices, made the way the release process makes them.

A package (WebserverKR250.tar.gz.gpg) is a gzip tar holding
webserver/scripts/0-Install.sh, signed with the package signer's key and
encrypted to the device's key; and, for the checks of the device, packages
made otherwise (FORMS: signed by another key, changed after signing, not
signed, not for this device, damaged). The keys are the lab's test keys.

    /usr/bin/python3 tests/lab/packages.py --script ok --out DIR/WebserverKR250.tar.gz.gpg
"""
import argparse
import calendar
import functools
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
# The lab's key file, which a developer build sends: the lab's signer (made
# before the date the unpack command sets on the device's clock) and its new
# signer (made after it).
KEY_FILE = KEYS / "key-file.pub.asc"
NEW_SIGNER = KEYS / "new-signer.sec.asc"
# A signer whose key no build carries: the release of another product.
OTHER_SIGNER = KEYS / "other-signer.sec.asc"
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


def _gpg(home, *args, faked=FAKED_TIME, **kw):
    return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--yes", "--no-tty",
                           *(["--faked-system-time", faked] if faked else []), *args],
                          check=True, capture_output=True, **kw)


def _fingerprint(home, which, faked=FAKED_TIME):
    out = _gpg(home, "--with-colons", f"--list-{which}-keys", faked=faked).stdout.decode()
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


# How a package is made: the release process's way (signed, then encrypted
# for the device), and the ways a device must refuse.
FORMS = (
    "signed",              # signed by the signer, encrypted for the device
    "signed-only",         # signed, not encrypted
    "unsigned",            # encrypted for the device, no signature
    "bad-signature",       # signed, then the install script changed (the archive still unpacks), encrypted
    "bad-signature-signed-only",
    "other-device",        # signed, encrypted for another device's key (the device has no secret key for it)
    "damaged",             # bytes gpg cannot read
)
# The install script a tampered package brings in place of the signed one.
TAMPERED_SCRIPT = f"""#!/bin/sh
echo tampered > {MARKER}
exit 0
"""


def _created_after_faked_time(armored_key):
    """Whether the key was made after the lab's faked clock (gpg under that
    clock would take it for a key from the future)."""
    with tempfile.TemporaryDirectory(prefix="kr250gpg") as home:
        out = _gpg(home, "--with-colons", "--show-keys", str(armored_key), faked=None).stdout.decode()
    created = int(next(l for l in out.splitlines() if l.startswith(("pub:", "sec:"))).split(":")[5])
    faked = calendar.timegm(time.strptime(FAKED_TIME, "%Y%m%dT%H%M%S"))
    return created > faked


def _read_packets(data):
    """[(tag, body)] of an OpenPGP packet stream: old and new headers, and
    partial body lengths (gpg's for data from a pipe) joined."""
    packets, i = [], 0
    while i < len(data):
        header = data[i]
        i += 1
        if not header & 0x80:
            raise ValueError(f"no OpenPGP packet header at byte {i - 1}")
        if header & 0x40:
            tag, body = header & 0x3F, b""
            while True:
                octet = data[i]
                if octet < 192:
                    size, i = octet, i + 1
                elif octet < 224:
                    size, i = ((octet - 192) << 8) + data[i + 1] + 192, i + 2
                elif octet == 255:
                    size, i = int.from_bytes(data[i + 1:i + 5], "big"), i + 5
                else:
                    size, i = 1 << (octet & 0x1F), i + 1
                    body += data[i:i + size]
                    i += size
                    continue
                body += data[i:i + size]
                i += size
                break
        else:
            tag, length_type = (header >> 2) & 0xF, header & 3
            if length_type == 3:
                size = len(data) - i
            else:
                width = (1, 2, 4)[length_type]
                size, i = int.from_bytes(data[i:i + width], "big"), i + width
            body = data[i:i + size]
            i += size
        packets.append((tag, body))
    return packets


def _packet(tag, body):
    """A packet with a new-format header and a definite length."""
    size = len(body)
    if size < 192:
        length = bytes([size])
    elif size < 8384:
        length = bytes([((size - 192) >> 8) + 192, (size - 192) & 0xFF])
    else:
        length = b"\xff" + size.to_bytes(4, "big")
    return bytes([0xC0 | tag]) + length + body


def _with_literal_data(signed, data):
    """The uncompressed signed message `signed` with its literal data packet
    (tag 11) holding `data` instead: the signature no longer matches."""
    out = b""
    for tag, body in _read_packets(signed):
        if tag == 11:
            name_length = body[1]
            body = body[:2 + name_length + 4] + data
        out += _packet(tag, body)
    return out


def build_package(out_path, script="ok", pad_bytes=0, script_text=None, signer_key=None, form="signed"):
    """Writes a package to out_path and returns its path: signed and
    encrypted unless `form` (one of FORMS) says otherwise. script names one
    of SCRIPTS; script_text, if given, is the install script; signer_key, if
    given, is the signer's armored secret key file (default: the lab's
    signer). A signer made after the lab's faked clock signs at the real
    time, as a vendor does."""
    if form not in FORMS:
        raise ValueError(f"form must be one of {FORMS}")
    if script_text is None:
        script_text = SCRIPTS[script]
    out_path = pathlib.Path(out_path)
    if form == "damaged":
        out_path.write_bytes(b"KR250 release package\n" + os.urandom(4096))
        return out_path
    signer_key = pathlib.Path(signer_key or KEYS / "signer.sec.asc")
    faked = None if _created_after_faked_time(signer_key) else FAKED_TIME
    recipient_key = KEYS / ("other-device.pub.asc" if form == "other-device" else "device.pub.asc")
    archive = _tar_gz(script_text, pad_bytes)
    with tempfile.TemporaryDirectory(prefix="kr250gpg") as home:
        os.chmod(home, 0o700)
        try:
            gpg = functools.partial(_gpg, home, faked=faked)
            gpg("--import", str(signer_key), str(recipient_key))
            signer = _fingerprint(home, "secret", faked)
            recipient = next(fp for fp in _all_fingerprints(home, faked) if fp != signer)
            encrypt = ["--trust-model", "always", "--recipient", recipient, "--encrypt"]
            sign = ["--local-user", signer, "--sign"]
            if form.startswith("bad-signature"):
                # Signed uncompressed, so that the archive is the literal data
                # packet's body, then given another install script; gpg
                # encrypts the packets as they are (--no-literal).
                signed = gpg("--compress-algo", "none", *sign, "--output", "-", input=archive).stdout
                data = _with_literal_data(signed, _tar_gz(TAMPERED_SCRIPT, pad_bytes))
                if form == "bad-signature":
                    data = gpg("--no-literal", "--compress-algo", "none", *encrypt, "--output", "-",
                               input=data).stdout
            else:
                steps = {"signed": sign + encrypt, "signed-only": sign, "unsigned": encrypt,
                         "other-device": sign + encrypt}[form]
                data = gpg(*steps, "--output", "-", input=archive).stdout
            tmp_out = out_path.with_name(out_path.name + ".part")
            tmp_out.write_bytes(data)
            os.replace(tmp_out, out_path)
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
    return out_path


def _all_fingerprints(home, faked=FAKED_TIME):
    out = _gpg(home, "--with-colons", "--list-keys", faked=faked).stdout.decode()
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
        armored = KEY_FILE.read_text()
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
    ap.add_argument("--form", default="signed", choices=FORMS)
    ap.add_argument("--signer", help="the signer's armored secret key (default: the lab's signer)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--key-file", help="also write the uploaded public key file (pk.txt) here")
    a = ap.parse_args(argv)
    text = pathlib.Path(a.script_file).read_text() if a.script_file else None
    out = build_package(a.out, a.script, a.pad_bytes, text, signer_key=a.signer, form=a.form)
    if a.key_file:
        pathlib.Path(a.key_file).write_bytes(key_file_text())
    print(f"{out} ({out.stat().st_size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
