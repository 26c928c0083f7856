#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks it with lintian and its unit with
# systemd-analyze, unpacks it with dpkg -x into a temporary folder and runs what it installs:
# the companion programs on the installed configuration, the unit's check before the start, and
# the gateway as its systemd unit starts it (its working directory, an unprivileged user, its
# environment), stopped with SIGTERM; and the gateway where the system refuses io_uring.
# Usage: package_test.sh CPACK BUILD_DIR IO_URING_REFUSED ON|OFF
# (the last: whether the build runs its back ends on io_uring where the system allows it)
set -euo pipefail
cpack="$1"
build="$2"
io_uring_refused="$3"
io_uring="$4"
work="$(mktemp -d)"
# Readable by the unprivileged user that the gateway runs as.
chmod 755 "$work"
gateway_pid=""
cleanup() {
  if [ -n "$gateway_pid" ]; then kill -KILL "$gateway_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The package, as `cpack --preset package` makes it, from this build tree.
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package, found: ${debs[*]}"
deb="${debs[0]}"

# lintian, with every tag shown: an error or a warning fails. (It says on standard error that it
# runs as root.)
lintian -I --pedantic "$deb" >"$work/lintian.out" 2>"$work/lintian.err" || true
[ ! -s "$work/lintian.out" ] || cat "$work/lintian.out"
if grep -Eq '^[EW]: ' "$work/lintian.out"; then fail "lintian: $(grep -E '^[EW]: ' "$work/lintian.out")"; fi
if grep -Eqv 'running with root privileges' "$work/lintian.err"; then
  fail "lintian did not run: $(cat "$work/lintian.err")"
fi

# The live configuration is a conffile.
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/gateway/assets/config/config.yaml ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script is not a valid shell script"
done

root="$work/root"
dpkg -x "$deb" "$root"
for file in usr/bin/gateway usr/bin/gateway-settings usr/bin/gateway-check \
  usr/share/gateway/config.yaml usr/lib/systemd/system/gateway.service \
  etc/gateway/assets/config/config.yaml usr/share/man/man8/gateway.8.gz \
  usr/share/man/man1/gateway-check.1.gz usr/share/man/man1/gateway-settings.1.gz \
  usr/share/doc/gateway/copyright usr/share/doc/gateway/changelog.gz; do
  [ -f "$root/$file" ] || fail "not in the package: /$file"
done
cmp "$root/usr/share/gateway/config.yaml" "$root/etc/gateway/assets/config/config.yaml" ||
  fail "the live configuration differs from the sample"

# Its dependencies come from dpkg-shlibdeps: every shared library that a program loads (the C
# library at least; more when the build links the system's shared libraries) is in its Depends.
depends="$(dpkg-deb -f "$deb" Depends)"
[[ "$depends" == *libc6* ]] || fail "Depends lacks libc6: $depends"
for program in gateway gateway-settings gateway-check; do
  binary="$root/usr/bin/$program"
  for library in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
    # Where the loader finds it, and the package that holds that file, which dpkg may know by
    # its /usr path (/lib is a link to /usr/lib).
    path="$(ldd "$binary" | awk -v name="$library" '$1 == name && $3 ~ /^\// { print $3 }')"
    [ -z "$path" ] && continue
    owner="$({ dpkg -S "$path" || dpkg -S "/usr$path"; } 2>/dev/null | cut -d: -f1)"
    [[ "$depends" == *"$owner"* ]] || fail "Depends lacks $owner, which has $program's $path"
  done
done

# The unit names the installed programs, the folder that holds the live configuration and its
# manual page.
unit="$root/usr/lib/systemd/system/gateway.service"
setting() { sed -n "s/^$1=//p" "$unit"; }
[ "$(setting ExecStart)" = /usr/bin/gateway ] || fail "ExecStart=$(setting ExecStart)"
[ "$(setting ExecStartPre)" = "/usr/bin/gateway-check -C /etc/gateway" ] ||
  fail "ExecStartPre=$(setting ExecStartPre)"
[ "$(setting WorkingDirectory)" = /etc/gateway ] || fail "WorkingDirectory=$(setting WorkingDirectory)"
[[ " $(setting Documentation) " == *" man:gateway(8) "* ]] ||
  fail "Documentation=$(setting Documentation)"
# systemd-analyze checks every key, and the manual pages that Documentation names; the paths
# point into the unpacked tree, as it needs them to exist.
sed -e "s|^ExecStart=|ExecStart=$root|" -e "s|^ExecStartPre=|ExecStartPre=$root|" \
  -e "s|^WorkingDirectory=|WorkingDirectory=$root|" "$unit" >"$work/gateway.service"
verify="$(MANPATH="$root/usr/share/man" systemd-analyze verify "$work/gateway.service" 2>&1)" ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
# The sandbox leaves little exposed: at most 2.0 on systemd's scale of 0 (safe) to 10.
security="$(systemd-analyze security --offline=true "$work/gateway.service" 2>&1)" ||
  fail "systemd-analyze security: $security"
exposure="$(sed -n 's/.*Overall exposure level for gateway.service: \([0-9.]*\).*/\1/p' <<<"$security")"
echo "systemd-analyze security --offline=true: exposure $exposure"
[ -n "$exposure" ] || fail "systemd-analyze security: no exposure level: $security"
awk -v level="$exposure" 'BEGIN { exit !(level <= 2.0) }' ||
  fail "systemd-analyze security: exposure $exposure above 2.0: $security"

# An unusable configuration is retried five times in ten seconds, whatever the system's defaults.
[ "$(setting StartLimitIntervalSec)" = 10s ] || fail "StartLimitIntervalSec=$(setting StartLimitIntervalSec)"
[ "$(setting StartLimitBurst)" = 5 ] || fail "StartLimitBurst=$(setting StartLimitBurst)"

# The maintainer scripts go through deb-systemd-helper (and deb-systemd-invoke, which asks
# policy-rc.d), never systemctl but to reload it.
for script in postinst prerm postrm; do
  if grep -v '^ *#' "$work/control/$script" | grep 'systemctl' | grep -qv daemon-reload; then
    fail "$script calls systemctl"
  fi
done
# Installing enables nothing; purging takes away the links that `systemctl enable` made from the
# unit's [Install] section, so that installing again starts nothing. The scripts run with the
# variables that dpkg sets, DPKG_ROOT pointing them at a fake root that holds the unit.
fake="$work/fake-root"
mkdir -p "$fake/usr/lib/systemd/system"
cp "$unit" "$fake/usr/lib/systemd/system/"
maintainer_script() {
  DPKG_ROOT="$fake" DPKG_MAINTSCRIPT_PACKAGE=gateway DPKG_MAINTSCRIPT_NAME="$1" \
    sh "$work/control/$1" "${@:2}"
}
maintainer_script postinst configure || fail "postinst configure: status $?"
links=()
for target in $(setting WantedBy); do
  links+=("$fake/etc/systemd/system/$target.wants/gateway.service")
  [ ! -e "${links[-1]}" ] || fail "postinst configure enables the unit"
  mkdir -p "$fake/etc/systemd/system/$target.wants"
  ln -s /usr/lib/systemd/system/gateway.service "${links[-1]}"
done
[ ${#links[@]} -gt 0 ] || fail "the unit has no WantedBy"
maintainer_script postrm purge || fail "postrm purge: status $?"
for link in "${links[@]}"; do
  [ ! -L "$link" ] || fail "postrm purge leaves ${link#"$fake"}"
done

# The environment of a service: PATH, what systemd sets for its dynamic user, the unit's own
# variables, and the sanitizers' options when the tests run under one.
service_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  USER=gateway LOGNAME=gateway HOME=/ SHELL=/usr/sbin/nologin)
while read -r assignment; do service_env+=("$assignment"); done < <(setting Environment)
# A suppressions file that the options name is copied where the service's user can read it: the
# source tree may lie in a directory that only its owner may enter.
for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS; do
  [ -n "${!name:-}" ] || continue
  options="${!name}"
  if [[ "$options" =~ (^|:)suppressions=([^:]*) ]]; then
    cp "${BASH_REMATCH[2]}" "$work/$name.supp"
    chmod 644 "$work/$name.supp"
    options="${options/suppressions=${BASH_REMATCH[2]}/suppressions=$work/$name.supp}"
  fi
  service_env+=("$name=$options")
done
workdir="$root$(setting WorkingDirectory)"
# The unit's dynamic user: as root, an unprivileged user and group of no account, with no
# supplementary groups and no way to gain privileges; anyone else runs the programs as itself.
as_service=()
if [ "$(id -u)" -eq 0 ]; then
  as_service=(setpriv --reuid=61234 --regid=61234 --clear-groups --no-new-privs)
fi

# run_tool NAME [ARGUMENT...]: the installed companion program, run as the service runs, must
# succeed and print something.
run_tool() {
  local name="$1" status=0
  shift
  (cd "$workdir" && exec env -i "${service_env[@]}" "${as_service[@]}" "$root/usr/bin/$name" "$@") \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
  [ "$status" -eq 0 ] || fail "$name $*: status $status: $(cat "$work/$name.err")"
  [ -s "$work/$name.out" ] || fail "$name $*: printed nothing"
}
run_tool gateway-settings assets/config/config.yaml
run_tool gateway-settings assets/config/config.yaml http.routers
run_tool gateway-check
[ ! -s "$work/gateway-check.err" ] || fail "gateway-check: $(cat "$work/gateway-check.err")"
for tool in gateway-settings gateway-check; do
  version="$("$root/usr/bin/$tool" --version)"
  [ "$version" = "$tool (gateway) $(dpkg-deb -f "$deb" Version)" ] || fail "$tool --version: $version"
done

# The unit's check before the start, from any directory: the installed configuration passes, a
# file with warnings alone passes with its warnings, and a file with an error stops the start
# with the error at its place.
read -r -a precheck <<<"$(setting ExecStartPre)"
check_dir() {
  (cd / && exec env -i "${service_env[@]}" "${as_service[@]}" "$root${precheck[0]}" \
    "${precheck[@]:1:${#precheck[@]}-2}" "$root${precheck[-1]}") \
    >"$work/precheck.out" 2>"$work/precheck.err"
}
check_dir || fail "ExecStartPre on the installed configuration: $(cat "$work/precheck.err")"
[ ! -s "$work/precheck.err" ] || fail "ExecStartPre: $(cat "$work/precheck.err")"
live="$workdir/assets/config/config.yaml"
cp "$live" "$work/config.yaml"
lines="$(wc -l <"$live")"
printf 'unread: 1\n' >>"$live"
check_dir || fail "ExecStartPre stops a file with a warning: $(cat "$work/precheck.err")"
grep -Eq "^$live:$((lines + 1)):1: warning: " "$work/precheck.err" ||
  fail "ExecStartPre gives no warning: $(cat "$work/precheck.err")"
printf 'broken: [\n' >>"$live"
status=0
check_dir || status=$?
[ "$status" -eq 1 ] || fail "ExecStartPre on a file with an error: status $status"
grep -Eq "^$live:[0-9]+:[0-9]+: error: " "$work/precheck.err" ||
  fail "ExecStartPre gives no error: $(cat "$work/precheck.err")"
cp "$work/config.yaml" "$live"

# start_gateway [WRAPPER...]: the installed gateway as the unit starts it (through WRAPPER when
# given), once it serves on both ports.
start_gateway() {
  (cd "$workdir" && exec env -i "${service_env[@]}" "${as_service[@]}" "$@" \
    "$root$(setting ExecStart)") >"$work/gateway.out" 2>"$work/gateway.err" &
  gateway_pid=$!
  # A back end logs its start-up line before it binds its port, so only an answer shows it
  # serves.
  for _ in $(seq 600); do
    answers 3001 && answers 3002 && break
    kill -0 "$gateway_pid" 2>/dev/null || break
    grep -q 'listen tcp' "$work/gateway.err" && break
    sleep 0.1
  done
  for port in 3001 3002; do
    answers "$port" || fail "the back end on port $port does not answer: $(cat "$work/gateway.err")"
  done
  # Another program on the ports would answer in its place.
  if grep -q 'listen tcp' "$work/gateway.err"; then fail "$(cat "$work/gateway.err")"; fi
}
answers() {
  [ "$(curl -s --max-time 1 "http://127.0.0.1:$1/test1")" = "127.0.0.1:$1/test1 OK" ]
}
# ring_descriptors: how many io_uring instances the running gateway holds.
ring_descriptors() {
  find "/proc/$gateway_pid/fd" -lname 'anon_inode:\[io_uring\]' 2>/dev/null | wc -l
}
# stop_gateway: the unit's stop signal (SIGTERM, as `systemctl stop` sends it) ends the gateway
# with its stop line and status 0.
stop_gateway() {
  local stop_signal status=0
  stop_signal="$(setting KillSignal)"
  kill -s "${stop_signal:-SIGTERM}" "$gateway_pid"
  wait "$gateway_pid" || status=$?
  gateway_pid=""
  [ "$status" -eq 0 ] || fail "the gateway ended with status $status after ${stop_signal:-SIGTERM}"
  tail -n 1 "$work/gateway.err" |
    grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} AppRunner stopped$' ||
    fail "no stop line: $(cat "$work/gateway.err")"
}

# Both back ends serve, their start-up lines show the host's address as the lookup finds it,
# the dumps are plain, and the workers run on io_uring where the build and the system allow it.
start_gateway
grep -q 'Text("' "$work/gateway.out" || fail "the gateway printed no dump: $(cat "$work/gateway.out")"
if grep -q $'\e\[' "$work/gateway.out"; then fail "colour escapes under the unit's NO_COLOR"; fi
if grep -q 'Error getting interface addresses' "$work/gateway.out"; then
  fail "the address lookup failed: $(cat "$work/gateway.out")"
fi
for port in 3001 3002; do
  grep -Eq " Test server is running at http://192\.168\.([0-9]+\.[0-9]+)?:$port\$" \
    "$work/gateway.err" || fail "no start-up line for port $port: $(cat "$work/gateway.err")"
done
rings="$(ring_descriptors)"
if [ "$io_uring" = ON ]; then
  [ "$rings" -gt 0 ] || fail "the workers do not run on io_uring"
fi
echo "the gateway as its unit runs it: both back ends serve, $rings io_uring instances"
stop_gateway

# Where the system refuses io_uring, the workers run on epoll and the back ends still serve.
start_gateway "$io_uring_refused"
[ "$(ring_descriptors)" -eq 0 ] || fail "io_uring in use where the system refuses it"
stop_gateway
echo "package test passed: $(basename "$deb")"
