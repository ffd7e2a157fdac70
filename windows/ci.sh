#!/bin/bash
# CI for the Windows build, on Debian 12 as root: installs the cross compiler
# and wine, builds BUILD_DIR/kr250-update.exe (windows/build.sh), and prints
# the CMake option that registers the ctest test e2e_windows in the native
# build:
#
#     windows/ci.sh [BUILD_DIR]          (default: build-windows)
#     scripts/build.sh -DKR250_WINDOWS_E2E="$PWD/build-windows/kr250-update.exe"
#     ctest --test-dir build ...         (e2e_windows carries the labels e2e and windows)
#
# Expects `apt-get update` to have run (scripts/install-deps.sh does it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}

mapfile -t packages < <(grep -v '^#' windows/debian-packages.txt)

if [[ $(id -u) != 0 ]]; then
  echo "windows/ci.sh: run as root (it installs packages)" >&2
  exit 2
fi
started=$SECONDS
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}" >/dev/null
echo "windows/ci.sh: packages ready after $((SECONDS - started)) s"
windows/build.sh "$build"
echo "windows/ci.sh: built after $((SECONDS - started)) s"
echo "windows/ci.sh: configure the native build with -DKR250_WINDOWS_E2E=$(realpath "$build/kr250-update.exe")"
