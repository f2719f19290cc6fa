#!/usr/bin/env bash
# The breaker's cost per call: Google Benchmark's times (one thread, and two threads
# sharing one breaker), then instructions per call counted by callgrind, which the load of
# a shared machine does not disturb. CALLS (default 1000000) calls of each kind are counted.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind > /dev/null || apt-get install -y --no-install-recommends valgrind > /dev/null
scripts/build bench_breaker
BIN=${BENCH_BIN:-build/bench_breaker}
CALLS=${CALLS:-1000000}
"$BIN" --benchmark_min_time=0.5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$BIN" --calls="$CALLS" > /dev/null 2>&1
callgrind_annotate --inclusive=yes --tree=none --auto=no "$work/cg" 2>/dev/null |
  awk -v calls="$CALLS" '/CallsThat(Succeed|Fail)\(/ {
    gsub(",", "", $1); match($0, /CallsThat[A-Za-z]+/); name = substr($0, RSTART, RLENGTH);
    if (!seen[name]++) printf "%-18s %6.1f instructions/call\n", name, $1 / calls }'
