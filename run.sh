#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the gateway from the project
# root with the shipped assets/config/config.yaml. Stop it with Ctrl-C (SIGINT) or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${GATEWAY_BUILD_PACKAGES[@]}"
cmake --preset release >/dev/null
cmake --build --preset release
exec ./build/release/gateway
