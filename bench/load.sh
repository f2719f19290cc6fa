#!/usr/bin/env bash
# Load benchmark. Starts etcd, the prebuilt-reply backend (callback API, own process) and
# the service on free loopback ports; runs wrk (1 thread, 64 connections, 10 s after a 3 s
# warm-up) on POST /katn/base/getLabel and /katn/base/newest, and drives the backend
# directly at the same concurrency (the ceilings: a gRPC C++ stub, and h2load with gRPC
# frames, one thread, 2 connections x 32 streams). Then repeats getLabel with the
# request log on (batches of 100 into the MongoDB-protocol test server).
# Prints requests/s, p50, p99, CPU seconds per 1000 requests of service and backend, the
# service's peak RSS, and per route the ratio service/ceiling and the service's CPU per
# request against the backend's. DURATION (seconds, default 10) and ROUNDS (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build tnbase-api bench_backend grpc_load
mongo_dir=$(scripts/mongo-test-server)
DURATION=${DURATION:-10}
source bench/lib.sh
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
TCK=$(getconf CLK_TCK)

start_backends

# start_service NAME MGO_ADDRESS -> sets API_PORT and API_PID
start_service() {
  local name=$1 mongo=$2
  API_PORT=$(port)
  service_files "$name" "$API_PORT" "$mongo"
  # shellcheck disable=SC2046
  build/tnbase-api $(service_args "$name") > "$work/$name.out" 2>&1 &
  API_PID=$!
  pids+=($API_PID)
  wait_port "$API_PORT"
}

# row LABEL URL API_PID -> prints one table row; sets RPS
row() {
  local label=$1 url=$2 api=$3
  wrk -t1 -c64 -d3s -s "$work/post.lua" "$url" > /dev/null
  local s0 b0 s1 b1 out reqs
  s0=$(ticks "$api"); b0=$(ticks "$backend")
  out=$(wrk -t1 -c64 -d"${DURATION}s" --latency -s "$work/post.lua" "$url")
  s1=$(ticks "$api"); b1=$(ticks "$backend")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  RPS=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  SVC_CPU=$(awk -v d=$((s1 - s0)) -v n="$reqs" -v t="$TCK" 'BEGIN {printf "%.3f", d/t/n*1000}')
  BACKEND_CPU=$(awk -v d=$((b1 - b0)) -v n="$reqs" -v t="$TCK" 'BEGIN {printf "%.3f", d/t/n*1000}')
  printf '%-28s %10s %9s %9s %12s %12s\n' "$label" "$RPS" \
    "$(echo "$out" | awk '$1=="50%" {print $2}')" "$(echo "$out" | awk '$1=="99%" {print $2}')" \
    "$SVC_CPU" "$BACKEND_CPU"
}

start_service plain ""
plain_pid=$API_PID
echo "uptime: $(uptime)"
printf '%-28s %10s %9s %9s %12s %12s\n' "run" "req/s" "p50" "p99" "svc cpu/1k" "backend cpu/1k"
# Each route's HTTP run is followed at once by its gRPC ceiling, so that the ratio compares
# runs close in time (this machine's speed drifts by tens of percent over minutes).
# ROUNDS repeats the pairs.
ratios=()
for round in $(seq "${ROUNDS:-1}"); do
  for pair in getLabel:GetLabelAction newest:NewestBidding; do
    route=${pair%%:*} method=${pair##*:}
    row "http /katn/base/$route" "http://127.0.0.1:$API_PORT/katn/base/$route" "$plain_pid"
    served=$RPS svc_cpu=$SVC_CPU backend_cpu=$BACKEND_CPU
    [ "$route" = getLabel ] && plain_getlabel=${plain_getlabel:-$RPS}
    build/grpc_load "127.0.0.1:$BP" bare "$method" 64 2 > /dev/null
    b0=$(ticks "$backend")
    out=$(build/grpc_load "127.0.0.1:$BP" bare "$method" 64 "$DURATION")
    b1=$(ticks "$backend")
    calls=$(echo "$out" | sed 's/.*calls=\([0-9]*\).*/\1/')
    ceiling=$(echo "$out" | sed 's/.*rate=\([0-9]*\).*/\1/')
    printf '%-28s %10s %9s %9s %12s %12s\n' "grpc $method (ceiling)" "$ceiling" \
      "$(echo "$out" | sed 's/.*p50=\([^ ]*\).*/\1/')" "$(echo "$out" | sed 's/.*p99=\([^ ]*\).*/\1/')" "-" \
      "$(awk -v d=$((b1 - b0)) -v n="$calls" -v t="$TCK" 'BEGIN {printf "%.3f", d/t/n*1000}')"
    build/grpc_load - frame "$method" > "$work/$method.frame"
    b0=$(ticks "$backend")
    h2=$(h2load -t1 -c2 -m32 -D"$DURATION" --warm-up-time=2 -d "$work/$method.frame" \
      -H 'content-type: application/grpc' -H 'te: trailers' "http://127.0.0.1:$BP/tncol.tnbase/$method")
    b1=$(ticks "$backend")
    h2calls=$(echo "$h2" | sed -n 's/^requests: [0-9]* total, [0-9]* started, \([0-9]*\) done.*/\1/p')
    h2rate=$(echo "$h2" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
    printf '%-28s %10s %9s %9s %12s %12s\n' "h2load $method (ceiling)" "${h2rate%.*}" \
      "$(echo "$h2" | awk '/time for request:/ {print $6}')" "-" "-" \
      "$(awk -v d=$((b1 - b0)) -v n="$h2calls" -v t="$TCK" 'BEGIN {printf "%.3f", d/t/n*1000}')"
    ratios+=("$(awk -v s="$served" -v c="$ceiling" -v h="$h2rate" -v a="$svc_cpu" -v b="$backend_cpu" -v r="$route" \
      'BEGIN {printf "%-9s service/ceiling %.2f (h2load %.2f), service cpu %.2fx the backend'"'"'s", r, s/c, s/h, a/b}')")
  done
done
echo "service peak RSS: $(awk '/VmHWM/ {print $2, $3}' "/proc/$plain_pid/status")"
printf '%s\n' "${ratios[@]}"
kill "$plain_pid"

node "$mongo_dir/server.mjs" 0 > "$work/mongo.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q READY "$work/mongo.out" && break; sleep 0.1; done
mongo=$(sed -n 's/^READY \([0-9.:]*\).*/\1/p' "$work/mongo.out")
start_service logged "$mongo"
row "http getLabel, request log on" "http://127.0.0.1:$API_PORT/katn/base/getLabel" "$API_PID"
awk -v on="$RPS" -v off="$plain_getlabel" \
  'BEGIN {printf "throughput lost to the request log: %.1f%%\n", (off-on)/off*100}'
