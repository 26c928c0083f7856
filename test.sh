#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs every test.
# With "asan" as its argument it builds and tests under AddressSanitizer and
# UndefinedBehaviorSanitizer instead; with "tsan", under ThreadSanitizer (every
# test there too, the whole-program ones included, since the suite stays quick).
# Usage: ./test.sh [release|debug|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-release}"
source scripts/packages.sh
ensure_packages "${GATEWAY_BUILD_PACKAGES[@]}" "${GATEWAY_TEST_PACKAGES[@]}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
