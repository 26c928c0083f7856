#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs every test.
# With "asan" as its argument it builds and tests under AddressSanitizer and
# UndefinedBehaviorSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-release}"
source scripts/packages.sh
ensure_packages "${GATEWAY_PACKAGES[@]}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
