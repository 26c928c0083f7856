#!/usr/bin/env bash
# Measures the time from exec until both of the gateway's back ends accept connections, with the
# shipped configuration, over RUNS starts (see bench/start_clock.cpp), as from a terminal: TERM
# set, so the screen is cleared with clear from PATH and the dumps are coloured.
#   flock /tmp/gateway_ports.lock bench/start_clock.sh      (from the repository root)
# The gateway binds ports 3001 and 3002, hence the lock.
# Settings (environment): RUNS=50 BUILD_DIR=/tmp/build-bench-backend
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-50}
BUILD_DIR=${BUILD_DIR:-/tmp/build-bench-backend}

cmake --preset release -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target gateway start_clock >/dev/null

source bench/servers.sh
gateway_sandbox assets/config/config.yaml
env -i PATH=/usr/bin:/bin HOME="$sandbox" TERM=xterm-256color \
  "$BUILD_DIR/bench/start_clock" "$sandbox" "$RUNS" "$BUILD_DIR/gateway"
