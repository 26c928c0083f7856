#!/usr/bin/env bash
# Runs the gateway itself (so it binds ports 3001 and 3002, which must be free) in a temporary
# directory and puts its back end on port 3001 through load and faults, then prints a table:
#   1. load: wrk with CONNECTIONS keep-alive connections for DURATION seconds; errors (connect,
#      read, write, time-out and non-2xx answers, which must all be 0), requests/s, and the
#      gateway's RSS when idle, after a 2 s warm-up run, at its peak under load and after the
#      clients left (once the gateway holds no more descriptors than before);
#   2. stalled clients: STALLED connections that each sent half a request, and the latency of
#      LATENCY_REQUESTS requests of another client (each on a new connection) meanwhile, beside
#      the same without them;
#   3. resets: RESETS connections reset half-way through a request and RESETS reset while the
#      answers to a pipelined burst wait; then whether the back end still answers and has ended
#      every one of those sessions;
#   4. low descriptor limit: the gateway restarted under `ulimit -n` LOW_LIMIT_SPARE above what
#      it holds when idle, flooded with twice as many connections; whether accepting paused (the
#      log says so) and, after the flood left, whether it serves a short wrk run without errors.
#   bench/load_faults.sh            (from the repository root)
# Settings (environment): CONNECTIONS=1000 DURATION=10 WRK_THREADS=4 STALLED=3000
#   LATENCY_REQUESTS=200 RESETS=200 LOW_LIMIT_SPARE=40 BUILD_DIR=/tmp/build-bench-backend
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${GATEWAY_BUILD_PACKAGES[@]}" "${GATEWAY_BENCH_PACKAGES[@]}" wrk curl

CONNECTIONS=${CONNECTIONS:-1000}
DURATION=${DURATION:-10}
WRK_THREADS=${WRK_THREADS:-4}
STALLED=${STALLED:-3000}
LATENCY_REQUESTS=${LATENCY_REQUESTS:-200}
RESETS=${RESETS:-200}
LOW_LIMIT_SPARE=${LOW_LIMIT_SPARE:-40}
BUILD_DIR=${BUILD_DIR:-/tmp/build-bench-backend}
PORT=3001

cmake --preset release -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target gateway fault_clients >/dev/null

source bench/servers.sh
ulimit -n "$(ulimit -Hn)"
printf 'http:\n  routers: {}\n  services: {}\nentrypoints: {}\ntls:\n  certProviders: {}\n' \
  >"$work/config.yaml"
gateway_sandbox "$work/config.yaml"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$gateway_pid/status"; }
descriptors() { ls "/proc/$gateway_pid/fd" | wc -l; }

# wait_for_descriptors -le|-ge COUNT: waits (at most 30 s) until the gateway holds at most (or at
# least) COUNT descriptors, which shows that it has ended the sessions of clients that left (or
# taken new ones); says whether it did.
wait_for_descriptors() {
  for _ in $(seq 300); do
    [ "$(descriptors)" "$1" "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# wrk_run CONNECTIONS SECONDS: prints "requests/s errors"; errors counts socket errors of every
# kind and answers other than 2xx or 3xx.
wrk_run() {
  wrk -t"$WRK_THREADS" -c"$1" -d"$2s" "http://127.0.0.1:$PORT/test1" | awk '
    /Socket errors/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx/ { errors += $5 }
    /Requests\/sec/ { rps = $2 }
    END { printf "%.0f %d\n", rps, errors }'
}

# run_clients MODE COUNT: starts fault_clients holding COUNT connections; returns once they are
# open and sets clients_pid.
run_clients() {
  start_until_ready "$work/clients.out" "$BUILD_DIR/bench/fault_clients" "$1" "$PORT" "$2"
  clients_pid=$started_pid
}

stop_clients() {
  kill "$clients_pid"
  wait "$clients_pid" 2>/dev/null || true
}

yes_no() { if "$@"; then echo yes; else echo no; fi; }

results="$work/results"
row() { printf "%-52s %s\n" "$1" "$2" >>"$results"; }

start_gateway
idle=$(descriptors)

# 1. Load.
rss_idle=$(rss_kib)
wrk_run "$CONNECTIONS" 2 >/dev/null
wait_for_descriptors -le "$idle" || true
rss_before=$(rss_kib)
peak_file="$work/peak"
echo 0 >"$peak_file"
(
  while :; do
    now=$(rss_kib 2>/dev/null || echo 0)
    [ "$now" -gt "$(cat "$peak_file")" ] && echo "$now" >"$peak_file"
    sleep 0.2
  done
) &
sampler_pid=$!
pids+=("$sampler_pid")
read -r rps errors < <(wrk_run "$CONNECTIONS" "$DURATION")
kill "$sampler_pid"
wait "$sampler_pid" 2>/dev/null || true
ended=$(yes_no wait_for_descriptors -le "$idle")
row "load: wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s, errors" "$errors"
row "load: requests/s" "$rps"
row "load: RSS idle / after warm-up (KiB)" "$rss_idle / $rss_before"
row "load: RSS peak / after the clients left (KiB)" "$(cat "$peak_file") / $(rss_kib)"
row "load: every session ended after" "$ended"

# 2. Stalled clients.
read -r p50 p99 max failed < <("$BUILD_DIR/bench/fault_clients" latency "$PORT" "$LATENCY_REQUESTS")
row "latency alone: p50 / p99 / max (us), failed" "$p50 / $p99 / $max, $failed"
run_clients stall "$STALLED"
wait_for_descriptors -ge $((idle + STALLED)) || true
held=$(($(descriptors) - idle))
read -r p50 p99 max failed < <("$BUILD_DIR/bench/fault_clients" latency "$PORT" "$LATENCY_REQUESTS")
row "latency, $STALLED stalled: p50 / p99 / max (us), failed" "$p50 / $p99 / $max, $failed"
row "stalled connections the gateway held" "$held"
stop_clients
wait_for_descriptors -le "$idle" || true

# 3. Resets.
"$BUILD_DIR/bench/fault_clients" reset "$PORT" "$RESETS" >/dev/null
row "resets: $((2 * RESETS)) connections reset, then answers" \
  "$(yes_no curl -sf -o /dev/null "http://127.0.0.1:$PORT/test1")"
row "resets: every session ended" "$(yes_no wait_for_descriptors -le "$idle")"
stop_gateway

# 4. Low descriptor limit.
low_limit=$((idle + LOW_LIMIT_SPARE))
start_gateway "$low_limit"
run_clients flood $((2 * LOW_LIMIT_SPARE))
paused=no
for _ in $(seq 100); do
  grep -q "too many open files; retrying in" "$work/gateway.err" && { paused=yes; break; }
  sleep 0.1
done
stop_clients
row "ulimit -n $low_limit: accepting paused when flooded" "$paused"
wait_for_descriptors -le "$idle" || true
read -r rps errors < <(wrk_run $((LOW_LIMIT_SPARE / 2)) 3)
row "ulimit -n $low_limit: then wrk -c$((LOW_LIMIT_SPARE / 2)) -d3s errors" "$errors"
row "ulimit -n $low_limit: gateway still running" "$(yes_no kill -0 "$gateway_pid")"
stop_gateway

printf "%-52s %s\n" measurement result
cat "$results"
