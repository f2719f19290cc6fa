#!/usr/bin/env bash
# HTTP/2 against HTTP/1.1 on the API, with one load tool for both: h2load (one thread) on
# POST /katn/base/getLabel and /katn/base/newest through etcd, the prebuilt-reply backend
# and the service (errors-only log, request log off), all on free loopback ports. Per route
# and round, in turn:
#   h1     64 connections, HTTP/1.1, one request at a time each (h2load --h1 -m1)
#   h2     64 connections, HTTP/2, one stream at a time each (-m1)
#   h2-mux 2 connections x 32 streams: as many requests in flight as the 64 above
#   h2-64  64 connections x 32 streams
# Prints requests/s, mean latency and the service's CPU seconds per 1000 requests, then per
# route the medians over the rounds and the ratios: HTTP/2 -m1 CPU per request over
# HTTP/1.1's, and multiplexed HTTP/2 requests/s over HTTP/1.1's.
# DURATION (seconds, default 10), ROUNDS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build tnbase-api bench_backend
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
source bench/lib.sh

start_backends
API_PORT=$(port_free)
service_files h2 "$API_PORT" ""
run_api h2 "$API_PORT"
api=$API_PID
headers=(-H 'userId: 5f8e9a1b2c3d4e5f60718293' -H 'appId: 10000' -H 'content-type: application/json'
  -H 'user-agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0 Safari/537.36')

declare -A modes=(
  [h1]="--h1 -c64 -m1"
  [h2]="-c64 -m1"
  [h2-mux]="-c2 -m32"
  [h2-64]="-c64 -m32"
)
order=(h1 h2 h2-mux h2-64)
declare -A rps_runs cpu_runs

# run ROUTE MODE -> one table row; appends to rps_runs and cpu_runs
run() {
  local route=$1 mode=$2 url="http://127.0.0.1:$API_PORT/katn/base/$1" out s0 s1 done rps mean
  # shellcheck disable=SC2086
  h2load -t1 ${modes[$mode]} -D2 -d "$work/body.json" "${headers[@]}" "$url" > /dev/null
  s0=$(ticks "$api")
  # shellcheck disable=SC2086
  out=$(h2load -t1 ${modes[$mode]} -D"$DURATION" -d "$work/body.json" "${headers[@]}" "$url")
  s1=$(ticks "$api")
  done=$(echo "$out" | sed -n 's/^requests: [0-9]* total, [0-9]* started, \([0-9]*\) done.*/\1/p')
  rps=$(echo "$out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  mean=$(echo "$out" | awk '/time for request:/ {print $4}')
  local ok
  ok=$(echo "$out" | sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p')
  local cpu
  cpu=$(awk -v d=$((s1 - s0)) -v n="$done" -v t="$TCK" 'BEGIN {printf "%.4f", d/t/n*1000}')
  printf '%-10s %-8s %10s %10s %12s %9s\n' "$route" "$mode" "${rps%.*}" "$mean" "$cpu" "$((done - ok))"
  rps_runs[$route.$mode]+="$rps "
  cpu_runs[$route.$mode]+="$cpu "
}

echo "uptime: $(uptime)"
printf '%-10s %-8s %10s %10s %12s %9s\n' route mode req/s mean svc-cpu/1k non-2xx
for round in $(seq "$ROUNDS"); do
  for route in getLabel newest; do
    # Each round starts one mode later, so that none always runs at the same point.
    for k in "${!order[@]}"; do
      run "$route" "${order[$(((k + round - 1) % ${#order[@]}))]}"
    done
  done
done
echo
echo "medians over $ROUNDS rounds; uptime: $(uptime)"
for route in getLabel newest; do
  for mode in "${order[@]}"; do
    printf '%-10s %-8s %10.0f req/s %10.4f s CPU per 1000\n' "$route" "$mode" \
      "$(median <<< "${rps_runs[$route.$mode]}")" "$(median <<< "${cpu_runs[$route.$mode]}")"
  done
  awk -v h1c="$(median <<< "${cpu_runs[$route.h1]}")" -v h2c="$(median <<< "${cpu_runs[$route.h2]}")" \
    -v h1r="$(median <<< "${rps_runs[$route.h1]}")" -v mux="$(median <<< "${rps_runs[$route.h2-mux]}")" \
    -v r="$route" 'BEGIN {printf "%-10s HTTP/2 -m1 CPU per request %.2fx HTTP/1.1'"'"'s; multiplexed (2x32) req/s %.2fx HTTP/1.1'"'"'s (64 connections)\n", r, h2c/h1c, mux/h1r}'
done
echo "service peak RSS: $(awk '/VmHWM/ {print $2, $3}' "/proc/$api/status")"
