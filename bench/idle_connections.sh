#!/usr/bin/env bash
# Measures how much resident memory an idle keep-alive connection costs the gateway's test back
# end, beside nginx: each server gets a few warm-up connections, then CONNECTIONS more that each
# make one request and stay open; prints the growth of the server's RSS per connection.
#   bench/idle_connections.sh            (from the repository root)
# Settings (environment): CONNECTIONS=10000 SERVER_CORES=4 BACKEND_PORT=3101 NGINX_PORT=3102
#   BUILD_DIR=/tmp/build-bench-backend
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${GATEWAY_BUILD_PACKAGES[@]}" "${GATEWAY_BENCH_PACKAGES[@]}" nginx-light curl

CONNECTIONS=${CONNECTIONS:-10000}
SERVER_CORES=${SERVER_CORES:-4}
BACKEND_PORT=${BACKEND_PORT:-3101}
NGINX_PORT=${NGINX_PORT:-3102}
BUILD_DIR=${BUILD_DIR:-/tmp/build-bench-backend}
server_cpus="0-$((SERVER_CORES - 1))"

cmake --preset release -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target backend_server idle_clients >/dev/null

source bench/servers.sh
ulimit -n "$(ulimit -Hn)"
write_nginx_conf "keepalive_timeout 3600s;"

# Resident KiB of a process and its child processes.
rss_kib() {
  local total=0 pid
  for pid in $1 $(pgrep -P "$1" || true); do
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
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/test1" >/dev/null 2>&1 && break
    sleep 0.1
  done
  clients "$port" 64
  before=$(rss_kib "$pid")
  clients "$port" "$CONNECTIONS"
  sleep 1
  after=$(rss_kib "$pid")
  awk -v name="$name" -v b="$before" -v a="$after" -v n="$CONNECTIONS" \
    'BEGIN { printf "%-8s RSS %7d KiB -> %7d KiB: %.2f KiB per idle connection\n", name, b, a, (a - b) / n }'
}

taskset -c "$server_cpus" "$BUILD_DIR/bench/backend_server" "$BACKEND_PORT" 2>"$work/backend.log" &
backend_pid=$!
pids+=("$backend_pid")
measure backend "$backend_pid" "$BACKEND_PORT"

taskset -c "$server_cpus" nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
measure nginx "$nginx_pid" "$NGINX_PORT"
