#!/usr/bin/env bash
# Checks the artifacts scripts/release.sh made, on Debian 12 as root:
#
#     scripts/check-release.sh [--package-signer SECRET.asc] [--authenticode-ca CERT] [DIR]
#                                             (default DIR: build-release/artifacts)
#
# - SHA256SUMS holds the sums of the .deb, the .zip, the .exe's debug file
#   and the signing key file;
# - the signing key file passes scripts/check-signing-key.sh (it is not a lab
#   key), the installed program sends exactly its key file to the demo's
#   device, and no file in the artifacts (the .deb's and the .zip's files,
#   binaries included) holds a lab key's armored body lines or fingerprints,
#   while both programs hold the release key's body lines;
# - lintian finds no error in the .deb (what else it says is shown);
# - the .deb installs with apt-get; the installed /usr/bin/kr250-update tells
#   its version and the release key's signing keys and updates a lab device
#   in the demo (OpenSSH and Dropbear);
#   `apt-get remove --purge` then leaves nothing of it: every path the
#   package installed is gone, but for directories that other packages or
#   other files share;
# - the installed /usr/bin/kr250-update passes hardening-check (PIE, stack
#   protector, fortified functions, RELRO, immediate binding; not control
#   flow protection, which no program linked on Debian 12 has);
# - the .zip holds the .exe, the READMEs as Windows text and the licences;
#   the .exe has no debug sections, names its debug file beside the
#   artifacts, and has ASLR (with high-entropy addresses) and DEP on;
#   the .exe tells its version under wine and carries its version resource
#   and manifest, and imports Windows' own DLLs only (windows/pe_resources.py);
# - a signed release's .exe carries an Authenticode signature that
#   `osslsigncode verify` accepts against CERT (--authenticode-ca; default
#   Debian's roots, for a certificate from a public CA); an unsigned
#   release's .zip is named ...-unsigned.zip, its .exe carries no signature
#   and its --version line says "(unsigned: no Authenticode signature)".
#
# --package-signer names the secret half of the release's signing key (CI's
# throw-away key): the demo's package is then signed with it, and the
# device's gpg must find a good signature by the release key. Without it the
# package is signed by the lab's key, and the device must refuse it (exit
# status 101, PackageRefused) as a package signed by another key.
#
# The versions expected are the project VERSION in CMakeLists.txt. A
# kr250-update package or an /usr/bin/kr250-update already on the machine is
# refused, as the check would replace and remove it; when a step after the
# install fails, the package is removed on the way out.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
say() { printf 'check-release.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[[ $(id -u) == 0 ]] || die "run as root: it installs the package and starts lab devices"
usage="usage: scripts/check-release.sh [--package-signer SECRET.asc] [--authenticode-ca CERT] [DIR]"
package_signer="" authenticode_ca="" dir=""
while (($#)); do
  case $1 in
    --package-signer) (($# >= 2)) || die "$usage"; package_signer=$(realpath "$2"); shift ;;
    --authenticode-ca) (($# >= 2)) || die "$usage"; authenticode_ca=$(realpath "$2"); shift ;;
    -*) die "unknown option $1; $usage" ;;
    *) [[ -z $dir ]] || die "$usage"; dir=$1 ;;
  esac
  shift
done
dir=$(realpath -m "${dir:-build-release/artifacts}")
version=$(sed -nE 's/^project\(kr250_update VERSION ([0-9]+\.[0-9]+\.[0-9]+) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || die "CMakeLists.txt names no project VERSION"
deb_name="kr250-update_${version}_amd64.deb"
zip_name="kr250-update-${version}-windows-x64"
key_name="kr250-update-${version}-signing-key.asc"
debug_name="$zip_name.debug"
# A release whose .exe is not Authenticode-signed names its .zip so.
signed=1
if [[ ! -f $dir/$zip_name.zip && -f $dir/$zip_name-unsigned.zip ]]; then
  signed=0 zip_name+="-unsigned"
  [[ -z $authenticode_ca ]] || die "$zip_name.zip is unsigned, but --authenticode-ca names a certificate to check its signature against"
fi
for f in "$deb_name" "$zip_name.zip" "$debug_name" "$key_name" SHA256SUMS; do
  [[ -f $dir/$f ]] || die "$dir/$f is missing: make the artifacts with scripts/release.sh $dir"
done
for tool in lintian hardening-check x86_64-w64-mingw32-objdump wine wineboot wineserver apt-get osslsigncode; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/debian-packages.txt lists the packages)"
done
deb="$dir/$deb_name"
work=$(mktemp -d /tmp/kr250-check-release.XXXXXX)
installed=0
wine_env=(env "HOME=$work" "WINEPREFIX=$work/wine" WINEARCH=win64 WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
cleanup() {
  if ((installed)); then
    say "removing the package installed for the check"
    DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q kr250-update >/dev/null 2>&1 || true
  fi
  [[ -d $work/wine ]] && "${wine_env[@]}" wineserver -k 2>/dev/null || true
  [[ -d $work/gnupg ]] && gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# What the program prints for --version, checked against the tree's: its
# version line, followed by $3 (the unsigned .exe's notice), then "signing
# key: FPR" for each primary key of the release's key file that the device
# is told to trust.
check_version_output() {
  local text=${1//$'\r'/} line keys=0
  line=${text%%$'\n'*}
  [[ $line =~ ^kr250-update\ ${version//./\\.}\ \(libssh2\ [0-9]+\.[0-9]+\.[0-9]+\)(.*)$ && ${BASH_REMATCH[1]} == "${3:-}" ]] \
    || die "$2 says '$line', not 'kr250-update $version (libssh2 ...)${3:-}'"
  while IFS= read -r line; do
    [[ $line =~ ^signing\ key:\ ([0-9A-F]{40})$ ]] && grep -qx "${BASH_REMATCH[1]}" "$work/key-fingerprints" \
      || die "$2 says '$line', not 'signing key: FPR' for a key of $key_name"
    keys=$((keys + 1))
  done < <(tail -n +2 <<<"$text")
  ((keys > 0)) || die "$2 names no signing key"
}

say "checking $deb_name and $zip_name.zip in $dir"
(cd "$dir" && sha256sum --check --strict --quiet SHA256SUMS) || die "SHA256SUMS does not match the artifacts"
for f in "$deb_name" "$zip_name.zip" "$debug_name" "$key_name"; do
  grep -q " $f\$" "$dir/SHA256SUMS" || die "SHA256SUMS does not name $f"
done
key="$dir/$key_name"
scripts/check-signing-key.sh "$key" >"$work/key-fingerprints" || die "$key_name is no release's signing key"
say "the signing key file holds $(paste -sd' ' "$work/key-fingerprints")"

# -- the .deb
[[ $(dpkg-deb -f "$deb" Package) == kr250-update && $(dpkg-deb -f "$deb" Version) == "$version" ]] \
  || die "$deb_name is not kr250-update $version"
[[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || die "$deb_name has no computed dependencies"
rc=0
lintian --fail-on error --display-info --pedantic "$deb" >"$work/lintian" 2>&1 || rc=$?
# The overridden tags too, for the record (with --show-overrides, lintian
# counts an overridden error as a failure).
lintian --show-overrides "$deb" 2>/dev/null | grep '^O: ' >>"$work/lintian" || true
grep -v '^running with root privileges' "$work/lintian" | sed 's/^/  lintian: /' >&2 || true
((rc == 0)) || die "lintian found errors in $deb_name"

state=$(dpkg-query -W -f '${db:Status-Status}' kr250-update 2>/dev/null || true)
[[ -z $state || $state == not-installed ]] \
  || die "a kr250-update package is already on this machine ($state): remove it first (apt-get remove --purge kr250-update)"
[[ ! -e /usr/bin/kr250-update ]] || die "/usr/bin/kr250-update is already there and would be replaced"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >"$work/apt-install" 2>&1 \
  || { cat "$work/apt-install" >&2; die "apt-get install $deb_name failed"; }
dpkg -L kr250-update >"$work/files"
for path in /usr/bin/kr250-update /usr/share/man/man1/kr250-update.1.gz /usr/share/doc/kr250-update/README.md \
            /usr/share/doc/kr250-update/copyright /usr/share/doc/kr250-update/changelog.gz; do
  grep -qx "$path" "$work/files" && [[ -f $path ]] || die "the installed package has no $path"
done
check_version_output "$(/usr/bin/kr250-update --version)" /usr/bin/kr250-update
# Debian 12's C start files (Scrt1.o, crti.o, crtn.o) carry no IBT/SHSTK
# property, so no program linked there gets the control flow protection mark.
hardening-check --nocfprotection /usr/bin/kr250-update >"$work/hardening" 2>&1 \
  || { cat "$work/hardening" >&2; die "/usr/bin/kr250-update fails hardening-check"; }
say "/usr/bin/kr250-update passes hardening-check"
# Without the release key's secret half the demo's package is signed by the
# lab's key, which the release's program must have the device refuse.
demo_status=0
[[ -n $package_signer ]] || demo_status=101
for server in openssh dropbear; do
  status=0
  /usr/bin/python3 -m tests.lab.demo --binary /usr/bin/kr250-update --server "$server" --key-file "$key" \
      ${package_signer:+--signer "$package_signer"} >"$work/demo-$server" 2>&1 || status=$?
  if ((status != demo_status)); then
    tail -n 40 "$work/demo-$server" >&2
    die "the demo against a $server device ended with status $status, not $demo_status, with the installed /usr/bin/kr250-update"
  fi
  grep -q "^running: /usr/bin/kr250-update " "$work/demo-$server" || die "the demo did not run /usr/bin/kr250-update"
  grep -qxF "    /tmp/pk.txt is the key file of $key" "$work/demo-$server" \
    || { cat "$work/demo-$server" >&2; die "the device did not receive the key file of $key_name"; }
  if [[ -n $package_signer ]]; then
    # VALIDSIG names the signing key's fingerprint, then that of its primary key.
    grep -qE "^    \[GNUPG:\] VALIDSIG .* ($(paste -sd'|' "$work/key-fingerprints"))\$" "$work/demo-$server" \
      || { cat "$work/demo-$server" >&2; die "the device's gpg found no good signature by the release key"; }
    signature="the device's gpg found a good signature by the release key"
  else
    grep -q 'PackageRefused { reason: "signed by another key"' "$work/demo-$server" \
      || { cat "$work/demo-$server" >&2; die "the device did not refuse the package signed by the lab's key"; }
    signature="the device refused the package signed by the lab's key (no --package-signer)"
  fi
  say "demo ($server) with the installed program: exit status $demo_status, the release's key file sent; $signature"
done
DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q kr250-update >"$work/apt-remove" 2>&1 \
  || { cat "$work/apt-remove" >&2; die "apt-get remove --purge kr250-update failed"; }
installed=0
state=$(dpkg-query -W -f '${db:Status-Status}' kr250-update 2>/dev/null || true)
[[ -z $state || $state == not-installed ]] || die "kr250-update is still known to dpkg after the purge ($state)"
left=()
while IFS= read -r path; do
  [[ $path == /. ]] && continue
  [[ -e $path || -L $path ]] || continue
  # A directory stays when another package owns it or it holds other files.
  if [[ -d $path && ! -L $path ]] && { dpkg-query -S "$path" >/dev/null 2>&1 || [[ -n $(ls -A "$path") ]]; }; then
    continue
  fi
  left+=("$path")
done <"$work/files"
((${#left[@]} == 0)) || die "left behind after the purge: ${left[*]}"
say "the package installed, ran the demo and was purged without a trace ($(wc -l <"$work/files") paths)"

# -- the .zip
/usr/bin/python3 -m zipfile -e "$dir/$zip_name.zip" "$work/zip"
top="$work/zip/$zip_name"
for member in kr250-update.exe README.txt README-windows.txt licences/libssh2-COPYING.txt \
              licences/openssl-LICENSE.txt licences/gcc-runtime-libstdc++-libgcc.txt \
              licences/mingw-w64-runtime-winpthreads.txt licences/GPL-3.txt; do
  [[ -s $top/$member ]] || die "$zip_name.zip has no $zip_name/$member"
done
for text in "$top"/README*.txt "$top"/licences/*.txt; do
  [[ $(grep -c $'\r$' "$text") == $(wc -l <"$text") ]] || die "${text#"$work/zip/"} does not have Windows line ends"
done
# The .exe: stripped, its debug information in the file beside the
# artifacts, and the loader's ASLR and DEP on (objdump names the set bits of
# DllCharacteristics on the lines after it).
objdump=x86_64-w64-mingw32-objdump
exe="$top/kr250-update.exe"
# (grep reads to the end, so that pipefail never sees objdump cut off.)
if "$objdump" -h "$exe" | grep -E ' \.z?debug' >&2; then die "kr250-update.exe has the debug sections above"; fi
"$objdump" -h "$dir/$debug_name" | grep ' \.debug_info' >/dev/null || die "$debug_name holds no debug information"
grep -aqF "$debug_name" "$exe" || die "kr250-update.exe does not name its debug file $debug_name"
"$objdump" -p "$exe" | sed -n '/^DllCharacteristics/,/^[A-Z]/p' >"$work/dll-characteristics"
for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
  grep -qw "$flag" "$work/dll-characteristics" \
    || { cat "$work/dll-characteristics" >&2; die "kr250-update.exe does not have $flag in its PE header"; }
done
say "kr250-update.exe is stripped (debug file $debug_name) and has DYNAMIC_BASE, HIGH_ENTROPY_VA and NX_COMPAT"
# The Authenticode signature is the certificate table the security
# directory names (objdump: "Entry 4 ... Security Directory").
# (awk reads to the end, so that pipefail never sees objdump cut off.)
security=$("$objdump" -p "$exe" | awk '/Security Directory/ { size = $3 } END { print size }')
if ((signed)); then
  [[ -n $security && $((16#$security)) -gt 0 ]] || die "kr250-update.exe in $zip_name.zip carries no Authenticode signature"
  trust=${authenticode_ca:-/etc/ssl/certs/ca-certificates.crt}
  osslsigncode verify -CAfile "$trust" -in "$exe" >"$work/authenticode" 2>&1 \
    || { cat "$work/authenticode" >&2; die "kr250-update.exe's Authenticode signature does not verify against $trust"; }
  grep -q '^Signature verification: ok' "$work/authenticode" \
    || { cat "$work/authenticode" >&2; die "osslsigncode verify did not find the signature good"; }
  say "kr250-update.exe's Authenticode signature verifies against $trust ($(awk -F'Subject: ' 'NF > 1 { print $2; exit }' "$work/authenticode"))"
  exe_notice=""
else
  [[ -z $security || $((16#$security)) == 0 ]] || die "$zip_name.zip is named unsigned, but its kr250-update.exe carries a signature"
  say "kr250-update.exe carries no Authenticode signature, as $zip_name.zip says"
  exe_notice=" (unsigned: no Authenticode signature)"
fi

# -- no lab key in any artifact, and the release key in both programs
dpkg-deb -x "$deb" "$work/deb"
mkdir -m 700 "$work/gnupg"
gpg --homedir "$work/gnupg" --batch --no-tty --with-colons --show-keys tests/lab/keys/*.pub.asc 2>/dev/null \
  | awk -F: '$1 == "fpr" { print $10 }' >"$work/lab-fingerprints"
[[ -s $work/lab-fingerprints ]] || die "gpg read no fingerprint from tests/lab/keys/*.pub.asc"
/usr/bin/python3 - "$work/lab-fingerprints" "$key" "$work/deb/usr/bin/kr250-update" "$top/kr250-update.exe" \
    "$dir" "$work/deb" "$work/zip" tests/lab/keys/*.pub.asc <<'EOF' || die "the artifacts fail the signing key check above"
import pathlib
import re
import sys

fingerprints, key, deb_program, exe, *rest = sys.argv[1:]
trees, lab_keys = rest[:3], rest[3:]


def body_lines(path):
    """The armored key's base64 lines long enough to be found by chance in no binary."""
    return [l.strip().encode() for l in pathlib.Path(path).read_text().splitlines()
            if re.fullmatch(r"[A-Za-z0-9+/]{40,}=*", l.strip())]


lab = [(f"a body line of {pathlib.Path(k).name}", line) for k in lab_keys for line in body_lines(k)]
for fpr in pathlib.Path(fingerprints).read_text().split():
    lab += [(f"lab fingerprint {fpr}", form) for form in (fpr.encode(), fpr.lower().encode(), bytes.fromhex(fpr))]
failures, scanned = [], 0
for tree in trees:
    for path in sorted(pathlib.Path(tree).rglob("*")):
        if path.is_symlink() or not path.is_file():
            continue
        data, scanned = path.read_bytes(), scanned + 1
        failures += [f"{path} holds {what}" for what, needle in lab if needle in data]
release = body_lines(key)
for program in (deb_program, exe):
    data = pathlib.Path(program).read_bytes()
    missing = [line for line in release if line not in data]
    if not release or missing:
        failures.append(f"{program} lacks {len(missing)} of the release key's {len(release)} body lines")
for failure in failures:
    print(f"check-release.sh: {failure}", file=sys.stderr)
if failures:
    sys.exit(1)
print(f"check-release.sh: no lab key in {scanned} files; both programs hold the release key's "
      f"{len(release)} body lines", file=sys.stderr)
EOF

"${wine_env[@]}" wineboot --init >"$work/wineboot" 2>&1 || { cat "$work/wineboot" >&2; die "wineboot failed"; }
"${wine_env[@]}" wineserver -w
# Into a file: wine's helper processes keep an inherited pipe open.
(cd "$work" && "${wine_env[@]}" wine "$top/kr250-update.exe" --version >"$work/exe-version" 2>"$work/exe-stderr") \
  || { cat "$work/exe-stderr" >&2; die "kr250-update.exe --version failed under wine"; }
"${wine_env[@]}" wineserver -w
check_version_output "$(cat "$work/exe-version")" "kr250-update.exe under wine" "$exe_notice"
/usr/bin/python3 windows/pe_resources.py --expect-version "$version" "$top/kr250-update.exe" \
  || die "kr250-update.exe's resources are not those of release $version"
say "kr250-update.exe tells version $version under wine and carries its version resource and manifest"
say "the release artifacts of kr250-update $version passed"
