#!/usr/bin/env bash
# Reads hostile and very large configuration files with build/release/gateway-settings and prints
# how each ended, how long it took and its peak memory: an alias bomb and extreme nesting must be
# refused quickly in little memory, and rule texts of 1 to 16 MiB read whole, in time and memory
# that grow in step with their size. Builds the release preset first.
# Usage: bench/config_limits.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${GATEWAY_BUILD_PACKAGES[@]}" "${GATEWAY_BENCH_PACKAGES[@]}"
cmake --preset release >/dev/null
cmake --build --preset release --target gateway-settings >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
# Ten levels of ten aliases to the level below: ten billion nodes if expanded.
bomb = ["l0: &l0 [" + ", ".join(["lol"] * 10) + "]"]
bomb += [f"l{i}: &l{i} [" + ", ".join([f"*l{i-1}"] * 10) + "]" for i in range(1, 10)]
open(f"{work}/alias-bomb.yaml", "w").write("\n".join(bomb) + "\n")
# A text of 1 MiB referred to 100 times.
open(f"{work}/alias-copies.yaml", "w").write(
    "big: &b '" + "x" * (1 << 20) + "'\nl: [" + ", ".join(["*b"] * 100) + "]\n")
open(f"{work}/nesting-100k.yaml", "w").write("a: " + "[" * 100000 + "]" * 100000 + "\n")
# Flow nesting of a million and four million levels: closed, never closed, and with keys.
for name, levels in (("1M", 10**6), ("4M", 4 * 10**6)):
    open(f"{work}/nesting-{name}.yaml", "w").write("a: " + "[" * levels + "]" * levels)
    open(f"{work}/unclosed-{name}.yaml", "w").write("a: " + "[" * levels)
open(f"{work}/mapping-1M.yaml", "w").write("a: " + "{a: " * 10**6 + "}" * 10**6)
# 200,000 keys written right after "?" in braces, behind 8 MB of text.
open(f"{work}/question-keys.yaml", "w").write(
    "a: '" + "x" * (8 << 20) + "'\nb: {" + ", ".join(f"?k{i}: 1" for i in range(200000)) + "}\n")
unit = "Host(`a.example`) && <red>x</> || "
for mib in (1, 4, 16):
    rule = unit * ((mib << 20) // len(unit))
    open(f"{work}/rule-{mib}MiB.yaml", "w").write(
        f"http:\n  routers:\n    big:\n      rules: '{rule}'\n")
PY

printf '%-20s %-7s %9s %12s  %s\n' FILE STATUS SECONDS PEAK_RSS MESSAGE
for file in alias-bomb alias-copies nesting-100k nesting-1M nesting-4M unclosed-1M unclosed-4M \
  mapping-1M question-keys rule-1MiB rule-4MiB rule-16MiB; do
  status=0
  /usr/bin/time -o "$work/time" -f '%e %M' build/release/gateway-settings \
    "$work/$file.yaml" http.routers >"$work/out" 2>"$work/err" || status=$?
  read -r seconds kib < <(tail -n 1 "$work/time")
  message="$(head -c 300 "$work/err" | sed "s|$work/||" | head -n 1)"
  [ -n "$message" ] || message="read whole: $(wc -c <"$work/out") bytes of JSON"
  printf '%-20s %-7s %9s %9d MiB  %s\n' "$file" "$status" "$seconds" $((kib / 1024)) "$message"
done

# A file that never ends (a link to /dev/zero) must be refused at the read limit, in memory near
# that limit, rather than read until memory runs out.
endlessFile() {
  local status=0 seconds kib message
  ln -s /dev/zero "$work/endless.yaml"
  /usr/bin/time -o "$work/time" -f '%e %M' build/release/gateway-settings \
    "$work/endless.yaml" >"$work/out" 2>"$work/err" || status=$?
  read -r seconds kib < <(tail -n 1 "$work/time")
  message="$(head -c 300 "$work/err" | sed "s|$work/||" | head -n 1)"
  printf '%-20s %-7s %9s %9d MiB  %s\n' endless "$status" "$seconds" $((kib / 1024)) "$message"
}
endlessFile
