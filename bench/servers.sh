# Sourced by the benchmark scripts, after SERVER_CORES and NGINX_PORT are set: a work directory
# and the processes the script starts (both ended, by pid, when the script exits), and an nginx
# configuration that answers /test1 like the test back end.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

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

# write_nginx_conf [HTTP-SETTING...]: writes $work/nginx.conf with SERVER_CORES workers on
# 127.0.0.1:NGINX_PORT; each extra setting goes into the http block.
write_nginx_conf() {
  mkdir -p "$work/logs"
  cat >"$work/nginx.conf" <<CONF
worker_processes $SERVER_CORES;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 65536; }
worker_rlimit_nofile 200000;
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
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "\$http_host\$uri OK\n"; }
  }
}
CONF
}
