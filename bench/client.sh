#!/usr/bin/env bash
# Client benchmark: calls/s and p99 at 64 calls in flight against the prebuilt-reply
# backend (its own process), through the service's client (breaker, balancer, metrics,
# call log, tracing) next to a bare generated stub. Runs alternate to even out noise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build bench_backend grpc_load
source bench/lib.sh
port=$(port)
build/bench_backend "$port" > /dev/null &
pids+=($!)
wait_port "$port"
runs=${RUNS:-3}
secs=${SECONDS_PER_RUN:-5}
for method in GetLabelAction NewestBidding; do
  for i in $(seq "$runs"); do
    for mode in bare client; do
      build/grpc_load "127.0.0.1:$port" "$mode" "$method" 64 "$secs"
    done
  done
done | tee /dev/stderr | awk '
  { split($4, r, "="); split($6, p, "="); key = $2; rate[key, $1] += r[2]; n[key, $1]++;
    p99[key, $1] = p99[key, $1] " " p[2]; keys[key] = 1 }
  END {
    printf "\n%-16s %12s %12s %8s\n", "method", "bare calls/s", "ours calls/s", "ours/bare"
    for (k in keys) {
      b = rate[k, "bare"] / n[k, "bare"]; c = rate[k, "client"] / n[k, "client"]
      printf "%-16s %12.0f %12.0f %8.2f\n", k, b, c, c / b
    }
  }'
