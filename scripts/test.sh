#!/usr/bin/env bash
# Runs every test, unit and end-to-end, on a fresh Debian 12 machine as root:
# installs what is needed, builds the program for Linux and, cross-compiled,
# for Windows (run under wine), runs ctest; makes the release artifacts
# (scripts/release.sh) and checks them (scripts/check-release.sh: the .deb
# installed, run and purged, the .exe under wine); then builds it again with
# AddressSanitizer and UndefinedBehaviorSanitizer (./build-asan) and runs the
# unit and end-to-end tests against that build, where any report fails.
# Last, each fuzz target runs for 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "run as root: the end-to-end tests start devices in network and mount namespaces" >&2
  exit 2
fi
started=$SECONDS
scripts/install-deps.sh
windows/ci.sh build-windows
scripts/build.sh -DKR250_WINDOWS_E2E="$PWD/build-windows/kr250-update.exe"
ctest --test-dir build --output-on-failure -j2 --timeout 2700
echo "scripts/test.sh: build and tests passed after $((SECONDS - started)) s"

# The release artifacts of this tree, installed and run as an operator would.
scripts/release.sh --allow-dirty build-release/artifacts
scripts/check-release.sh build-release/artifacts
echo "scripts/test.sh: release artifacts passed after $((SECONDS - started)) s"

scripts/build.sh -B build-asan -DKR250_SANITIZE=ON
ctest --test-dir build-asan --output-on-failure -j2 --timeout 2700
echo "scripts/test.sh: sanitized build and tests passed after $((SECONDS - started)) s"

scripts/fuzz.sh 30
echo "scripts/test.sh: fuzz targets passed; $((SECONDS - started)) s in all"
