#!/usr/bin/env bash
# What sharing costs a request: the statistics' counters, the metrics' series, the log's
# writing thread and the request log's buffer (with the MongoDB-protocol test server to save
# into), each timed by Google Benchmark with one thread and with two at once; then the
# breaker's own bench (bench/breaker.sh). Read the CPU column: CPU time per operation on the
# thread that does it; where it grows from one thread to two, the threads slow each other
# down (a lock, a cache line passed between the cores). On this 2-core machine the two
# threads run on both cores.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build bench_shared bench_breaker > /dev/null
source bench/lib.sh
start_mongo
# The request log's own lines (its saves) go to the standard output: keep them apart.
build/bench_shared --mongo="$MONGO" --benchmark_min_time=0.5 \
  --benchmark_out="$work/shared.txt" --benchmark_out_format=console > "$work/shared.log"
cat "$work/shared.txt"
build/bench_breaker --benchmark_min_time=0.5
