#!/usr/bin/env bash
# Builds the Debian package from a build tree, unpacks it with dpkg -x into a temporary folder
# and runs what it installs: the companion programs on the installed configuration, and the
# gateway as its systemd unit starts it, stopped with SIGTERM.
# Usage: package_test.sh CPACK BUILD_DIR
set -euo pipefail
cpack="$1"
build="$2"
work="$(mktemp -d)"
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
  etc/gateway/assets/config/config.yaml; do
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

# The unit names the installed program and the folder that holds the live configuration.
unit="$root/usr/lib/systemd/system/gateway.service"
setting() { sed -n "s/^$1=//p" "$unit"; }
[ "$(setting ExecStart)" = /usr/bin/gateway ] || fail "ExecStart=$(setting ExecStart)"
[ "$(setting WorkingDirectory)" = /etc/gateway ] || fail "WorkingDirectory=$(setting WorkingDirectory)"
# systemd-analyze checks every key; the paths point into the unpacked tree, as it needs them to
# exist.
sed -e "s|^ExecStart=|ExecStart=$root|" -e "s|^WorkingDirectory=|WorkingDirectory=$root|" \
  "$unit" >"$work/gateway.service"
verify="$(systemd-analyze verify "$work/gateway.service" 2>&1)" || fail "systemd-analyze: $verify"
[ -z "$verify" ] || fail "systemd-analyze: $verify"

# An unusable configuration is retried five times in ten seconds, whatever the system's defaults.
[ "$(setting StartLimitIntervalSec)" = 10s ] || fail "StartLimitIntervalSec=$(setting StartLimitIntervalSec)"
[ "$(setting StartLimitBurst)" = 5 ] || fail "StartLimitBurst=$(setting StartLimitBurst)"

# Purging takes away the links that `systemctl enable` made from the unit's [Install] section,
# so that installing again starts nothing. DPKG_ROOT, as dpkg sets it, points the script at a
# fake root.
fake="$work/fake-root"
links=()
for target in $(setting WantedBy); do
  links+=("$fake/etc/systemd/system/$target.wants/gateway.service")
  mkdir -p "$fake/etc/systemd/system/$target.wants"
  ln -s /usr/lib/systemd/system/gateway.service "${links[-1]}"
done
[ ${#links[@]} -gt 0 ] || fail "the unit has no WantedBy"
DPKG_ROOT="$fake" sh "$work/control/postrm" purge || fail "postrm purge: status $?"
for link in "${links[@]}"; do
  [ ! -L "$link" ] || fail "postrm purge leaves ${link#"$fake"}"
done

# The environment of a service: PATH and the unit's own variables, and the sanitizers' options
# when the tests run under one.
service_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
while read -r assignment; do service_env+=("$assignment"); done < <(setting Environment)
for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS; do
  if [ -n "${!name:-}" ]; then service_env+=("$name=${!name}"); fi
done
workdir="$root$(setting WorkingDirectory)"

# run_tool NAME [ARGUMENT...]: the installed companion program in the service's working
# directory must succeed and print something.
run_tool() {
  local name="$1" status=0
  shift
  (cd "$workdir" && env -i "${service_env[@]}" "$root/usr/bin/$name" "$@") \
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

# The gateway as the unit starts it: it serves on both ports, and the unit's stop signal
# (SIGTERM, as `systemctl stop` sends it) ends it with its stop line and status 0.
(cd "$workdir" && exec env -i "${service_env[@]}" "$root$(setting ExecStart)") \
  >"$work/gateway.out" 2>"$work/gateway.err" &
gateway_pid=$!
# A back end logs its start-up line before it binds its port, so only an answer shows it serves.
answers() {
  [ "$(curl -s --max-time 1 "http://127.0.0.1:$1/test1")" = "127.0.0.1:$1/test1 OK" ]
}
for _ in $(seq 600); do
  answers 3001 && answers 3002 && break
  kill -0 "$gateway_pid" 2>/dev/null || break
  grep -q 'listen tcp' "$work/gateway.err" && break
  sleep 0.1
done
for port in 3001 3002; do
  answers "$port" || fail "the back end on port $port does not answer: $(cat "$work/gateway.err")"
done
grep -q 'Text("' "$work/gateway.out" || fail "the gateway printed no dump: $(cat "$work/gateway.out")"
if grep -q $'\e\[' "$work/gateway.out"; then fail "colour escapes under the unit's NO_COLOR"; fi
stop_signal="$(setting KillSignal)"
kill -s "${stop_signal:-SIGTERM}" "$gateway_pid"
status=0
wait "$gateway_pid" || status=$?
gateway_pid=""
[ "$status" -eq 0 ] || fail "the gateway ended with status $status after ${stop_signal:-SIGTERM}"
tail -n 1 "$work/gateway.err" | grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} AppRunner stopped$' ||
  fail "no stop line: $(cat "$work/gateway.err")"
echo "package test passed: $(basename "$deb")"
