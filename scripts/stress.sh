#!/usr/bin/env bash
# The full load and fault runs against the launcher in BUILD (default build), each bounded and
# stopping by itself; the figures go to standard output and BUILD/stress-figures.txt.
#   scripts/stress.sh [BUILD] [scenario...]   (keepalive slow exhaustion aborts linkrace soak)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target vesnaro-stress vesnaro-launcher -j "$(nproc 2>/dev/null || echo 2)"
echo "vesnaro-stress --launcher $build/vesnaro-launcher $*  ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores)" |
  tee "$build/stress-figures.txt"
"$build/vesnaro-stress" --launcher "$build/vesnaro-launcher" "$@" | tee -a "$build/stress-figures.txt"
exit "${PIPESTATUS[0]}"
