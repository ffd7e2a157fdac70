#!/bin/bash
# Builds kr250-update.exe for 64-bit Windows on Debian with mingw-w64.
#
#     windows/build.sh [BUILD_DIR [CMAKE_ARGS...]]   (default: build-windows)
#
# CMAKE_ARGS go to the program's configure step (scripts/release.sh passes
# -DKR250_SIGNING_KEY_FILE=... there).
# Needs: g++-mingw-w64-x86-64-posix, cmake, make, perl, xz-utils, patch,
# googletest, and ninja-build (or make) (windows/ci.sh installs them). Result:
# BUILD_DIR/kr250-update.exe, linked statically (no DLL beside it), and the
# unit tests BUILD_DIR/kr250_unit_tests.exe, to be run under wine.
#
# libssh2 is built from Debian 13's libssh2 1.11.1 source package with our
# patch series scripts/libssh2-patches applied over it and the OpenSSL crypto
# back end, as scripts/libssh2.sh builds it for Linux, and OpenSSL's
# libcrypto from Debian 13's openssl 3.5 source package with our series
# windows/openssl-patches applied over it, both as static
# libraries and without zlib (the program never turns compression on). The
# sources come through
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
# comes from: OpenSSL 3.5 (LTS) and libssh2 1.11.1 are Debian 13's.
packages=(openssl libssh2)
declare -A release=([openssl]=trixie [libssh2]=trixie)
declare -A series=([openssl]=3.5. [libssh2]=1.11.1)

# OpenSSL's libcrypto only (libssh2 needs no libssl), one static library:
# no shared library, no engines, provider modules or other DLLs it could
# load at run time, and no openssl.cnf read (a workstation's file, from
# another OpenSSL install, could name providers this library cannot load).
# Left out as well, to keep the build short: the legacy provider, which
# nothing loads (libssh2 does not, as on Linux), and what libssh2 never
# calls: TLS, certificate protocols (CMS, CMP, OCSP, CT, time stamps), the
# Windows certificate store (which would import crypt32), and ciphers,
# hashes and key types that SSH does not use. libssh2's own list of
# algorithms depends only on what is kept: AES, 3DES, Blowfish, CAST, RC4,
# ChaCha20, SHA-1/2, MD5, RIPEMD-160, RSA, DSA, DH, the NIST curves and
# X25519/Ed25519. OPENSSL_SYS_WIN_CORE (as for OpenSSL's own OneCore
# targets; only crypto/cryptlib.c reads it) keeps user32 out: without it an
# internal error that finds no standard error would be shown in a message
# box, and that import alone costs every run about 4 MiB under wine (user32,
# win32u and FreeType); the error still goes to standard error.
openssl_options=(no-shared no-module no-dso no-engine no-autoload-config no-apps no-tests no-docs
                 no-legacy no-ssl no-tls no-dtls no-quic no-psk no-srtp no-srp no-http no-cms no-cmp no-ts
                 no-ocsp no-ct no-rfc3779 no-comp no-async no-ui-console no-aria no-camellia no-idea no-seed
                 no-sm2 no-sm3 no-sm4 no-whirlpool no-mdc2 no-md4 no-rc2 no-blake2 no-scrypt no-siphash
                 no-siv no-ocb no-gost no-ec2m no-ml-dsa no-ml-kem no-slh-dsa no-winstore
                 -DOPENSSL_SYS_WIN_CORE)

say() { printf 'windows/build.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

for tool in "$triple-gcc-posix" "$triple-g++-posix" cmake make perl apt-get xz patch; do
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

# OpenSSL's own build (Configure and make, out of its source tree): the
# static libcrypto and its headers into the prefix, with a libcrypto.pc for
# libssh2.pc's users. The library keeps OpenSSL's default Windows
# directories (OPENSSLDIR and the like name no path of this machine) and
# records as its build date that of its Debian version, so that two builds
# of one version give the same bytes.
build_libcrypto() {
  local source="$deps/src/openssl" dir="$deps/build/openssl" log="$deps/build-openssl.log"
  local date epoch
  date=$(sed -n '/^ -- /{s/^ -- .*>  //p;q}' "$source/debian/changelog")
  epoch=$(date -d "$date" +%s) || die "Debian's changelog of openssl ${versions[openssl]} has no date"
  : > "$log"
  mkdir -p "$dir"
  (cd "$dir" && export SOURCE_DATE_EPOCH=$epoch \
     && logged "$log" perl "$source/Configure" mingw64 --cross-compile-prefix="$triple-" "${openssl_options[@]}" \
     && logged "$log" make -j "$jobs" build_generated \
     && logged "$log" make -j "$jobs" libcrypto.a)
  mkdir -p "$prefix/include/openssl" "$prefix/lib/pkgconfig"
  cp "$source"/include/openssl/*.h "$dir"/include/openssl/*.h "$prefix/include/openssl/"
  cp "$dir/libcrypto.a" "$prefix/lib/"
  # The system libraries a static libcrypto needs on Windows (OpenSSL's own
  # list for mingw64, and bcrypt, which our patch seeds from).
  printf '%s\n' "prefix=$prefix" 'includedir=${prefix}/include' 'libdir=${prefix}/lib' '' \
    'Name: OpenSSL-libcrypto' 'Description: OpenSSL cryptography library (static, built by windows/build.sh)' \
    "Version: ${versions[openssl]%%-*}" 'Libs: -L${libdir} -lcrypto' \
    'Libs.private: -lws2_32 -lgdi32 -lcrypt32 -lbcrypt' 'Cflags: -I${includedir}' > "$prefix/lib/pkgconfig/libcrypto.pc"
}

build_deps() {
  # debian-source.sh unpacked a fresh tree, so the series applies to a clean copy.
  "$repo/scripts/apply-series.sh" "$repo/scripts/libssh2-patches" "$deps/src/libssh2" \
    || die "our libssh2 patches do not apply to libssh2 ${versions[libssh2]}"
  "$repo/scripts/apply-series.sh" "$here/openssl-patches" "$deps/src/openssl" \
    || die "our OpenSSL patches do not apply to openssl ${versions[openssl]}"

  rm -rf "$prefix" "$deps/build"
  local common=(-G "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
                -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix"
                -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF
                -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -Wno-dev)
  # The CMake builds name their sources relative to BUILD_DIR/deps, so that
  # its path never reaches a binary.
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

  local started=$SECONDS
  say "building OpenSSL ${versions[openssl]} (libcrypto) with windows/openssl-patches"
  build_libcrypto
  say "built OpenSSL in $((SECONDS - started)) s"

  say "building libssh2 ${versions[libssh2]} with scripts/libssh2-patches (OpenSSL back end)"
  build_dependency libssh2 "$deps/src/libssh2" \
    -DCRYPTO_BACKEND=OpenSSL -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DENABLE_ZLIB_COMPRESSION=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DENABLE_CRYPT_NONE=OFF \
    -DENABLE_MAC_NONE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF

  say "building GoogleTest $googletest_version"
  build_dependency googletest "$googletest" -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON

  printf '%s\n' "$recipe" > "$prefix/kr250-deps.recipe"
  printf 'openssl %s with windows/openssl-patches\nlibssh2 %s with scripts/libssh2-patches\ngoogletest %s\n' \
    "${versions[openssl]}" "${versions[libssh2]}" "$googletest_version" > "$prefix/kr250-deps.versions"
}

# The libraries are rebuilt when the Debian version of openssl or libssh2,
# this script, the toolchain file, either patch series or the installed
# GoogleTest changes.
fetch_sources
recipe=$( (cat "${BASH_SOURCE[0]}" "$toolchain" "$repo/scripts/debian-source.sh" "$repo/scripts/apply-series.sh"
           cd "$repo" && sha256sum scripts/libssh2-patches/* windows/openssl-patches/*; echo "$googletest_version"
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
