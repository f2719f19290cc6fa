#!/usr/bin/env bash
# Load benchmark. Starts etcd, the prebuilt-reply backend (callback API, own process) and
# the service on free loopback ports; runs wrk (1 thread, 64 connections, 10 s after a 3 s
# warm-up) on POST /katn/base/getLabel and /katn/base/newest, and drives the backend
# directly over gRPC at the same concurrency (the ceiling). Then repeats getLabel with the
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
work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return; sleep 0.05; done; echo "port $1 never opened" >&2; exit 1; }
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
TCK=$(getconf CLK_TCK)

EP=$(port); PP=$(port); BP=$(port)
etcd --name b --data-dir "$work/etcd" --logger zap --log-outputs "$work/etcd.log" \
  --listen-client-urls "http://127.0.0.1:$EP" --advertise-client-urls "http://127.0.0.1:$EP" \
  --listen-peer-urls "http://127.0.0.1:$PP" --initial-advertise-peer-urls "http://127.0.0.1:$PP" \
  --initial-cluster "b=http://127.0.0.1:$PP" &
pids+=($!)
build/bench_backend "$BP" > /dev/null &
pids+=($!)
backend=$!
wait_port "$EP"
wait_port "$BP"

# start_service NAME MGO_ADDRESS -> sets API_PORT and API_PID
start_service() {
  local name=$1 mongo=$2
  API_PORT=$(port)
  cat > "$work/$name.yaml" <<YAML
Name: bench
Host: 127.0.0.1
Port: $API_PORT
Mode: dev
Webrpcport: $(port)
Gateway: {ServerCode: bench-$name, Etcd: ["127.0.0.1:$EP"]}
TnBase: {Endpoints: ["127.0.0.1:$BP"]}
MgoLogsName: visit
MgoLogsCount: 100
YAML
  printf 'Mode: file\nPath: %s/logs-%s\nLevel: [error]\nKeepDays: 0\n' "$work" "$name" > "$work/$name-logs.yaml"
  if [ -n "$mongo" ]; then
    printf 'mongo:\n  mgoLog:\n    address: %s\n    size: 5\n    dbName: bench\n' "$mongo" > "$work/$name-db.yaml"
  else
    echo '{}' > "$work/$name-db.yaml"
  fi
  echo 'ExcludeRoute: []' > "$work/routes.yaml"
  build/tnbase-api -cf "$work/$name.yaml" -lf "$work/$name-logs.yaml" -df "$work/$name-db.yaml" \
    -rf "$work/routes.yaml" > "$work/$name.out" 2>&1 &
  API_PID=$!
  pids+=($API_PID)
  wait_port "$API_PORT"
}

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["userId"] = "5f8e9a1b2c3d4e5f60718293"
wrk.headers["appId"] = "10000"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["User-Agent"] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0 Safari/537.36"
wrk.body = '{"city":"深圳市","isSearch":1}'
LUA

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
    ratios+=("$(awk -v s="$served" -v c="$ceiling" -v a="$svc_cpu" -v b="$backend_cpu" -v r="$route" \
      'BEGIN {printf "%-9s service/ceiling %.2f, service cpu %.2fx the backend'"'"'s", r, s/c, a/b}')")
  done
done
echo "service peak RSS: $(awk '/VmHWM/ {print $2, $3}' "/proc/$plain_pid/status")"
printf '%s\n' "${ratios[@]}"
kill "$plain_pid"

node "$mongo_dir/congo-server.mjs" 0 > "$work/mongo.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q READY "$work/mongo.out" && break; sleep 0.1; done
mongo=$(sed -n 's/^READY \([0-9.:]*\).*/\1/p' "$work/mongo.out")
start_service logged "$mongo"
row "http getLabel, request log on" "http://127.0.0.1:$API_PORT/katn/base/getLabel" "$API_PID"
awk -v on="$RPS" -v off="$plain_getlabel" \
  'BEGIN {printf "throughput lost to the request log: %.1f%%\n", (off-on)/off*100}'
