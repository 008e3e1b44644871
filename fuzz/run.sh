#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (default 600), all at once
# when the machine has a core per target. Fails on any crash, hang, leak or sanitizer report.
#   fuzz/run.sh [target...]      FUZZ_SECONDS=60 FUZZ_BUILD=build-fuzz FUZZ_PARALLEL=0|1
# Corpora grow in $FUZZ_BUILD/corpus/<target>; crashes land in $FUZZ_BUILD/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-600}
build=${FUZZ_BUILD:-build-fuzz}
cores=$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" >/dev/null
cmake --build "$build" -j "$cores"

if [ $# -gt 0 ]; then targets=("$@"); else mapfile -t targets <"$build/targets.txt"; fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $build/targets.txt" >&2; exit 1; }
parallel=${FUZZ_PARALLEL:-$([ "$cores" -ge ${#targets[@]} ] && echo 1 || echo 0)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target's run; its log is $build/logs/<target>.log.
fuzz_one() {
  local target=$1 dict=() corpus="$build/corpus/$1" artifacts="$build/artifacts/$1/"
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "${dict[@]}" \
    "$corpus" "fuzz/seeds/$target" >"$build/logs/$target.log" 2>&1
}

pids=()
for target in "${targets[@]}"; do
  if [ "$parallel" = 1 ]; then fuzz_one "$target" & pids+=($!); else fuzz_one "$target" || true; fi
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

status=0
printf '%-12s %8s %14s %10s %s\n' target seconds executions exec/s result
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  result=ok
  if [ -z "$runs" ] || grep -qE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:|fuzz property violated|SUMMARY: ' "$log"; then
    result="FAILED (see $log)"
    status=1
  fi
  printf '%-12s %8s %14s %10s %s\n' "$target" "$seconds" "${runs:-?}" "${rate:-?}" "$result"
done
exit $status
