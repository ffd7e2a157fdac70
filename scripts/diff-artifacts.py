#!/usr/bin/python3
"""Says where two builds' release artifacts differ, down to what differs inside them.

    scripts/diff-artifacts.py [--unsigned] DIR_A DIR_B

Every file of either directory is compared byte for byte; the exit status is
0 only when both hold the same files with the same bytes. With --unsigned,
a Windows executable carrying an Authenticode signature counts as the same
when its bytes without the signature are (osslsigncode remove-signature),
and so do an archive member holding one, the archive and the SHA256SUMS
line whose only difference it is; such differences are listed as notes. For a file that
differs, the archives are opened (a .deb's ar members and their tar members,
a .zip's entries) and each differing member is named with the metadata that
differs (time stamps, modes, owners, order, compression); for a differing
ELF or PE file, the header fields and sections that differ are named (with
the text that differs, when it is a string such as a path); for a text file,
the lines that differ; for anything else, the first differing offset.
"""

import difflib
import hashlib
import io
import lzma
import pathlib
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
import zlib

findings = []
notes = []
# --unsigned: the names whose only difference is an Authenticode signature.
unsigned = {"on": False, "same": set()}


def say(where, what):
    findings.append(f"{where}: {what}")


def sha(data):
    return hashlib.sha256(data).hexdigest()[:16]


def is_text(data):
    try:
        return b"\0" not in data and bool(data.decode())
    except UnicodeDecodeError:
        return False


def string_at(a, b, offset):
    """The printable strings of a and b that hold offset (a path, a date), if they are such strings."""
    def string(data):
        start, end = data.rfind(b"\0", 0, offset) + 1, data.find(b"\0", offset)
        text = data[start:end if end >= 0 else len(data)]
        return text.decode() if 0 < len(text) <= 300 and text.isascii() and text.decode().isprintable() else None
    sa, sb = string(a), string(b)
    return f": {sa!r} and {sb!r}" if sa and sb else ""


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def ar_members(data):
    """The members of an ar archive (a .deb): name -> (header fields, data), in order."""
    if not data.startswith(b"!<arch>\n"):
        return None
    members, pos = {}, 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        name = header[0:16].decode().strip().rstrip("/")
        size = int(header[48:58])
        fields = {"mtime": header[16:28].decode().strip(), "uid": header[28:34].decode().strip(),
                  "gid": header[34:40].decode().strip(), "mode": header[40:48].decode().strip()}
        members[name] = (fields, data[pos + 60:pos + 60 + size])
        pos += 60 + size + size % 2
    return members


def tar_members(data):
    """The members of a (compressed) tar: name -> (header fields, data), in order, or None."""
    for unpack in (lambda d: d, zlib.decompressobj(31).decompress, lzma.decompress):
        try:
            with tarfile.open(fileobj=io.BytesIO(unpack(data)), mode="r:") as tar:
                members = {}
                for m in tar.getmembers():
                    fields = {"type": m.type, "mode": oct(m.mode), "uid": m.uid, "gid": m.gid, "uname": m.uname,
                              "gname": m.gname, "mtime": m.mtime, "size": m.size, "linkname": m.linkname,
                              "pax": dict(sorted(m.pax_headers.items()))}
                    members[m.name] = (fields, tar.extractfile(m).read() if m.isfile() else b"")
                return members
        except (tarfile.TarError, zlib.error, lzma.LZMAError, EOFError):
            continue
    return None


def zip_members(data):
    """The entries of a zip archive: name -> (header fields, data), in order, or None."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return {i.filename: ({"date_time": i.date_time, "mode": stat.filemode(i.external_attr >> 16),
                                  "msdos_attr": hex(i.external_attr & 0xFFFF),
                                  "create_system": i.create_system, "create_version": i.create_version,
                                  "extract_version": i.extract_version, "flag_bits": i.flag_bits,
                                  "compress_type": i.compress_type, "compress_size": i.compress_size,
                                  "extra": i.extra.hex(), "comment": i.comment}, z.read(i))
                    for i in z.infolist()}
    except zipfile.BadZipFile:
        return None


def elf_sections(data):
    """Section name -> (offset, size) of an ELF64 little-endian file, or None."""
    if not data.startswith(b"\x7fELF\x02\x01"):
        return None
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_offset = headers[shstrndx][4]
    sections = {}
    for name, kind, _, _, offset, size in headers:
        label = data[names_offset + name:data.index(b"\0", names_offset + name)].decode()
        # (SHT_NOBITS sections take no bytes of the file.)
        sections[label or "(null)"] = (offset, 0 if kind == 8 else size)
    sections["(the ELF header)"] = (0, 0x40)
    return sections


def pe_sections(data):
    """Section name -> (offset, size) of a PE file, with its header fields that builds may stamp."""
    if not data.startswith(b"MZ") or len(data) < 0x40:
        return None
    pe, = struct.unpack_from("<I", data, 0x3c)
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    count, _, symbols, nsymbols, optional = struct.unpack_from("<xxHIIIH", data, pe + 4)
    strings = symbols + nsymbols * 18
    sections = {"the PE header's TimeDateStamp": (pe + 8, 4), "the PE header's CheckSum": (pe + 24 + 64, 4)}
    for i in range(count):
        raw_name, _, _, size, offset = struct.unpack_from("<8sIIII", data, pe + 24 + optional + 40 * i)
        name = raw_name.rstrip(b"\0").decode()
        if name.startswith("/") and symbols:
            start = strings + int(name[1:])
            name = data[start:data.index(b"\0", start)].decode()
        sections[name] = (offset, size)
    return sections


def compare_binaries(where, a, b):
    """Names the sections (and stamped header fields) of an ELF or PE file whose bytes differ."""
    layout_a, layout_b = elf_sections(a) or pe_sections(a), elf_sections(b) or pe_sections(b)
    if layout_a is None or layout_b is None:
        return
    if layout_a.keys() != layout_b.keys():
        say(where, f"sections differ: only in A {sorted(layout_a.keys() - layout_b.keys())}, "
                   f"only in B {sorted(layout_b.keys() - layout_a.keys())}")
    for name in [n for n in layout_a if n in layout_b]:
        (oa, sa), (ob, sb) = layout_a[name], layout_b[name]
        ca, cb = a[oa:oa + sa], b[ob:ob + sb]
        if ca != cb and name.startswith("the PE header's"):
            va, vb = struct.unpack("<I", ca)[0], struct.unpack("<I", cb)[0]
            if name.endswith("TimeDateStamp"):
                va, vb = (f"{v} ({time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(v))} UTC)" for v in (va, vb))
            say(where, f"{name} differs: {va} and {vb}")
        elif ca != cb:
            at = first_difference(ca, cb)
            say(where, f"section {name} differs (sizes {sa} and {sb}, first difference at its byte {at}"
                       f"{string_at(ca, cb, at)})")


def has_authenticode(data):
    """Whether `data` is a PE file whose security directory names a certificate table."""
    if not data.startswith(b"MZ") or len(data) < 0x40:
        return False
    pe, = struct.unpack_from("<I", data, 0x3c)
    if data[pe:pe + 4] != b"PE\0\0":
        return False
    magic, = struct.unpack_from("<H", data, pe + 24)
    security = pe + 24 + {0x10b: 96, 0x20b: 112}.get(magic, 112) + 4 * 8
    return struct.unpack_from("<II", data, security)[1] != 0


def without_signature(data):
    """The bytes of a signed PE file with its Authenticode signature removed."""
    with tempfile.TemporaryDirectory() as scratch:
        signed, bare = pathlib.Path(scratch, "signed.exe"), pathlib.Path(scratch, "bare.exe")
        signed.write_bytes(data)
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed), "-out", str(bare)],
                       check=True, capture_output=True)
        return bare.read_bytes()


def signature_only(a, b):
    """With --unsigned: whether a and b are signed PE files that differ only in their signatures."""
    return (unsigned["on"] and has_authenticode(a) and has_authenticode(b)
            and without_signature(a) == without_signature(b))


def compare_members(where, kind, a, b):
    if list(a) != list(b):
        if sorted(a) == sorted(b):
            say(where, f"the {kind} members are in another order: {list(a)} and {list(b)}")
        else:
            say(where, f"{kind} members only in A: {sorted(a.keys() - b.keys())}, only in B: "
                       f"{sorted(b.keys() - a.keys())}")
    for name in [n for n in a if n in b]:
        (fields_a, data_a), (fields_b, data_b) = a[name], b[name]
        if data_a != data_b and signature_only(data_a, data_b):
            notes.append(f"{where} {kind} member {name}: differs only in its Authenticode signature")
            data_b, fields_b = data_a, {**fields_b, "compress_size": fields_a.get("compress_size")}
        for field in fields_a:
            if fields_a[field] != fields_b[field]:
                say(f"{where} {kind} member {name}", f"{field} {fields_a[field]!r} and {fields_b[field]!r}")
        if data_a != data_b:
            compare(f"{where} {kind} member {name}", data_a, data_b)


def compare(where, a, b):
    """Reports how a and b, the bytes of one artifact or member, differ."""
    if a == b:
        return
    if signature_only(a, b):
        notes.append(f"{where}: differs only in its Authenticode signature")
        unsigned["same"].add(where)
        return
    before, noted = len(findings), len(notes)
    for kind, members in (("ar", ar_members), ("tar", tar_members), ("zip", zip_members)):
        ma, mb = members(a), members(b)
        if ma is not None and mb is not None:
            compare_members(where, kind, ma, mb)
            break
    else:
        compare_binaries(where, a, b)
    if len(findings) == before and len(notes) > noted:
        unsigned["same"].add(where)
        return
    if unsigned["on"] and where.endswith("SHA256SUMS") and is_text(a) and is_text(b):
        return compare_sums(where, a.decode(), b.decode())
    if len(findings) == before and is_text(a) and is_text(b):
        lines = difflib.unified_diff(a.decode().splitlines(), b.decode().splitlines(), "A", "B", lineterm="", n=0)
        say(where, "the text differs:\n      " + "\n      ".join(list(lines)[2:42]))
    if len(findings) == before:
        say(where, f"{len(a)} and {len(b)} bytes (sha256 {sha(a)} and {sha(b)}), first difference at byte "
                   f"{first_difference(a, b)}")


def compare_sums(where, a, b):
    """SHA256SUMS whose lines differ only for files that differ only in their signatures."""
    sums_a, sums_b = (dict(reversed(line.split(None, 1)) for line in text.splitlines() if line) for text in (a, b))
    for name in sorted(sums_a.keys() | sums_b.keys()):
        if sums_a.get(name) == sums_b.get(name):
            continue
        if name in unsigned["same"]:
            notes.append(f"{where}: the sum of {name} differs, as that file does")
        else:
            say(where, f"the sum of {name} differs: {sums_a.get(name)} and {sums_b.get(name)}")


def main():
    args = sys.argv[1:]
    unsigned["on"] = bool(args) and args[0] == "--unsigned"
    args = args[1:] if unsigned["on"] else args
    if len(args) != 2:
        sys.exit("usage: scripts/diff-artifacts.py [--unsigned] DIR_A DIR_B")
    dir_a, dir_b = map(pathlib.Path, args)
    names_a = {p.relative_to(dir_a) for p in dir_a.rglob("*") if p.is_file()}
    names_b = {p.relative_to(dir_b) for p in dir_b.rglob("*") if p.is_file()}
    for name in sorted(names_a ^ names_b):
        say(str(name), f"only in {'A' if name in names_a else 'B'}")
    # The sums last: with --unsigned their lines are judged by what the files showed.
    for name in sorted(names_a & names_b, key=lambda n: (n.name == "SHA256SUMS", str(n))):
        compare(str(name), (dir_a / name).read_bytes(), (dir_b / name).read_bytes())
    print(f"A: {dir_a}\nB: {dir_b}")
    for note in notes:
        print(f"  note: {note}")
    for finding in findings:
        print(f"  {finding}")
    if findings:
        sys.exit(1)
    print(f"  the same {len(names_a)} files, byte for byte" + (" but for the signatures noted" if notes else ""))


main()
