#!/usr/bin/env bash
# make bench: builds the benchmark programs beside the launcher and runs every workload against
# the launcher and nginx side by side; the table goes to standard output and bench/RESULTS.md.
# Usage: bench/run.sh [BUILD_DIR]   (default build; the launcher is BUILD_DIR/vesnaro-launcher)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tools="$build/bench-tools"
mkdir -p "$tools"

for program in startup_timer session_holder keepalive_holder request_loop download; do
  if [ ! -x "$tools/$program" ] || [ "bench/$program.cpp" -nt "$tools/$program" ] ||
    [ bench/bench_io.hpp -nt "$tools/$program" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -pthread \
      -o "$tools/$program" "bench/$program.cpp"
  fi
done
if [ ! -f "$tools/heap_census.so" ] || [ bench/heap_census.cpp -nt "$tools/heap_census.so" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -fPIC -shared -pthread \
    -o "$tools/heap_census.so" bench/heap_census.cpp
fi

# Ten thousand session streams need as many descriptors in the launcher and in the holder,
# which inherit this limit.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt 10100 ]; then
  echo "bench: open-file limit $(ulimit -n) is below what 10,000 streams need" >&2
fi

exec python3 bench/bench.py "$build" "$tools"
