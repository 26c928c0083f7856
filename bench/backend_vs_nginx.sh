#!/usr/bin/env bash
# Compares the gateway's test back end, in the real gateway as shipped (both back ends running,
# the shipped configuration), with nginx answering /test1 with the same body (one worker pinned
# to each server CPU, the same listen backlog, connection slots sized to the test, no access
# log). Both servers run on SERVER_CPUS, wrk on the other CPUs with one thread per CPU.
# Each round runs every load once on each server, the two back to back, the first server
# alternating between rounds. Prints each run, then per load the medians over the rounds:
# requests/s of each server, the ratio gateway / nginx (the median of the rounds' ratios), p50
# and p99 latency, and the server's CPU time (user + system) per request.
# Loads: keep-alive with 64, 256 and 1024 connections; a new connection per request (256
# clients); 16 requests pipelined on each of 256 connections.
#   flock /tmp/gateway_ports.lock bench/backend_vs_nginx.sh      (from the repository root)
# The gateway binds ports 3001 and 3002, hence the lock.
# Settings (environment): SERVER_CPUS (default: the first half of the CPUs the script may run
#   on) WRK_CPUS (default: the rest) DURATION=10 ROUNDS=3 NGINX_PORT=3102
#   BUILD_DIR=/tmp/build-bench-backend LOADS (default: all; names separated by spaces, such as
#   LOADS=new-connection) CPU_QUOTA (unset: none; a whole number of CPUs: both servers run in a
#   control group that allows that many CPUs' time, as in a container run with --cpus, nginx
#   with that many workers; as root) GATEWAYS (unset: the gateway built from this tree; else
#   NAME=PROGRAM pairs separated by spaces, such as a build with -DGATEWAY_IO_URING=OFF or of
#   another commit: each run of a load goes to nginx and to every one of them in turn, each
#   gateway started afresh for its run, since they all bind the same ports)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${GATEWAY_BUILD_PACKAGES[@]}" "${GATEWAY_BENCH_PACKAGES[@]}" wrk nginx-light curl

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
NGINX_PORT=${NGINX_PORT:-3102}
BUILD_DIR=${BUILD_DIR:-/tmp/build-bench-backend}

cmake --preset release -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" --target gateway >/dev/null

source bench/servers.sh
SERVER_CPUS=${SERVER_CPUS:-$(default_server_cpus)}
WRK_CPUS=${WRK_CPUS:-$(other_cpus "$SERVER_CPUS")}
[ -n "$WRK_CPUS" ] || { echo "no CPU left for wrk beside SERVER_CPUS=$SERVER_CPUS" >&2; exit 1; }
wrk_threads=$(expand_cpus "$WRK_CPUS" | wc -l)
ulimit -n "$(ulimit -Hn)"

# Loads: name, connections, wrk's own arguments.
loads=(
  "keep-alive-64|64|"
  "keep-alive-256|256|"
  "keep-alive-1024|1024|"
  "new-connection|256|-H Connection:\ close"
  "pipelined-16|256|-s $work/pipeline.lua"
)
if [ -n "${LOADS:-}" ]; then
  chosen=()
  for load in "${loads[@]}"; do
    [[ " $LOADS " == *" ${load%%|*} "* ]] && chosen+=("$load")
  done
  [ ${#chosen[@]} -gt 0 ] || { echo "LOADS=$LOADS names no load of this script" >&2; exit 1; }
  loads=("${chosen[@]}")
fi
cat >"$work/pipeline.lua" <<'LUA'
init = function(args)
  local requests = {}
  for i = 1, 16 do requests[i] = wrk.format(nil, "/test1") end
  batch = table.concat(requests)
end
request = function() return batch end
LUA

if [ -n "${CPU_QUOTA:-}" ]; then
  [[ "$CPU_QUOTA" =~ ^[1-9][0-9]*$ ]] || { echo "CPU_QUOTA=$CPU_QUOTA is no whole number of CPUs" >&2; exit 1; }
  cpu_quota_group "$CPU_QUOTA"
fi
gateways=(${GATEWAYS:-gateway=$BUILD_DIR/gateway})
for gateway in "${gateways[@]}"; do
  [ -x "${gateway#*=}" ] || { echo "GATEWAYS: ${gateway#*=} is no program" >&2; exit 1; }
done
gateway_sandbox assets/config/config.yaml
start_nginx "$SERVER_CPUS" 1024
# switch_gateway NAME=PROGRAM: stops the gateway that runs, if another one does, and starts
# PROGRAM unless it runs already; sets gateway_pid.
running=""
switch_gateway() {
  [ "$running" != "$1" ] || return 0
  [ -z "$running" ] || stop_gateway
  GATEWAY_PROGRAM=${1#*=} GATEWAY_CPUS=$SERVER_CPUS start_gateway
  running=$1
  [ "$(curl -s "http://127.0.0.1:3001/test1")" = \
    "$(curl -s "http://127.0.0.1:$NGINX_PORT/test1" | sed "s/$NGINX_PORT/3001/")" ] ||
    { echo "${1%%=*} and nginx give different bodies" >&2; exit 1; }
}

# cpu_ticks PID: clock ticks of CPU time (user + system) used so far by PID's threads and its
# child processes' threads.
cpu_ticks() {
  local total=0 pid
  for pid in $(server_processes "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# run SERVER PID PORT LOAD: one wrk run; prints SERVER LOAD requests/s p50-us p99-us cpu-us/req
# and notes socket errors or answers other than 2xx on standard error.
run() {
  local server=$1 pid=$2 port=$3 load connections options before after out
  IFS='|' read -r load connections options <<<"$4"
  local args=()
  [ -z "$options" ] || eval "args=($options)"
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$WRK_CPUS" wrk -t"$wrk_threads" -c"$connections" -d"${DURATION}s" --latency \
    "${args[@]}" "http://127.0.0.1:$port/test1")
  after=$(cpu_ticks "$pid")
  grep -E "Socket errors|Non-2xx" <<<"$out" | sed "s/^/$server $load: /" >&2 || true
  awk -v server="$server" -v load="$load" -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; return v * 1e6 }
    / 50%/ { p50 = us($2) } / 99%/ { p99 = us($2) }
    /requests in/ { requests = $1 }
    /Requests\/sec/ { rps = $2 }
    # wrk sometimes prints its 99th percentile as 0.00us (seen under the pipelined load, in runs
    # of 25 million requests); such a figure is shown as "-" and left out of the medians.
    END { printf "%-12s %-16s %10.0f %9.0f %9s %9.2f\n", server, load, rps, p50,
      (p99 == 0 && p50 > 0) ? "-" : sprintf("%.0f", p99), ticks / hz * 1e6 / requests }' <<<"$out"
}

echo "servers on CPUs $SERVER_CPUS${CPU_QUOTA:+ with a quota of $CPU_QUOTA CPUs}," \
  "wrk -t$wrk_threads on CPUs $WRK_CPUS, ${DURATION}s a run"
# measure SERVER ROUND LOAD: one run of LOAD on nginx or on the gateway named SERVER, which is
# warmed up first (first connections, page faults, caches) when it was just started.
measure() {
  local line gateway
  if [ "$1" = nginx ]; then
    line=$(run nginx "$nginx_pid" "$NGINX_PORT" "$3")
  else
    for gateway in "${gateways[@]}"; do [ "${gateway%%=*}" != "$1" ] || break; done
    if [ "$running" != "$gateway" ]; then
      switch_gateway "$gateway"
      DURATION=2 run "$1" "$gateway_pid" 3001 "$3" >/dev/null
    fi
    line=$(run "$1" "$gateway_pid" 3001 "$3")
  fi
  echo "$2     $line" | tee -a "$results"
}

DURATION=2 run nginx "$nginx_pid" "$NGINX_PORT" "${loads[0]}" >/dev/null
printf "%-5s %-12s %-16s %10s %9s %9s %9s\n" round server load "req/s" "p50 us" "p99 us" "CPU us/req"
results="$work/results"
servers=(nginx "${gateways[@]%%=*}")
for round in $(seq "$ROUNDS"); do
  for load in "${loads[@]}"; do
    # The first server moves on by one from each round to the next.
    first=$(((round - 1) % ${#servers[@]}))
    for server in "${servers[@]:$first}" "${servers[@]:0:$first}"; do
      measure "$server" "$round" "$load"
    done
  done
done

echo
printf "%-16s %-12s %10s %10s %6s %15s %15s %15s\n" load gateway "gateway/s" "nginx/s" ratio \
  "p50 us g / n" "p99 us g / n" "CPU us/req g/n"
awk -v names="${servers[*]:1}" '
  function median(list, n,    values, count, i, j, v) {
    count = split(list, values, " ")
    for (i = 2; i <= count; i++) {
      v = values[i] + 0
      for (j = i - 1; j >= 1 && values[j] + 0 > v; j--) values[j + 1] = values[j]
      values[j + 1] = v
    }
    return count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
  }
  function shown(list) { return list == "" ? "-" : sprintf("%.0f", median(list)) }
  { key = $2 SUBSEP $3; rps[key, $1] = $4; p50[key] = p50[key] " " $5
    if ($6 != "-") p99[key] = p99[key] " " $6
    cpu[key] = cpu[key] " " $7; all[key] = all[key] " " $4
    if (!($3 in seen)) { seen[$3] = 1; order[++loads] = $3 }
    rounds[$1] = 1 }
  END {
    count = split(names, gateway, " ")
    for (l = 1; l <= loads; l++) {
      for (k = 1; k <= count; k++) {
        load = order[l]; g = gateway[k] SUBSEP load; n = "nginx" SUBSEP load; ratios = ""
        for (r in rounds) ratios = ratios " " rps[g, r] / rps[n, r]
        printf "%-16s %-12s %10.0f %10.0f %6.2f %7.0f / %-5.0f %7s / %-5s %7.2f / %-5.2f\n", load,
          gateway[k], median(all[g]), median(all[n]), median(ratios), median(p50[g]),
          median(p50[n]), shown(p99[g]), shown(p99[n]), median(cpu[g]), median(cpu[n])
      }
    }
  }' "$results"
