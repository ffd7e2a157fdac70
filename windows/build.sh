#!/bin/bash
# Builds kr250-update.exe for 64-bit Windows on Debian with mingw-w64.
#
#     windows/build.sh [BUILD_DIR [CMAKE_ARGS...]]   (default: build-windows)
#
# CMAKE_ARGS go to the program's configure step (scripts/release.sh passes
# -DKR250_SIGNING_KEY_FILE=... there).
# Needs: g++-mingw-w64-x86-64-posix, cmake, xz-utils, patch, googletest, and
# ninja-build or make (windows/ci.sh installs them). Result:
# BUILD_DIR/kr250-update.exe, linked statically (no DLL beside it), and the
# unit tests BUILD_DIR/kr250_unit_tests.exe, to be run under wine.
#
# libssh2 is built from Debian 13's libssh2 1.11.1 source package with our
# patch series scripts/libssh2-patches applied over it (as scripts/libssh2.sh
# does) and the mbedTLS crypto back end, mbedTLS from Debian 13's mbedtls 3.6
# (LTS) source package, both as static libraries and without zlib (the
# program never turns compression on). The sources come through
# scripts/debian-source.sh, with a private apt configuration under
# BUILD_DIR/deps/apt: the machine's apt sources and lists are only read,
# never changed. apt checks every file against the archive's signed index.
# GoogleTest is built from the source Debian's googletest package installs.
# The built libraries are kept in BUILD_DIR/deps/prefix and reused until the
# Debian version of either source package (a security update), our patch
# series or this script's recipe changes: every run fetches the sources
# (apt reads the archive's indexes again once they are a day old) and
# compares.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(realpath -m "${1:-$repo/build-windows}")
(($# == 0)) || shift
deps="$build/deps"
prefix="$deps/prefix"
triple=x86_64-w64-mingw32
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"
jobs=$(nproc)

# Debian source packages, the Debian release and the upstream series each
# comes from: mbedTLS 3.6 (LTS) and libssh2 1.11.1 are Debian 13's.
packages=(mbedtls libssh2)
declare -A release=([mbedtls]=trixie [libssh2]=trixie)
declare -A series=([mbedtls]=3.6. [libssh2]=1.11.1)

say() { printf 'windows/build.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

for tool in "$triple-gcc-posix" "$triple-g++-posix" cmake apt-get xz patch; do
  command -v "$tool" >/dev/null || die "$tool is missing (windows/ci.sh lists the packages)"
done
googletest=/usr/src/googletest
googletest_version=$(dpkg-query -W -f '${Version}' googletest 2>/dev/null) \
  && [ -f "$googletest/CMakeLists.txt" ] || die "GoogleTest's source is missing: apt-get install googletest"
generator=("Unix Makefiles")
if command -v ninja >/dev/null; then generator=(Ninja); fi

# Runs a build step with its output in log $1; shows the log's end if it fails.
logged() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; die "failed: $* (log: $log)"; }
}

# Unpacks the newest Debian source of each package into a fresh
# BUILD_DIR/deps/src/NAME and records its Debian version in versions[NAME].
fetch_sources() {
  mkdir -p "$deps/src"
  declare -gA versions=()
  local package
  for package in "${packages[@]}"; do
    versions[$package]=$(KR250_APT_DIR="$deps/apt" "$repo/scripts/debian-source.sh" "${release[$package]}" \
                         "$package" "${series[$package]}" "$deps/src/$package") \
      || die "could not fetch Debian ${release[$package]}'s $package ${series[$package]}"
  done
}

build_deps() {
  # debian-source.sh unpacked a fresh tree, so the series applies to a clean copy.
  "$repo/scripts/apply-series.sh" "$repo/scripts/libssh2-patches" "$deps/src/libssh2" \
    || die "our libssh2 patches do not apply to libssh2 ${versions[libssh2]}"

  rm -rf "$prefix" "$deps/build"
  local common=(-G "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
                -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix"
                -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF
                -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -Wno-dev)
  # The libraries name their sources relative to BUILD_DIR/deps, so that its
  # path never reaches the .exe (mbedTLS's SSL layer records __FILE__).
  common+=("-DCMAKE_C_FLAGS=-ffile-prefix-map=$deps/=")

  # Configures, builds and installs one dependency into the prefix; its
  # output goes to build-NAME.log, shown only when a step fails.
  build_dependency() {
    local name=$1 source=$2
    shift 2
    local log="$deps/build-$name.log"
    : > "$log"
    logged "$log" cmake -S "$source" -B "$deps/build/$name" "${common[@]}" "$@"
    logged "$log" cmake --build "$deps/build/$name" -j "$jobs"
    logged "$log" cmake --install "$deps/build/$name"
  }

  say "building mbedTLS ${versions[mbedtls]}"
  build_dependency mbedtls "$deps/src/mbedtls" \
    -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF

  say "building libssh2 ${versions[libssh2]} with scripts/libssh2-patches (mbedTLS back end)"
  build_dependency libssh2 "$deps/src/libssh2" \
    -DCRYPTO_BACKEND=mbedTLS -DENABLE_ZLIB_COMPRESSION=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
    -DENABLE_CRYPT_NONE=OFF \
    -DENABLE_MAC_NONE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF

  say "building GoogleTest $googletest_version"
  build_dependency googletest "$googletest" -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON

  printf '%s\n' "$recipe" > "$prefix/kr250-deps.recipe"
  printf 'mbedtls %s\nlibssh2 %s with scripts/libssh2-patches\ngoogletest %s\n' "${versions[mbedtls]}" "${versions[libssh2]}" \
    "$googletest_version" > "$prefix/kr250-deps.versions"
}

# The libraries are rebuilt when the Debian version of mbedtls or libssh2,
# this script, the toolchain file, the libssh2 patch series or the installed
# GoogleTest changes.
fetch_sources
recipe=$( (cat "${BASH_SOURCE[0]}" "$toolchain" "$repo/scripts/debian-source.sh" "$repo/scripts/apply-series.sh"
           cd "$repo" && sha256sum scripts/libssh2-patches/*; echo "$googletest_version"
           for package in "${packages[@]}"; do echo "$package ${versions[$package]}"; done) \
         | sha256sum | cut -d' ' -f1)
if [ "$(cat "$prefix/kr250-deps.recipe" 2>/dev/null)" != "$recipe" ]; then
  if [ -f "$prefix/kr250-deps.versions" ]; then
    say "rebuilding the libraries in $prefix (were: $(paste -sd' ' "$prefix/kr250-deps.versions"))"
  fi
  build_deps
else
  say "reusing the libraries in $prefix ($(paste -sd' ' "$prefix/kr250-deps.versions"))"
fi

# -- the program and its unit tests
say "building kr250-update.exe and kr250_unit_tests.exe in $build"
# Only the cross-built libraries may be found through pkg-config, never the
# build machine's own.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=
mkdir -p "$build"
: > "$build/configure.log"
logged "$build/configure.log" cmake -S "$repo" -B "$build" -G "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DKR250_BUILD_TESTS=ON \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST "$@"
# (PRE_TEST: listing the unit tests would run the .exe at build time.)
cmake --build "$build" -j "$jobs" --target kr250-update kr250_unit_tests
say "built $build/kr250-update.exe and $build/kr250_unit_tests.exe"
