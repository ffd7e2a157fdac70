#!/usr/bin/env bash
# Makes the release artifacts of the committed tree, on Debian 12:
#
#     scripts/release.sh --signing-key FILE [AUTHENTICODE] [--allow-dirty] [OUT_DIR]
#                                           (default OUT_DIR: build-release/artifacts)
#     AUTHENTICODE: --authenticode-cert CERT --authenticode-key KEY
#                   or --authenticode-pkcs12 FILE, and optionally
#                   --authenticode-pass-file FILE --authenticode-timestamp URL
#
#   kr250-update_VERSION_amd64.deb          the Debian package (CPack)
#   kr250-update-VERSION-windows-x64.zip    kr250-update.exe, README.txt,
#                                           README-windows.txt, licences/
#                                           (...-windows-x64-unsigned.zip
#                                           when the .exe is not signed)
#   kr250-update-VERSION-windows-x64.debug  the debug information stripped
#                                           from the .exe (not in the .zip)
#   kr250-update-VERSION-signing-key.asc    FILE, the key both programs send
#   SHA256SUMS                              the SHA-256 sums of the files above
#
# FILE is the vendor's signing key: the ASCII-armored OpenPGP public key
# block that the programs send to every device, which imports it before it
# decrypts the package. scripts/check-signing-key.sh checks it, and refuses
# the lab's test keys; there is no default.
#
# CERT and KEY (PEM or DER; CERT may hold the chain up to the root), or a
# PKCS#12 FILE holding both, are the vendor's code-signing certificate and
# key: the .exe is signed with them by osslsigncode (Authenticode, SHA-256)
# before it is zipped, and the signature is checked. The key's or the
# PKCS#12 file's password is read from the --authenticode-pass-file, never
# taken on the command line; --authenticode-timestamp has a time-stamping
# authority (RFC 3161) countersign the signature, so that it stays valid
# after the certificate expires. Without them the .exe is not signed: the
# .zip's name ends in -unsigned and the .exe's --version line says
# "(unsigned: no Authenticode signature)". The signature is dated at the
# commit, like every time stamp here: with the same certificate and a key
# whose signatures are deterministic (RSA), two releases are the same bytes;
# with any key their .exe differs in the signature alone (the unsigned
# bytes, osslsigncode remove-signature, are the same).
#
# VERSION is the project VERSION in CMakeLists.txt. A tree with uncommitted
# changes or untracked files is refused, so an artifact is always that of a
# commit; --allow-dirty builds the tree as it is (scripts/test.sh checks a
# developer's changes that way; never hand such artifacts out). The builds are made afresh in build-release/linux and
# build-release/windows (never ./build, which the tests use); libssh2 and
# OpenSSL are reused as scripts/libssh2.sh and windows/build.sh keep them.
# Time stamps in the artifacts are the commit's (SOURCE_DATE_EPOCH), so two
# builds of one commit give the same bytes, in whatever directory, at
# whatever time and under whatever umask they run (with the same signing
# key; scripts/check-reproducible.sh checks that).
# scripts/check-release.sh checks the artifacts.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
# The .deb's ar members and the .zip's entries record the modes their files
# were made with.
umask 022
say() { printf 'release.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

usage="usage: scripts/release.sh --signing-key FILE [--authenticode-cert CERT --authenticode-key KEY |"
usage+=" --authenticode-pkcs12 FILE] [--authenticode-pass-file FILE] [--authenticode-timestamp URL]"
usage+=" [--allow-dirty] [OUT_DIR]"
allow_dirty=0 signing_key="" out=""
declare -A authenticode=()
while (($#)); do
  case $1 in
    --allow-dirty) allow_dirty=1 ;;
    --signing-key) (($# >= 2)) || die "$usage"; signing_key=$2; shift ;;
    --signing-key=*) signing_key=${1#*=} ;;
    --authenticode-cert|--authenticode-key|--authenticode-pkcs12|--authenticode-pass-file|--authenticode-timestamp)
      (($# >= 2)) || die "$usage"; authenticode[${1#--authenticode-}]=$2; shift ;;
    -*) die "unknown option $1; $usage" ;;
    *) [[ -z $out ]] || die "$usage"; out=$1 ;;
  esac
  shift
done
[[ -n $signing_key ]] || die "no signing key: a release is built with the vendor's signing key, the" \
  "ASCII-armored OpenPGP public key block the devices import (README.md, \"The vendor's signing key\"); $usage"
# The key is checked before anything is built, and the builds take this copy of it.
mkdir -p build-release
fingerprints=$(scripts/check-signing-key.sh "$signing_key") || die "refused to make a release with $signing_key"
# The code-signing certificate and key too: given together, readable, and
# of one another. The check prints the certificate's subject (none: unsigned).
authenticode_args=()
for option in "${!authenticode[@]}"; do authenticode_args+=("--authenticode-$option" "${authenticode[$option]}"); done
authenticode_signer=$(scripts/check-authenticode.sh "${authenticode_args[@]}") \
  || die "refused to sign the .exe with the certificate given; $usage"
cp "$signing_key" build-release/signing-key.asc
signing_key="$repo/build-release/signing-key.asc"
out=$(realpath -m "${out:-build-release/artifacts}")
git rev-parse --git-dir >/dev/null 2>&1 || die "$repo is not a git checkout: a release is made from a commit"
if [[ -n $(git status --porcelain --untracked-files=normal) ]]; then
  git status --short >&2
  ((allow_dirty)) || die "the tree has uncommitted changes or untracked files: commit them (or stash them) first"
  say "building the tree with the changes above (--allow-dirty): not for operators"
fi
for tool in cpack dpkg-shlibdeps dpkg-buildflags zip readelf x86_64-w64-mingw32-objcopy; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/debian-packages.txt lists the packages)"
done
version=$(sed -nE 's/^project\(kr250_update VERSION ([0-9]+\.[0-9]+\.[0-9]+) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || die "CMakeLists.txt names no project VERSION"
commit=$(git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH TZ=UTC
say "kr250-update $version from commit $commit, signing key $(paste -sd' ' <<<"$fingerprints")"
say "kr250-update.exe: ${authenticode_signer:-not signed (no --authenticode-cert or --authenticode-pkcs12)}"

# -- Debian: Debian's hardening flags for the program and the libssh2 linked
# into it (scripts/libssh2.sh keeps that build apart, keyed by the flags),
# CPack's package.
mkdir -p build-release
linux=build-release/linux
rm -rf "$linux"
# Without Debian's maps of the build path (fixfilepath, fixdebugpath): they
# would put the checkout's path into the flags, which key libssh2's build
# directory, whose name the debug information holds; both builds name
# their files relative to the repository themselves.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
# (For these two builds only: the Windows build must not see them.)
hardening=("CFLAGS=$(dpkg-buildflags --get CFLAGS)" "CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)"
           "CXXFLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
           "LDFLAGS=$(dpkg-buildflags --get LDFLAGS)")
libssh2_prefix=$(env "${hardening[@]}" scripts/libssh2.sh 2>build-release/libssh2.log) \
  || { cat build-release/libssh2.log >&2; die "libssh2 failed to build"; }
# The compiler records its code generation options in each object's debug
# information: every libssh2 object must have Debian's stack protector.
producers=$(readelf --debug-dump=info --dwarf-depth=1 "$libssh2_prefix/lib/libssh2.a" | grep DW_AT_producer)
[[ -n $producers ]] && ! grep -qv -e -fstack-protector-strong <<<"$producers" \
  || die "$libssh2_prefix/lib/libssh2.a has objects built without Debian's hardening flags"
env "${hardening[@]}" scripts/build.sh -B "$linux" -DKR250_BUILD_TESTS=OFF "-DKR250_SIGNING_KEY_FILE=$signing_key" \
  >"build-release/linux.log" 2>&1 \
  || { tail -n 40 build-release/linux.log >&2; die "the Linux build failed (log: build-release/linux.log)"; }
# A build with the lab's test signer key says so in its version line.
[[ $("$linux/kr250-update" --version) != *"lab signing key"* ]] \
  || die "the Linux build took the lab's signing key, not $signing_key"
(cd "$linux" && cpack -G DEB >cpack.log 2>&1) || { tail -n 40 "$linux/cpack.log" >&2; die "cpack failed"; }
deb="kr250-update_${version}_amd64.deb"
[[ -f $linux/$deb ]] || die "cpack made no $deb"

# -- Windows: the .exe with its licences and the READMEs as Windows text.
windows=build-release/windows
mkdir -p "$windows"
# Everything but the cross-built libraries (deps/), which build.sh reuses.
find "$windows" -mindepth 1 -maxdepth 1 ! -name deps -exec rm -rf {} +
# Libraries the test build (windows/ci.sh, build-windows) made already are
# taken from there; build.sh rebuilds them if their recipe has changed since.
# (With their apt state: the sources are unpacked afresh from the downloads
# build.sh checks against the archive's index.)
if [[ ! -e $windows/deps/prefix && -e build-windows/deps/prefix ]]; then
  mkdir -p "$windows/deps"
  cp -a build-windows/deps/prefix build-windows/deps/apt "$windows/deps/"
  # Their CMake and pkg-config files name the libraries by absolute path: they
  # must name the copies, or the release would link whatever build-windows
  # holds by the time it builds.
  { grep -rlF --include='*.cmake' --include='*.pc' "$repo/build-windows/deps/" "$windows/deps/prefix" || true; } \
    | xargs -r sed -i "s|$repo/build-windows/deps/|$repo/$windows/deps/|g"
fi
windows/build.sh "$windows" "-DKR250_SIGNING_KEY_FILE=$signing_key" >"build-release/windows.log" 2>&1 \
  || { tail -n 40 build-release/windows.log >&2; die "the Windows build failed (log: build-release/windows.log)"; }
zip_name="kr250-update-${version}-windows-x64"
[[ -n $authenticode_signer ]] || zip_name+="-unsigned"
stage="build-release/zip/$zip_name"
rm -rf build-release/zip
mkdir -p "$stage/licences"
# The .exe ships stripped; its debug information goes beside the artifacts,
# linked by name (gdb finds it when it lies beside the .exe).
debug_name="kr250-update-${version}-windows-x64.debug"
objcopy=x86_64-w64-mingw32-objcopy
"$objcopy" --only-keep-debug "$windows/kr250-update.exe" "build-release/$debug_name"
"$objcopy" --strip-all --add-gnu-debuglink="build-release/$debug_name" "$windows/kr250-update.exe" \
  "$stage/kr250-update.exe"
# Laid out as signing leaves it, so that the unsigned .exe is the signed one
# less its signature.
/usr/bin/python3 windows/pe_align.py "$stage/kr250-update.exe"
if [[ -n $authenticode_signer ]]; then
  # Signed with SHA-256 and dated at the commit; the password comes from its file.
  signed=build-release/kr250-update.signed.exe
  keys=(-certs "${authenticode[cert]:-}" -key "${authenticode[key]:-}")
  [[ -z ${authenticode[pkcs12]:-} ]] || keys=(-pkcs12 "${authenticode[pkcs12]}")
  [[ -z ${authenticode[pass-file]:-} ]] || keys+=(-readpass "${authenticode[pass-file]}")
  [[ -z ${authenticode[timestamp]:-} ]] || keys+=(-ts "${authenticode[timestamp]}")
  rm -f "$signed" build-release/authenticode.pem build-release/authenticode-trust.pem
  osslsigncode sign "${keys[@]}" -h sha256 -n "$(sed -nE 's/^set\(KR250_DESCRIPTION "(.*)"\)$/\1/p' CMakeLists.txt)" \
    -time "$SOURCE_DATE_EPOCH" -in "$stage/kr250-update.exe" -out "$signed" >build-release/authenticode.log 2>&1 \
    || { cat build-release/authenticode.log >&2; die "osslsigncode could not sign the .exe"; }
  # The signature must match the file and chain to the certificates it
  # carries or to Debian's roots; whether Windows trusts the certificate is
  # the matter of its own store.
  { osslsigncode extract-signature -pem -in "$signed" -out build-release/authenticode.pem \
    && openssl pkcs7 -in build-release/authenticode.pem -print_certs -out build-release/authenticode-trust.pem \
    && { [[ ! -f /etc/ssl/certs/ca-certificates.crt ]] \
         || cat /etc/ssl/certs/ca-certificates.crt >>build-release/authenticode-trust.pem; } \
    && osslsigncode verify -CAfile build-release/authenticode-trust.pem -in "$signed"; } \
    >>build-release/authenticode.log 2>&1 || { cat build-release/authenticode.log >&2; die "the signed .exe does not verify"; }
  mv "$signed" "$stage/kr250-update.exe"
  say "signed kr250-update.exe (Authenticode, SHA-256) as $authenticode_signer"
fi
crlf() { sed 's/\r*$/\r/' "$1" > "$2"; }
crlf README.md "$stage/README.txt"
crlf windows/README.md "$stage/README-windows.txt"
# What the .exe has linked in: libssh2 and OpenSSL (the sources build.sh
# built), the GNU C++ runtime and libgcc (GPL-3 with the GCC Runtime Library
# Exception) and the mingw-w64 runtime with winpthreads, as Debian's
# packages of the cross compiler state them.
crlf "$windows/deps/src/libssh2/COPYING" "$stage/licences/libssh2-COPYING.txt"
crlf "$windows/deps/src/openssl/LICENSE.txt" "$stage/licences/openssl-LICENSE.txt"
crlf /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licences/gcc-runtime-libstdc++-libgcc.txt"
crlf /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licences/mingw-w64-runtime-winpthreads.txt"
crlf /usr/share/common-licenses/GPL-3 "$stage/licences/GPL-3.txt"
find build-release/zip -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
rm -f "build-release/$zip_name.zip"
(cd build-release/zip && find "$zip_name" -print | LC_ALL=C sort | zip -X -9 -q "../$zip_name.zip" -@)

mkdir -p "$out"
rm -f "$out"/kr250-update_*_amd64.deb "$out"/kr250-update-*-windows-x64.zip "$out"/kr250-update-*-windows-x64-unsigned.zip \
  "$out"/kr250-update-*-signing-key.asc \
  "$out"/kr250-update-*-windows-x64.debug "$out/SHA256SUMS"
key_name="kr250-update-${version}-signing-key.asc"
cp "$linux/$deb" "build-release/$zip_name.zip" "build-release/$debug_name" "$out/"
cp "$signing_key" "$out/$key_name"
(cd "$out" && sha256sum "$deb" "$zip_name.zip" "$debug_name" "$key_name" > SHA256SUMS)
say "made in $out:"
sed 's/^/  /' "$out/SHA256SUMS" >&2
[[ -n $authenticode_signer ]] \
  || say "kr250-update.exe is not Authenticode-signed: $zip_name.zip says so, and so does its --version line"
