#!/usr/bin/env bash
# Measures how much resident memory an idle keep-alive connection costs the gateway (run as
# shipped, both back ends, the shipped configuration) beside nginx (one worker pinned to each
# server CPU, connection slots sized to the test): each server gets 64 warm-up connections, then
# CONNECTIONS more that each make one request and stay open; prints each server's RSS before and
# after and the growth per connection.
#   flock /tmp/gateway_ports.lock bench/idle_connections.sh      (from the repository root)
# The gateway binds ports 3001 and 3002, hence the lock.
# Settings (environment): CONNECTIONS=10000 SERVER_CPUS (default: the first half of the CPUs the
#   script may run on) NGINX_PORT=3102 BUILD_DIR=/tmp/build-bench-backend
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${GATEWAY_BUILD_PACKAGES[@]}" "${GATEWAY_BENCH_PACKAGES[@]}" nginx-light curl

CONNECTIONS=${CONNECTIONS:-10000}
NGINX_PORT=${NGINX_PORT:-3102}
BUILD_DIR=${BUILD_DIR:-/tmp/build-bench-backend}

cmake --preset release -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target gateway idle_clients >/dev/null

source bench/servers.sh
SERVER_CPUS=${SERVER_CPUS:-$(default_server_cpus)}
ulimit -n "$(ulimit -Hn)"

# Resident KiB of a process and its child processes.
rss_kib() {
  local total=0 pid
  for pid in $(server_processes "$1"); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")))
  done
  echo "$total"
}

# clients PORT COUNT: opens COUNT idle connections, returns once they are all open.
clients() {
  start_until_ready "$work/clients.$1.$2" "$BUILD_DIR/bench/idle_clients" "$1" "$2"
}

measure() {
  local name=$1 pid=$2 port=$3 before after
  clients "$port" 64
  before=$(rss_kib "$pid")
  clients "$port" "$CONNECTIONS"
  sleep 1
  after=$(rss_kib "$pid")
  awk -v name="$name" -v b="$before" -v a="$after" -v n="$CONNECTIONS" \
    'BEGIN { printf "%-8s RSS %7d KiB -> %7d KiB: %.2f KiB per idle connection\n", name, b, a, (a - b) / n }'
}

echo "$CONNECTIONS idle connections, servers on CPUs $SERVER_CPUS"
gateway_sandbox assets/config/config.yaml
GATEWAY_CPUS=$SERVER_CPUS start_gateway
measure gateway "$gateway_pid" 3001

start_nginx "$SERVER_CPUS" "$((CONNECTIONS + 64))" "keepalive_timeout 3600s;"
measure nginx "$nginx_pid" "$NGINX_PORT"
