#!/usr/bin/env bash
# Configures and builds kr250-update and its unit tests in BUILD_DIR (default
# ./build), with libssh2 from scripts/libssh2.sh; further arguments go to CMake:
#
#     scripts/build.sh [-B BUILD_DIR] [CMAKE_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [[ ${1:-} == -B ]]; then build=$2; shift 2; fi
prefix=$(scripts/libssh2.sh)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${prefix:+"-DCMAKE_PREFIX_PATH=$prefix"} "$@"
cmake --build "$build" -j"$(nproc)"
