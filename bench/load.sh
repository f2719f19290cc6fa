#!/usr/bin/env bash
# Load benchmark. Starts etcd, the prebuilt-reply backend (callback API, own process) and
# the service on free loopback ports; runs wrk (1 thread, 64 connections, 10 s after a 3 s
# warm-up) on POST /katn/base/getLabel and /katn/base/newest, and drives the backend
# directly at the same concurrency (the ceilings: a gRPC C++ stub, and h2load with gRPC
# frames, one thread, 2 connections x 32 streams). Then the production row: both routes
# with the service as deployed (info-level access lines to files, the request log on in
# batches of 100 into the MongoDB-protocol test server, statistics to a collector), the
# service's CPU per request alone and the MongoDB server's apart, and what the production
# settings add per request over the errors-only rows. Then the cost of trace export on getLabel, every request sampled, against bench/sink.mjs: off, Zipkin,
# Jaeger, the collector down, the collector slow (answers after 2 s); five services, loaded
# in turn for TRACE_ROUNDS rounds (default 5), with the medians against "off".
# Prints requests/s, p50, p99, CPU seconds per 1000 requests of service and backend, the
# service's peak RSS, and per route the ratio service/ceiling and the service's CPU per
# request against the backend's. DURATION (seconds, default 10) and ROUNDS (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build tnbase-api bench_backend grpc_load
DURATION=${DURATION:-10}
source bench/lib.sh

start_backends

# start_service NAME MGO_ADDRESS -> sets API_PORT and API_PID
start_service() {
  local name=$1 mongo=$2
  API_PORT=$(port_free)
  service_files "$name" "$API_PORT" "$mongo"
  run_api "$name" "$API_PORT"
}

# row LABEL URL API_PID [OTHER_PID] -> prints one table row; sets RPS, SVC_CPU, and
# OTHER_CPU (CPU seconds per 1000 requests of OTHER_PID over the same time)
row() {
  local label=$1 url=$2 api=$3 other=${4:-}
  wrk -t1 -c64 -d3s -s "$work/post.lua" "$url" > /dev/null
  local s0 b0 s1 b1 o0=0 o1=0 out reqs
  s0=$(ticks "$api"); b0=$(ticks "$backend")
  [ -z "$other" ] || o0=$(ticks "$other")
  out=$(wrk -t1 -c64 -d"${DURATION}s" --latency -s "$work/post.lua" "$url")
  s1=$(ticks "$api"); b1=$(ticks "$backend")
  [ -z "$other" ] || o1=$(ticks "$other")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  OTHER_CPU=$(awk -v d=$((o1 - o0)) -v n="$reqs" -v t="$TCK" 'BEGIN {printf "%.3f", d/t/n*1000}')
  RPS=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  P50=$(echo "$out" | awk '$1=="50%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}')
  P99=$(echo "$out" | awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}')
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
declare -A plain_cpu plain_rps
for round in $(seq "${ROUNDS:-1}"); do
  for pair in getLabel:GetLabelAction newest:NewestBidding; do
    route=${pair%%:*} method=${pair##*:}
    row "http /katn/base/$route" "http://127.0.0.1:$API_PORT/katn/base/$route" "$plain_pid"
    served=$RPS svc_cpu=$SVC_CPU backend_cpu=$BACKEND_CPU
    plain_cpu[$route]=$SVC_CPU plain_rps[$route]=$RPS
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

start_mongo
start_sink
API_PORT=$(port_free)
production_files production "$API_PORT"
# shellcheck disable=SC2046
build/tnbase-api $(service_args production) > "$work/production.out" 2>&1 &
API_PID=$!
pids+=($API_PID)
wait_port "$API_PORT"
echo
echo "production: info access lines to files, request log on, statistics on"
printf '%-28s %10s %9s %9s %12s %12s\n' "run" "req/s" "p50" "p99" "svc cpu/1k" "backend cpu/1k"
for route in getLabel newest; do
  row "production /katn/base/$route" "http://127.0.0.1:$API_PORT/katn/base/$route" "$API_PID" \
    "$mongo_pid"
  printf '%-28s %s s CPU per 1000 requests\n' "  MongoDB test server" "$OTHER_CPU"
  awk -v on="$SVC_CPU" -v off="${plain_cpu[$route]}" -v ron="$RPS" -v roff="${plain_rps[$route]}" -v r="$route" \
    'BEGIN {printf "%-9s production adds %.1f us of service CPU per request over errors-only; req/s %.2fx\n", r, (on-off)*1000, ron/roff}' >> "$work/production.txt"
done
cat "$work/production.txt"
kill "$API_PID"

# Trace export. sink PORT_VAR DELAY_MS -> starts bench/sink.mjs, sets the named variable
sink() {  # (a second collector per delay, apart from the statistics' one)
  DELAY_MS=$2 node bench/sink.mjs 0 > "$work/sink-$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q READY "$work/sink-$1.out" && break; sleep 0.1; done
  printf -v "$1" '%s' "$(sed -n 's/^READY //p' "$work/sink-$1.out")"
}
sink fast_sink 0
sink slow_sink 2000
# traced NAME BATCHER ENDPOINT -> starts a service exporting every span (none without an
# endpoint); sets the variables port_NAME and pid_NAME
traced() {
  local name=$1 batcher=$2 endpoint=$3 p
  p=$(port_free)
  service_files "$name" "$p" ""
  if [ -n "$endpoint" ]; then
    printf 'Telemetry: {Endpoint: "%s", Batcher: %s, Sampler: 1}\n' "$endpoint" "$batcher" \
      >> "$work/$name.yaml"
  fi
  # shellcheck disable=SC2046
  build/tnbase-api $(service_args "$name") > "$work/$name.out" 2>&1 &
  pids+=($!)
  printf -v "pid_$name" '%s' "$!"
  printf -v "port_$name" '%s' "$p"
  wait_port "$p"
}
# All five wait idle; the rounds load one at a time, in turn, so that each configuration
# sees the same drift of this machine's speed. TRACE_ROUNDS (default 5).
configs=(off zipkin jaeger down slow)
traced off "" ""
traced zipkin zipkin "http://127.0.0.1:$fast_sink/api/v2/spans"
traced jaeger jaeger "http://127.0.0.1:$fast_sink/api/traces"
traced down zipkin "http://127.0.0.1:1/api/v2/spans"
traced slow zipkin "http://127.0.0.1:$slow_sink/api/v2/spans"
declare -A cpu_runs rps_runs p50_runs p99_runs
echo
echo "trace export on getLabel, every request sampled; uptime: $(uptime)"
for round in $(seq "${TRACE_ROUNDS:-5}"); do
  # Each round starts one configuration later, so that none always runs at the same point.
  for k in "${!configs[@]}"; do
    c=${configs[$(((k + round - 1) % ${#configs[@]}))]}
    pid_var=pid_$c port_var=port_$c
    row "trace $c, round $round" "http://127.0.0.1:${!port_var}/katn/base/getLabel" "${!pid_var}"
    cpu_runs[$c]+="$SVC_CPU " rps_runs[$c]+="$RPS " p50_runs[$c]+="$P50 " p99_runs[$c]+="$P99 "
  done
done
off_cpu=$(median <<< "${cpu_runs[off]}")
off_rps=$(median <<< "${rps_runs[off]}")
echo "medians over the rounds (export off: ${off_cpu} s CPU per 1000 requests, ${off_rps} req/s):"
for c in zipkin jaeger down slow; do
  cpu=$(median <<< "${cpu_runs[$c]}")
  rps=$(median <<< "${rps_runs[$c]}")
  awk -v on="$cpu" -v off="$off_cpu" -v ron="$rps" -v roff="$off_rps" -v c="$c" \
    -v p50="$(median <<< "${p50_runs[$c]}")" -v p50off="$(median <<< "${p50_runs[off]}")" \
    -v p99="$(median <<< "${p99_runs[$c]}")" -v p99off="$(median <<< "${p99_runs[off]}")" \
    'BEGIN {printf "  %-7s %+6.1f us service CPU per request (%+.1f%%), throughput %+.1f%%, p50 %.2f ms (off %.2f), p99 %.2f ms (off %.2f)\n", c, (on-off)*1000, (on-off)/off*100, (ron-roff)/roff*100, p50, p50off, p99, p99off}'
done
echo "uptime: $(uptime)"
