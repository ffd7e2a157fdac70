#!/usr/bin/env bash
# Runs every test, unit and end-to-end, on a fresh Debian 12 machine as root:
# installs what is needed, builds the program for Linux and, cross-compiled,
# for Windows (run under wine), runs ctest, then each fuzz target for 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "run as root: the end-to-end tests start devices in network and mount namespaces" >&2
  exit 2
fi
scripts/install-deps.sh
windows/ci.sh build-windows
scripts/build.sh -DKR250_WINDOWS_E2E="$PWD/build-windows/kr250-update.exe"
ctest --test-dir build --output-on-failure -j2 --timeout 2700
scripts/fuzz.sh 30
