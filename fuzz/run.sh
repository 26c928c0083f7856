#!/usr/bin/env bash
# Builds the libFuzzer targets with the fuzz preset (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each named target for SECONDS (default 30), all of them
# when no name is given.
#
#   fuzz/run.sh [SECONDS] [NAME...]     NAME: yaml check http_request path_clean markup terminfo rule_dump
#
# Each target runs on its working corpus build/fuzz/corpus/NAME, seeded from the committed
# fuzz/corpus/NAME, which is only read. The targets run side by side (at most FUZZ_JOBS at once,
# default: the number of CPUs), each with its own log in build/fuzz/logs/NAME.log, printed one
# after the other once all have ended. Every target runs to the end even when another fails;
# the script then names each target that found a crash, leak, timeout or running out of memory,
# shows the end of its log and the file holding the input (build/fuzz/artifacts/NAME/), and exits
# with status 1. The last line counts the targets, as in "fuzz: 5 passed, 1 failed".
# FUZZ_BUILD_DIR puts the build (and the corpora, logs and artifacts) elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${GATEWAY_BUILD_PACKAGES[@]}" "${GATEWAY_FUZZ_PACKAGES[@]}"

allTargets=(yaml check http_request path_clean markup terminfo rule_dump)
seconds="${1:-30}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${allTargets[@]}")
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "fuzz/run.sh: SECONDS must be a positive whole number, not '$seconds'" >&2
  exit 2
fi
for target in "${targets[@]}"; do
  if ! [[ " ${allTargets[*]} " == *" $target "* ]]; then
    echo "fuzz/run.sh: no target '$target'; the targets are: ${allTargets[*]}" >&2
    exit 2
  fi
done

build="${FUZZ_BUILD_DIR:-build/fuzz}"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

# The dictionary and the longest input of each target; longer inputs only slow a target down
# without reaching anything new (a terminfo entry above 4095 bytes is refused whole, and a dump
# writes each piece of a rule with writes of its own).
dictionary() {
  case "$1" in
    yaml) echo fuzz/yaml.dict ;;
    http_request | path_clean) echo fuzz/http.dict ;;
    markup | rule_dump) echo fuzz/markup.dict ;;
    *) ;;
  esac
}
maxLength() {
  case "$1" in
    yaml | http_request) echo 16384 ;;
    terminfo) echo 4200 ;;
    rule_dump) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

# UndefinedBehaviorSanitizer only reports by default; a fault must end the run.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# runTarget NAME: one libFuzzer run, its output in the target's log and its exit status beside.
runTarget() {
  local target="$1" corpus="$build/corpus/$1" artifacts="$build/artifacts/$1/"
  local options=(-max_total_time="$seconds" -max_len="$(maxLength "$target")" -timeout=10
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts")
  local dict status=0
  dict="$(dictionary "$target")"
  [ -z "$dict" ] || options+=(-dict="$dict")
  mkdir -p "$corpus" "$artifacts"
  touch "$build/logs/$target.started"
  # New inputs go to the first folder only, so the committed corpus stays as it is.
  "$build/fuzz_$target" "${options[@]}" "$corpus" "fuzz/corpus/$target" \
    >"$build/logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$target.status"
}

mkdir -p "$build/logs"
jobs="${FUZZ_JOBS:-$(nproc)}"
echo "== fuzzing ${targets[*]} for ${seconds}s each, at most $jobs at once"
for target in "${targets[@]}"; do
  rm -f "$build/logs/$target.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  runTarget "$target" &
done
wait

failed=()
for target in "${targets[@]}"; do
  status="$(cat "$build/logs/$target.status" 2>/dev/null || echo "none")"
  log="$build/logs/$target.log"
  echo
  if [ "$status" = 0 ]; then
    echo "== $target: no fault found ($log)"
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' \
      "$log" || true
    echo "   corpus: $(find "$build/corpus/$target" -type f | wc -l) working + $(
      find "fuzz/corpus/$target" -type f | wc -l) seed inputs"
  else
    failed+=("$target")
    echo "== $target: FAULT FOUND (libFuzzer status $status), log $log; its end:"
    tail -n 60 "$log"
    echo "   inputs kept in $build/artifacts/$target/:"
    find "$build/artifacts/$target" -type f -newer "$build/logs/$target.started" | sed 's/^/     /'
  fi
done

echo
passed=$((${#targets[@]} - ${#failed[@]}))
if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzzing found faults in: ${failed[*]}; reproduce one with $build/fuzz_NAME FILE"
  echo "fuzz: $passed passed, ${#failed[@]} failed"
  exit 1
fi
echo "== fuzzing found no fault in: ${targets[*]}"
echo "fuzz: $passed passed, 0 failed"
