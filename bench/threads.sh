#!/usr/bin/env bash
# How the service scales with its io threads: two services, -threads 1 and -threads 2,
# started at once against etcd and the prebuilt-reply backend (errors-only logs), each loaded
# in turn with wrk (1 thread, 64 connections, DURATION seconds, default 10, after a 2 s
# warm-up) on getLabel and newest for ROUNDS rounds (default 3). Prints req/s, CPU seconds
# per 1000 requests, and req/s per io thread, with the medians. On this 2-core machine the
# load generator and the backend share the cores: read the ratio, not the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build tnbase-api bench_backend > /dev/null
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
source bench/lib.sh

start_backends
declare -A port pid
for n in 1 2; do
  p=$(port_free)
  service_files "t$n" "$p" ""
  # shellcheck disable=SC2046
  build/tnbase-api $(service_args "t$n") -threads "$n" > "$work/t$n.out" 2>&1 &
  pid[$n]=$!
  port[$n]=$p
  pids+=($!)
done
wait_port "${port[1]}"
wait_port "${port[2]}"

declare -A cpu_runs rps_runs
run() {  # run THREADS ROUTE
  local n=$1 route=$2 url="http://127.0.0.1:${port[$1]}/katn/base/$2" s0 s1 out reqs rps cpu
  wrk -t1 -c64 -d2s -s "$work/post.lua" "$url" > /dev/null
  s0=$(ticks "${pid[$n]}")
  out=$(wrk -t1 -c64 -d"${DURATION}s" --latency -s "$work/post.lua" "$url")
  s1=$(ticks "${pid[$n]}")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  cpu=$(awk -v d=$((s1 - s0)) -v n="$reqs" -v t="$TCK" 'BEGIN {printf "%.4f", d/t/n*1000}')
  printf '%-8s %-9s %10s %12s %14s %8s\n' "$n" "$route" "${rps%.*}" "$cpu" \
    "$(awk -v r="$rps" -v n="$n" 'BEGIN {printf "%.0f", r/n}')" "$(echo "$out" | awk '$1=="99%" {print $2}')"
  cpu_runs[$n.$route]+="$cpu " rps_runs[$n.$route]+="$rps "
}
echo "uptime: $(uptime)"
printf '%-8s %-9s %10s %12s %14s %8s\n' threads route req/s cpu/1k "req/s/thread" p99
for round in $(seq "$ROUNDS"); do
  for route in getLabel newest; do
    if ((round % 2)); then run 1 "$route"; run 2 "$route"; else run 2 "$route"; run 1 "$route"; fi
  done
done
echo
echo "medians over $ROUNDS rounds; uptime: $(uptime)"
for route in getLabel newest; do
  for n in 1 2; do
    printf '%-8s %-9s %10.0f req/s %10s s CPU per 1000 requests\n' "$n" "$route" \
      "$(median <<< "${rps_runs[$n.$route]}")" "$(median <<< "${cpu_runs[$n.$route]}")"
  done
done
