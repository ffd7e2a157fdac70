"""Lays a Windows executable out as Authenticode signing leaves it, less
the signature: padded with zeros to a multiple of 8 bytes, and its PE
header's CheckSum the sum Windows computes (MapFileAndCheckSum):

    /usr/bin/python3 windows/pe_align.py kr250-update.exe

scripts/release.sh runs it on the stripped .exe before it signs it, so that
the unsigned .exe is byte for byte the signed one with its signature removed
(osslsigncode remove-signature keeps the padding and sums the file anew).
"""
import struct
import sys


def checksum(data, field):
    """The PE checksum of `data`: its 16-bit words summed with the carries
    folded back in, the CheckSum field at offset `field` taken as 0, plus
    the length."""
    words = list(struct.unpack(f"<{len(data) // 2}H", data))
    words[field // 2] = words[field // 2 + 1] = 0
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def main(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:2] != b"MZ":
        sys.exit(f"{path}: not a Windows executable")
    pe, = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{path}: no PE signature")
    data += b"\0" * (-len(data) % 8)
    field = pe + 24 + 64
    struct.pack_into("<I", data, field, checksum(bytes(data), field))
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: windows/pe_align.py FILE")
    main(sys.argv[1])
