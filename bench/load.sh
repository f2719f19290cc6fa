#!/usr/bin/env bash
# Load benchmark: wrk (1 thread, 64 connections, 10 s after a 3 s warm-up) against
# POST /katn/base/getLabel and /katn/base/newest, the backend in its own process.
# Prints requests/s, latency percentiles, the service's CPU seconds per 1000 requests
# and its peak RSS.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build tnbase-api bench_backend
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT
port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
EP=$(port); PP=$(port); BP=$(port); AP=$(port); SP=$(port)
etcd --name b --data-dir "$work/etcd" --logger zap --log-outputs "$work/etcd.log" \
  --listen-client-urls http://127.0.0.1:$EP --advertise-client-urls http://127.0.0.1:$EP \
  --listen-peer-urls http://127.0.0.1:$PP --initial-advertise-peer-urls http://127.0.0.1:$PP \
  --initial-cluster b=http://127.0.0.1:$PP & pids+=($!)
build/bench_backend "$BP" > "$work/backend.out" & pids+=($!)
cat > "$work/main.yaml" <<YAML
Name: bench
Host: 127.0.0.1
Port: $AP
Mode: dev
Log: {Mode: console}
Webrpcport: $SP
Gateway: {ServerCode: bench, Etcd: ["127.0.0.1:$EP"]}
TnBase: {Endpoints: ["127.0.0.1:$BP"]}
MgoLogsName: visit
MgoLogsCount: 100
YAML
printf 'Mode: file\nPath: %s/logs\nLevel: [error]\nKeepDays: 0\n' "$work" > "$work/logs.yaml"
echo '{}' > "$work/db.yaml"
echo 'ExcludeRoute: []' > "$work/routes.yaml"
sleep 2
build/tnbase-api -cf "$work/main.yaml" -lf "$work/logs.yaml" -df "$work/db.yaml" -rf "$work/routes.yaml" > "$work/api.out" 2>&1 & pids+=($!)
api=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$AP) 2>/dev/null && break; sleep 0.1; done
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["userId"] = "5f8e9a1b2c3d4e5f60718293"
wrk.headers["appId"] = "10000"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["User-Agent"] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0"
wrk.body = '{"city":"深圳市","isSearch":1}'
LUA
cpu() { awk '{print $14+$15}' /proc/$api/stat; }
printf '%-22s %10s %8s %8s %8s %12s\n' route req/s p50 p99 max cpu_s/1k
for route in getLabel newest; do
  wrk -t1 -c64 -d3s -s "$work/post.lua" "http://127.0.0.1:$AP/katn/base/$route" > /dev/null
  before=$(cpu)
  out=$(wrk -t1 -c64 -d10s --latency -s "$work/post.lua" "http://127.0.0.1:$AP/katn/base/$route")
  after=$(cpu)
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1=="50%" {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  max=$(echo "$out" | awk '/Latency/ {print $4; exit}')
  tck=$(getconf CLK_TCK)
  cpu1k=$(awk -v a="$after" -v b="$before" -v n="$reqs" -v t="$tck" 'BEGIN {printf "%.3f", (a-b)/t/n*1000}')
  printf '%-22s %10s %8s %8s %8s %12s\n' "/katn/base/$route" "$rps" "$p50" "$p99" "$max" "$cpu1k"
done
echo "service peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$api/status)"
