#!/usr/bin/env bash
# Serves /test1 from the gateway's test back end and from nginx (4 workers, `return 200` with the
# same body), each pinned to the same SERVER_CPUS cores, and loads each with wrk pinned to other
# cores with one wrk thread per core. Three interleaved rounds; prints requests/s, p50/p99 latency,
# server CPU time per request and the ratio back end / nginx.
#   bench/backend_vs_nginx.sh            (from the repository root)
# Settings (environment): SERVER_CORES=4 WRK_CORES=7 CONNECTIONS=256 DURATION=10 ROUNDS=3
#   BACKEND_PORT=3101 NGINX_PORT=3102 BUILD_DIR=/tmp/build-bench-backend
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${GATEWAY_BUILD_PACKAGES[@]}" "${GATEWAY_BENCH_PACKAGES[@]}" wrk nginx-light curl

SERVER_CORES=${SERVER_CORES:-4}
WRK_CORES=${WRK_CORES:-7}
CONNECTIONS=${CONNECTIONS:-256}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
BACKEND_PORT=${BACKEND_PORT:-3101}
NGINX_PORT=${NGINX_PORT:-3102}
BUILD_DIR=${BUILD_DIR:-/tmp/build-bench-backend}

cpus=$(nproc)
if [ $((SERVER_CORES + WRK_CORES)) -gt "$cpus" ]; then
  WRK_CORES=$((cpus - SERVER_CORES))
  [ "$WRK_CORES" -ge 1 ] || { echo "need at least $((SERVER_CORES + 1)) CPUs" >&2; exit 1; }
fi
server_cpus="0-$((SERVER_CORES - 1))"
wrk_cpus="$SERVER_CORES-$((SERVER_CORES + WRK_CORES - 1))"

cmake --preset release -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target backend_server >/dev/null

source bench/servers.sh
write_nginx_conf

taskset -c "$server_cpus" "$BUILD_DIR/bench/backend_server" "$BACKEND_PORT" 2>"$work/backend.log" &
backend_pid=$!
pids+=("$backend_pid")
taskset -c "$server_cpus" nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")

wait_for() {
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$1/test1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}
wait_for "$BACKEND_PORT"
wait_for "$NGINX_PORT"
[ "$(curl -s "http://127.0.0.1:$BACKEND_PORT/test1")" = "$(curl -s "http://127.0.0.1:$NGINX_PORT/test1" | sed "s/$NGINX_PORT/$BACKEND_PORT/")" ] ||
  { echo "the two servers give different bodies" >&2; exit 1; }

# CPU seconds (user, system) used so far by a process and its children processes' threads.
cpu_ticks() {
  local total_user=0 total_system=0 pid
  for pid in $1 $(pgrep -P "$1" || true); do
    read -r user system < <(awk '{print $14, $15}' "/proc/$pid/stat")
    total_user=$((total_user + user))
    total_system=$((total_system + system))
  done
  echo "$total_user $total_system"
}

# run NAME PID PORT: one wrk run; prints NAME rps p50 p99 user-us/req system-us/req
run() {
  local name=$1 pid=$2 port=$3 before after out
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$wrk_cpus" wrk -t"$WRK_CORES" -c"$CONNECTIONS" -d"${DURATION}s" --latency \
    "http://127.0.0.1:$port/test1")
  after=$(cpu_ticks "$pid")
  awk -v name="$name" -v before="$before" -v after="$after" -v hz="$(getconf CLK_TCK)" '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; return v * 1e6 }
    / 50%/ { p50 = us($2) } / 99%/ { p99 = us($2) }
    /requests in/ { requests = $1 }
    /Requests\/sec/ { rps = $2 }
    END {
      split(before, b, " "); split(after, a, " ")
      printf "%-8s %12.0f %10.0f %10.0f %10.2f %10.2f\n", name, rps, p50, p99,
        (a[1] - b[1]) / hz * 1e6 / requests, (a[2] - b[2]) / hz * 1e6 / requests
    }' <<<"$out"
}

echo "server on CPUs $server_cpus, wrk -t$WRK_CORES -c$CONNECTIONS -d${DURATION}s on CPUs $wrk_cpus"
# Warm both up: first connections, page faults, caches.
DURATION_SAVED=$DURATION; DURATION=2
run backend "$backend_pid" "$BACKEND_PORT" >/dev/null
run nginx "$nginx_pid" "$NGINX_PORT" >/dev/null
DURATION=$DURATION_SAVED

printf "%-8s %12s %10s %10s %10s %10s\n" server "requests/s" "p50 us" "p99 us" "user us/req" "sys us/req"
results="$work/results"
for round in $(seq "$ROUNDS"); do
  run backend "$backend_pid" "$BACKEND_PORT" | tee -a "$results"
  run nginx "$nginx_pid" "$NGINX_PORT" | tee -a "$results"
done
awk '
  { n[$1]++; rps[$1] += $2; p50[$1] += $3; p99[$1] += $4; user[$1] += $5 }
  END {
    printf "mean     backend %.0f req/s, nginx %.0f req/s: ratio %.2f; p99 %.0f vs %.0f us; user CPU %.2f vs %.2f us/req\n",
      rps["backend"] / n["backend"], rps["nginx"] / n["nginx"],
      (rps["backend"] / n["backend"]) / (rps["nginx"] / n["nginx"]),
      p99["backend"] / n["backend"], p99["nginx"] / n["nginx"],
      user["backend"] / n["backend"], user["nginx"] / n["nginx"]
  }' "$results"
