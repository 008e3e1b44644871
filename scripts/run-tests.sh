#!/usr/bin/env bash
# Runs ctest in each build directory given and fails on any failure or sanitizer report.
#   scripts/run-tests.sh [CTEST_OPTION... --] BUILD_DIR...
set -uo pipefail
cd "$(dirname "$0")/.."
options=()
if [[ " $* " == *" -- "* ]]; then
  while [ "$1" != "--" ]; do
    options+=("$1")
    shift
  done
  shift
fi
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
status=0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
for dir in "$@"; do
  log="$dir/test-output.log"
  echo "== tests in $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${options[@]+"${options[@]}"}) 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  # ctest hides what a skipped suite printed; its reason belongs beside the "Skipped".
  grep -h '^SKIPPED:' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u
  if grep -nE 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Undefined)' "$log"; then
    echo "sanitizer reports in $dir (above)"
    status=1
  fi
done
exit $status
