#!/usr/bin/env bash
# Runs clang-tidy, with the checks of the root .clang-tidy, on every source of the project, in
# parallel: the program, its libraries, tools, tests and benchmarks from the release build's
# compile commands, the fuzz targets from the fuzz build's. Any finding fails the run.
# Usage: scripts/tidy.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${GATEWAY_BUILD_PACKAGES[@]}" "${GATEWAY_TEST_PACKAGES[@]}" \
  "${GATEWAY_BENCH_PACKAGES[@]}" "${GATEWAY_FUZZ_PACKAGES[@]}" "${GATEWAY_TIDY_PACKAGES[@]}"
cmake --preset release >/dev/null
cmake --preset fuzz >/dev/null
root="$PWD"
run-clang-tidy -p build/release -j "$(nproc)" -quiet \
  "$root/(lib|internal|tools|tests|testsupport|bench)/|$root/main.cpp"
run-clang-tidy -p build/fuzz -j "$(nproc)" -quiet "$root/fuzz/"
