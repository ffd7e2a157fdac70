#!/usr/bin/env bash
# Makes libssh2 1.11.1 or later available to the Linux builds and prints the
# prefix to hand to CMake as CMAKE_PREFIX_PATH (nothing when the system's own
# libssh2, e.g. Debian 13's, is recent enough):
#
#     prefix=$(scripts/libssh2.sh)
#
# On Debian 12 it builds Debian 13's libssh2 source package (Debian's patches
# applied, fetched by scripts/debian-source.sh) as a static library with the
# OpenSSL back end and without zlib (the program never turns compression on),
# into build-deps/libssh2/prefix. The build is reused until this script
# changes. Needs: cmake, a C compiler, libssl-dev.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
series=1.11.1
say() { printf 'libssh2.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

if [[ -z ${KR250_BUILD_LIBSSH2:-} ]] && pkg-config --atleast-version="$series" libssh2 2>/dev/null; then
  say "using the system's libssh2 $(pkg-config --modversion libssh2)"
  exit 0
fi

deps="$repo/build-deps/libssh2"
prefix="$deps/prefix"
recipe=$(sha256sum "${BASH_SOURCE[0]}" "$repo/scripts/debian-source.sh" | sha256sum | cut -d' ' -f1)
if [[ $(cat "$prefix/kr250-deps.recipe" 2>/dev/null) == "$recipe" ]]; then
  say "reusing $(cat "$prefix/kr250-deps.versions") in $prefix"
  printf '%s\n' "$prefix"
  exit 0
fi

log="$deps/build.log"
mkdir -p "$deps"
: > "$log"
logged() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; die "failed: $* (log: $log)"; }; }
version=$("$repo/scripts/debian-source.sh" trixie libssh2 "$series" "$deps/src")
say "building libssh2 $version (static, OpenSSL back end)"
rm -rf "$prefix" "$deps/build"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
logged cmake -S "$deps/src" -B "$deps/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCRYPTO_BACKEND=OpenSSL -DENABLE_ZLIB_COMPRESSION=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
  -DENABLE_CRYPT_NONE=OFF -DENABLE_MAC_NONE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -Wno-dev
logged cmake --build "$deps/build" -j"$(nproc)"
logged cmake --install "$deps/build"
printf 'libssh2 %s\n' "$version" > "$prefix/kr250-deps.versions"
printf '%s\n' "$recipe" > "$prefix/kr250-deps.recipe"
say "built libssh2 $version into $prefix"
printf '%s\n' "$prefix"
