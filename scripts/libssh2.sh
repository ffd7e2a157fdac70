#!/usr/bin/env bash
# Makes libssh2 1.11.1 with our patches available to the Linux builds and
# prints the prefix to hand to CMake as CMAKE_PREFIX_PATH:
#
#     prefix=$(scripts/libssh2.sh)
#
# It builds Debian 13's libssh2 source package (Debian's patches applied,
# fetched by scripts/debian-source.sh), with our series
# scripts/libssh2-patches applied over it, as a static library with the
# OpenSSL back end and without zlib (the program never turns compression on),
# into build-deps/libssh2/prefix. The system's libssh2 is never used: no
# release has what our patches add (libssh2_channel_has_exit_status, which
# the program needs). The build is reused until the Debian version of the
# source package (a security update), this script, the patch series or the
# scripts it runs change. Needs: cmake, a C compiler, libssl-dev, patch.
#
# CFLAGS, CPPFLAGS and LDFLAGS from the environment go into the build
# (scripts/release.sh passes Debian's hardening flags); a build with any of
# them set gets a prefix of its own, build-deps/libssh2/flags-HASH/prefix,
# named and keyed by the flags, so that builds with and without them never
# share or replace each other's library.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
series=1.11.1
say() { printf 'libssh2.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

deps="$repo/build-deps/libssh2"
flags="CFLAGS=${CFLAGS:-} CPPFLAGS=${CPPFLAGS:-} LDFLAGS=${LDFLAGS:-}"
if [[ $flags != "CFLAGS= CPPFLAGS= LDFLAGS=" ]]; then
  deps="$deps/flags-$(printf '%s' "$flags" | sha256sum | cut -c1-16)"
fi
prefix="$deps/prefix"
patches="$repo/scripts/libssh2-patches"
log="$deps/build.log"
mkdir -p "$deps"
# Every run fetches the source (apt reads the archive's indexes again once
# they are a day old): a new Debian version, a security update, rebuilds.
# debian-source.sh unpacks a fresh tree each time, so the series applies to a clean copy.
version=$("$repo/scripts/debian-source.sh" trixie libssh2 "$series" "$deps/src") \
  || die "could not fetch Debian 13's libssh2 $series"
recipe=$( (cd "$repo" && sha256sum scripts/libssh2.sh scripts/debian-source.sh scripts/apply-series.sh \
           scripts/libssh2-patches/*; printf '%s\n' "$flags" "libssh2 $version") | sha256sum | cut -d' ' -f1)
if [[ $(cat "$prefix/kr250-deps.recipe" 2>/dev/null) == "$recipe" ]]; then
  say "reusing $(cat "$prefix/kr250-deps.versions") in $prefix"
  printf '%s\n' "$prefix"
  exit 0
fi

: > "$log"
logged() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; die "failed: $* (log: $log)"; }; }
[[ -f $prefix/kr250-deps.versions ]] && say "rebuilding $(cat "$prefix/kr250-deps.versions")"
logged "$repo/scripts/apply-series.sh" "$patches" "$deps/src"
say "building libssh2 $version with scripts/libssh2-patches (static, OpenSSL back end)"
rm -rf "$prefix" "$deps/build"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# CMake reads CFLAGS and LDFLAGS from the environment, but not CPPFLAGS.
# The objects name their sources relative to the repository, as the
# program's do, so that a checkout's path never reaches a release.
CFLAGS="${CPPFLAGS:-} ${CFLAGS:-} -ffile-prefix-map=$repo/=" \
logged cmake -S "$deps/src" -B "$deps/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCRYPTO_BACKEND=OpenSSL -DENABLE_ZLIB_COMPRESSION=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
  -DENABLE_CRYPT_NONE=OFF -DENABLE_MAC_NONE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -Wno-dev
logged cmake --build "$deps/build" -j"$(nproc)"
logged cmake --install "$deps/build"
printf 'libssh2 %s with scripts/libssh2-patches%s\n' "$version" \
  "$([[ $flags == "CFLAGS= CPPFLAGS= LDFLAGS=" ]] || printf ' (%s)' "$flags")" > "$prefix/kr250-deps.versions"
printf '%s\n' "$recipe" > "$prefix/kr250-deps.recipe"
say "built libssh2 $version into $prefix"
printf '%s\n' "$prefix"
