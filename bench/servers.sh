# Sourced by the benchmark scripts: a work directory and the processes the script starts (all
# ended, by pid, when the script exits), the gateway run as a user runs it, and an nginx that
# answers /test1 like the gateway's test back end.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${quota_group:-}" ]; then
    # A group can go only once the processes in it are reaped.
    for _ in $(seq 50); do rmdir "$quota_group" 2>/dev/null && break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# cpu_quota_group CPUS: makes a control group of its own that allows CPUS CPUs' time in each
# 100 ms period, as a container run with --cpus=CPUS gets (cgroup v2 with the cpu controller, or
# the v1 cpu hierarchy; as root), removed at exit; sets quota_group to its directory. The
# servers started afterwards run in it.
cpu_quota_group() {
  local name="bench-$$" quota=$(($1 * 100000)) v1
  quota_cpus=$1
  if grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
    mkdir "/sys/fs/cgroup/$name"
    quota_group="/sys/fs/cgroup/$name"
    echo "$quota 100000" >"$quota_group/cpu.max"
    return
  fi
  for v1 in /sys/fs/cgroup/cpu /sys/fs/cgroup/cpu,cpuacct; do
    [ -e "$v1/cpu.cfs_quota_us" ] || continue
    mkdir "$v1/$name"
    quota_group="$v1/$name"
    echo 100000 >"$quota_group/cpu.cfs_period_us"
    echo "$quota" >"$quota_group/cpu.cfs_quota_us"
    return
  done
  echo "no control group with a CPU quota can be made here (root, and the cpu controller)" >&2
  exit 1
}

# in_quota_group: the words that run a command in quota_group, if one was made.
in_quota_group() {
  in_group=()
  [ -z "${quota_group:-}" ] ||
    in_group=(sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$quota_group")
}

# start_until_ready OUT COMMAND...: starts COMMAND in the background with its output in OUT, among
# the processes ended at exit, sets started_pid, and returns once COMMAND has printed "ready".
start_until_ready() {
  local out=$1
  shift
  "$@" >"$out" &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 600); do
    grep -q ready "$out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$1") did not get ready" >&2
  exit 1
}

# The gateway runs in $sandbox, a working directory of its own, with nothing but NO_COLOR, HOME
# and an empty PATH in its environment; its standard output and error go to $work/gateway.out
# and $work/gateway.err. It binds ports 3001 and 3002, which must be free: run the scripts under
# `flock /tmp/gateway_ports.lock`.
sandbox="$work/gateway"

# gateway_sandbox CONFIG: makes $sandbox with CONFIG as its assets/config/config.yaml.
gateway_sandbox() {
  mkdir -p "$sandbox/assets/config" "$sandbox/bin"
  cp "$1" "$sandbox/assets/config/config.yaml"
}

# start_gateway [ULIMIT]: starts BUILD_DIR's gateway (or GATEWAY_PROGRAM, when set) in $sandbox,
# under that limit of open files when given and on the CPUs GATEWAY_CPUS when set, and waits
# until its back end on port 3001 answers; sets gateway_pid.
start_gateway() {
  for port in 3001 3002; do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
      echo "something already answers on port $port; stop it first" >&2
      exit 1
    fi
  done
  local pin=()
  [ -z "${GATEWAY_CPUS:-}" ] || pin=("$(command -v taskset)" -c "$GATEWAY_CPUS")
  in_quota_group
  (
    cd "$sandbox"
    [ $# -eq 0 ] || ulimit -n "$1"
    exec "${in_group[@]}" env -i PATH="$sandbox/bin" HOME="$sandbox" NO_COLOR=1 "${pin[@]}" \
      "${GATEWAY_PROGRAM:-$BUILD_DIR/gateway}"
  ) >"$work/gateway.out" 2>"$work/gateway.err" &
  gateway_pid=$!
  pids+=("$gateway_pid")
  for _ in $(seq 100); do
    if curl -sf -o /dev/null "http://127.0.0.1:3001/test1"; then
      if grep -q "listen tcp" "$work/gateway.err"; then
        cat "$work/gateway.err" >&2
        exit 1
      fi
      return 0
    fi
    sleep 0.1
  done
  echo "the gateway does not answer on port 3001" >&2
  exit 1
}

stop_gateway() {
  kill "$gateway_pid"
  wait "$gateway_pid" 2>/dev/null || true
}

# The listen backlog of the gateway's back ends (SOMAXCONN), given to nginx too.
BACKLOG=4096

# start_nginx CPUS CONNECTIONS [HTTP-SETTING...]: starts nginx on 127.0.0.1:NGINX_PORT with one
# worker pinned to each CPU of the list CPUS (as taskset takes it), each with room for
# CONNECTIONS connections (the most one test opens, plus a margin for the warm-up), the
# gateway's backlog and no access log; each extra setting goes into the http block. In a
# quota_group of N CPUs, it starts N workers instead, free to move between CPUS, as
# an operator sets it up in such a container. Waits until it answers; sets nginx_pid.
start_nginx() {
  local cpus=$1 connections=$2
  shift 2
  local count affinity="worker_cpu_affinity auto;"
  count=$(taskset -c "$cpus" nproc)
  if [ -n "${quota_group:-}" ]; then
    count=$quota_cpus
    affinity=""
  fi
  mkdir -p "$work/logs"
  cat >"$work/nginx.conf" <<CONF
worker_processes $count;
$affinity
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections $((connections + 64)); }
worker_rlimit_nofile $((2 * connections + 256));
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 1000000000;
  default_type "text/plain; charset=utf-8";
  $*
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=$BACKLOG;
    location / { return 200 "\$http_host\$uri OK\n"; }
  }
}
CONF
  in_quota_group
  "${in_group[@]}" taskset -c "$cpus" nginx -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/test1" && return 0
    sleep 0.1
  done
  echo "nginx does not answer on port $NGINX_PORT" >&2
  exit 1
}

# expand_cpus LIST: the CPUs of a taskset list such as "0-3,8", one a line.
expand_cpus() {
  tr ',' '\n' <<<"$1" | awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }'
}

# The CPUs this script may run on, one a line.
allowed_cpus() { expand_cpus "$(taskset -pc $$ | sed 's/.*: //')"; }

# default_server_cpus: the first half of the CPUs this script may run on, as a taskset list.
default_server_cpus() {
  local count
  count=$(allowed_cpus | wc -l)
  allowed_cpus | head -n $(((count + 1) / 2)) | paste -sd,
}

# other_cpus LIST: the CPUs this script may run on that are not in LIST, as a taskset list.
other_cpus() {
  comm -23 <(allowed_cpus | sort) <(expand_cpus "$1" | sort) | sort -n | paste -sd,
}

# server_processes PID: PID and its child processes, one a line.
server_processes() {
  echo "$1"
  pgrep -P "$1" || true
}
