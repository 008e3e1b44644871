#!/usr/bin/env bash
# One short fuzz run: smoke.sh BUILD TARGET SECONDS SEEDS. A missing target, any crash, leak,
# sanitizer report or property failure fails.
set -uo pipefail
build=$1 target=$2 seconds=$3 seeds=$4
if [ ! -x "$build/fuzz_$target" ]; then
  echo "fuzz_$target failed: $build/fuzz_$target was not built"
  exit 1
fi
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
log="$build/smoke-$target.log"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/smoke-$target-" "$corpus" "$seeds" >"$log" 2>&1
status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
if [ $status -ne 0 ] || [ -z "$runs" ]; then
  tail -n 60 "$log"
  echo "fuzz_$target failed (exit $status); full log: $log"
  exit 1
fi
echo "fuzz_$target: $runs executions in ${seconds}s, no failure"
