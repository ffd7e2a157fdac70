#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang into ./build-fuzz and runs
# each for SECONDS (default 30) from its seed corpus in fuzz/corpus/NAME.
# A crash, a sanitizer report or a time-out fails the run; the input that
# caused it is kept as build-fuzz/artifacts/NAME-crash-... and can be
# replayed with `build-fuzz/NAME_fuzzer FILE`.
#
#     scripts/fuzz.sh [SECONDS] [NAME...]
#
# New inputs a run finds go to build-fuzz/corpus/NAME, never into the
# repository's seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
compiler=${KR250_FUZZ_CXX:-clang++-16}
command -v "$compiler" >/dev/null || {
  echo "scripts/fuzz.sh: $compiler is missing: apt-get install clang-16 libclang-rt-16-dev" >&2
  exit 2
}
prefix=$(scripts/libssh2.sh)
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER="$compiler" ${prefix:+"-DCMAKE_PREFIX_PATH=$prefix"} >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
mapfile -t names < <(if (($#)); then printf '%s\n' "$@"; else cat build-fuzz/fuzzers.txt; fi)
# Stack traces with function names and lines.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}
mkdir -p build-fuzz/artifacts
for name in "${names[@]}"; do
  [[ -n $name ]] || continue
  mkdir -p "build-fuzz/corpus/$name"
  log="build-fuzz/$name.log"
  echo "fuzzing $name for ${seconds} s"
  if ! "build-fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name-" \
      "build-fuzz/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "scripts/fuzz.sh: $name failed (log: $log)" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$log" | tail -n 2 | sed "s/^/  /"
done
