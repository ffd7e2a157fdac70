"""Reads the version resource, the application manifest and the imported
DLLs of a Windows executable (a PE32+ file), as Explorer's Properties and
the Windows loader see them, and checks kr250-update.exe's (it must import
Windows' own DLLs only, so that it runs as the one file it is):

    /usr/bin/python3 windows/pe_resources.py kr250-update.exe             # prints both
    /usr/bin/python3 windows/pe_resources.py --expect-version 1.2.0 kr250-update.exe

With --expect-version it prints each problem found and exits with status 1
if there is one. tests/e2e/test_windows.py and scripts/check-release.sh use
problems() from here.
"""
import argparse
import json
import struct
import sys
import xml.etree.ElementTree as ET

RT_VERSION = 16
RT_MANIFEST = 24
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD

# Windows' own DLLs (System32, every version from 7 on) that the .exe may import.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll",
               "ntdll.dll", "user32.dll", "ws2_32.dll"}

# The Windows versions the manifest names (supportedOS Id): 7, 8, 8.1, 10 and 11.
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


class PeError(Exception):
    pass


def _sections(data):
    if data[:2] != b"MZ":
        raise PeError("no MZ header: not a Windows executable")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    sections = []
    for i in range(count):
        name, vsize, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, optional + optional_size + 40 * i)
        sections.append((rva, max(vsize, raw_size), raw))
    return sections, directories


def _directory(data, index):
    """The sections, and the RVA and size of data directory `index`."""
    sections, directories = _sections(data)
    rva, size = struct.unpack_from("<II", data, directories + index * 8)
    return sections, rva, size


def _file_offset(sections, rva):
    for start, size, raw in sections:
        if start <= rva < start + size:
            return raw + rva - start
    raise PeError(f"RVA {rva:#x} lies in no section")


def imported_dlls(data):
    """The names of the DLLs the PE file `data` imports, as its import directory lists them."""
    sections, import_rva, import_size = _directory(data, 1)
    names, at = [], _file_offset(sections, import_rva) if import_rva and import_size else None
    while at is not None:
        name_rva = struct.unpack_from("<IIIII", data, at)[3]
        if name_rva == 0:
            break
        start = _file_offset(sections, name_rva)
        names.append(data[start:data.index(b"\0", start)].decode("ascii"))
        at += 20
    return names


def resources(data):
    """{(type, name, language): bytes} of every resource in the PE file `data`."""
    sections, resource_rva, resource_size = _directory(data, 2)
    if resource_rva == 0 or resource_size == 0:
        return {}

    def offset_of(rva):
        for start, size, raw in sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise PeError(f"RVA {rva:#x} lies in no section")

    base = offset_of(resource_rva)
    found = {}

    def walk(directory, path):
        named, numbered = struct.unpack_from("<12xHH", data, base + directory)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            if name & 0x80000000:
                length = struct.unpack_from("<H", data, base + (name & 0x7FFFFFFF))[0]
                start = base + (name & 0x7FFFFFFF) + 2
                key = data[start:start + 2 * length].decode("utf-16-le")
            else:
                key = name
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, path + (key,))
            else:
                rva, size = struct.unpack_from("<II", data, base + target)
                start = offset_of(rva)
                found[path + (key,)] = data[start:start + size]

    walk(0, ())
    return found


def _align4(offset):
    return (offset + 3) & ~3


def _version_node(block, offset):
    """One node of a VS_VERSIONINFO tree: (key, value, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", block, offset)
    end = offset + length
    key_start = offset + 6
    key_end = key_start
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[key_start:key_end].decode("utf-16-le")
    position = _align4(key_end + 2)
    if kind == 1:  # text: value_length counts UTF-16 units, the NUL included
        value = block[position:position + 2 * value_length].decode("utf-16-le").rstrip("\0")
        position += 2 * value_length
    else:
        value = block[position:position + value_length]
        position += value_length
    children = []
    position = _align4(position)
    while position < end:
        child = _version_node(block, position)
        children.append(child)
        position = _align4(child[3])
    return key, value, children, end


def version_info(block):
    """The version resource: fixed file and product versions and the strings."""
    key, value, children, _ = _version_node(block, 0)
    if key != "VS_VERSION_INFO":
        raise PeError(f"version resource starts with {key!r}")
    fields = struct.unpack_from("<13I", value)
    if fields[0] != VS_FIXEDFILEINFO_SIGNATURE:
        raise PeError("no VS_FIXEDFILEINFO in the version resource")

    def four(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    info = {"file_version": four(fields[2], fields[3]), "product_version": four(fields[4], fields[5]),
            "strings": {}, "translations": []}
    for child_key, _, grandchildren, _ in children:
        if child_key == "StringFileInfo":
            for table, _, strings, _ in grandchildren:
                info["strings"][table] = {name: text for name, text, _, _ in strings}
        elif child_key == "VarFileInfo":
            for _, translation, _, _ in grandchildren:
                info["translations"] += [struct.unpack_from("<HH", translation, i)
                                         for i in range(0, len(translation), 4)]
    return info


def read(path):
    """The version information, the manifest text and the imported DLLs of the executable at `path`."""
    with open(path, "rb") as f:
        data = f.read()
    found = resources(data)
    versions = [v for k, v in found.items() if k[0] == RT_VERSION]
    manifests = [v for k, v in found.items() if k[0] == RT_MANIFEST]
    return {"version": version_info(versions[0]) if versions else None,
            "manifests": [m.decode("utf-8") for m in manifests], "imports": imported_dlls(data)}


def _manifest_problems(text):
    problems = []
    root = ET.fromstring(text)
    settings = {el.tag.split("}")[1]: (el.text or "").strip()
                for el in root.iter() if el.tag.split("}")[-1] in ("activeCodePage", "longPathAware")}
    if settings.get("activeCodePage") != "UTF-8":
        problems.append(f"manifest: activeCodePage is {settings.get('activeCodePage')!r}, not UTF-8")
    if settings.get("longPathAware", "").lower() != "true":
        problems.append(f"manifest: longPathAware is {settings.get('longPathAware')!r}, not true")
    named = {el.get("Id", "").lower() for el in root.iter() if el.tag.endswith("}supportedOS")}
    for guid, system in SUPPORTED_OS.items():
        if guid not in named:
            problems.append(f"manifest: supportedOS lacks {system} {guid}")
    levels = [el.get("level") for el in root.iter() if el.tag.endswith("}requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        problems.append(f"manifest: requestedExecutionLevel is {levels}, not asInvoker")
    return problems


def problems(path, version):
    """What is missing from or wrong in kr250-update.exe's resources, for
    the release `version` ("1.2.0"); empty when all is well."""
    try:
        found = read(path)
    except (PeError, struct.error, KeyError, UnicodeDecodeError) as e:
        return [f"{path}: {e}"]
    problems = []
    info = found["version"]
    if info is None:
        problems.append("no version resource")
    else:
        numbers = tuple(int(n) for n in version.split(".")) + (0,)
        for field in ("file_version", "product_version"):
            if info[field] != numbers:
                problems.append(f"fixed {field} is {info[field]}, not {numbers}")
        strings = info["strings"].get("040904B0") or info["strings"].get("040904b0")
        if strings is None:
            problems.append(f"no U.S. English Unicode string table: {sorted(info['strings'])}")
        else:
            expected = {"ProductName": "kr250-update", "FileVersion": version, "ProductVersion": version,
                        "OriginalFilename": "kr250-update.exe"}
            for name, value in expected.items():
                if strings.get(name) != value:
                    problems.append(f"{name} is {strings.get(name)!r}, not {value!r}")
            if not strings.get("FileDescription"):
                problems.append("no FileDescription")
            if not strings.get("LegalCopyright", "").startswith("Copyright"):
                problems.append(f"LegalCopyright is {strings.get('LegalCopyright')!r}")
        if (0x0409, 1200) not in info["translations"]:
            problems.append(f"VarFileInfo Translation is {info['translations']}, not U.S. English, Unicode")
    problems += [f"imports {dll}, which is not one of Windows' own DLLs" for dll in found["imports"]
                 if dll.lower() not in SYSTEM_DLLS]
    if len(found["manifests"]) != 1:
        problems.append(f"{len(found['manifests'])} application manifests, not 1")
    else:
        problems += _manifest_problems(found["manifests"][0])
    return problems


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe")
    ap.add_argument("--expect-version", help="check the resources for this release version")
    a = ap.parse_args(argv)
    if a.expect_version:
        found = problems(a.exe, a.expect_version)
        for problem in found:
            print(f"{a.exe}: {problem}", file=sys.stderr)
        return 1 if found else 0
    print(json.dumps(read(a.exe), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
