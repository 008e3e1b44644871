#!/usr/bin/env bash
# make bench: builds the benchmark programs beside the launcher (the bench_tools target of the
# build, with its compiler and flags) and runs every workload against the launcher and nginx side
# by side; the table goes to standard output and bench/RESULTS.md.
# Usage: bench/run.sh [BUILD_DIR]   (default build; the launcher is BUILD_DIR/vesnaro-launcher)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tools="$build/bench-tools"
cmake --build "$build" --target bench_tools -j "$(nproc 2>/dev/null || sysctl -n hw.ncpu)"

# Ten thousand session streams need as many descriptors in the launcher and in the holder,
# which inherit this limit.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt 10100 ]; then
  echo "bench: open-file limit $(ulimit -n) is below what 10,000 streams need" >&2
fi

exec python3 bench/bench.py "$build" "$tools"
