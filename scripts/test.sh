#!/usr/bin/env bash
# Runs every test, unit and end-to-end, on a fresh Debian 12 machine as root:
# installs what is needed, builds, and runs ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "run as root: the end-to-end tests start devices in network and mount namespaces" >&2
  exit 2
fi
scripts/install-deps.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j2 --timeout 2700
