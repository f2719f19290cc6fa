#!/usr/bin/env bash
# Instructions the service executes per request, counted by callgrind: steady figures for
# comparing code changes, where CPU time on this shared machine drifts between runs.
# Starts etcd, the prebuilt-reply backend and the service (under valgrind) on free loopback
# ports; after a warm-up, counts over DURATION seconds (default 10) of wrk with 8
# connections on /katn/base/getLabel and /katn/base/newest. User-space instructions of all
# the service's threads; system calls and waiting are not counted.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
command -v valgrind > /dev/null || apt-get install -y --no-install-recommends valgrind > /dev/null
scripts/build tnbase-api bench_backend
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
wait_port() { for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return; sleep 0.05; done; echo "port $1 never opened" >&2; exit 1; }

EP=$(port); PP=$(port); BP=$(port); AP=$(port)
etcd --name b --data-dir "$work/etcd" --logger zap --log-outputs "$work/etcd.log" \
  --listen-client-urls "http://127.0.0.1:$EP" --advertise-client-urls "http://127.0.0.1:$EP" \
  --listen-peer-urls "http://127.0.0.1:$PP" --initial-advertise-peer-urls "http://127.0.0.1:$PP" \
  --initial-cluster "b=http://127.0.0.1:$PP" &
pids+=($!)
build/bench_backend "$BP" > /dev/null &
pids+=($!)
wait_port "$EP"
wait_port "$BP"
cat > "$work/api.yaml" <<YAML
Name: bench
Host: 127.0.0.1
Port: $AP
Mode: dev
Webrpcport: $(port)
Gateway: {ServerCode: bench-instructions, Etcd: ["127.0.0.1:$EP"]}
TnBase: {Endpoints: ["127.0.0.1:$BP"]}
MgoLogsName: visit
MgoLogsCount: 100
YAML
printf 'Mode: file\nPath: %s/logs\nLevel: [error]\nKeepDays: 0\n' "$work" > "$work/logs.yaml"
echo '{}' > "$work/db.yaml"
echo 'ExcludeRoute: []' > "$work/routes.yaml"
valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" build/tnbase-api -cf "$work/api.yaml" \
  -lf "$work/logs.yaml" -df "$work/db.yaml" -rf "$work/routes.yaml" > "$work/api.out" 2>&1 &
api=$!
pids+=($api)
wait_port "$AP"
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["userId"] = "5f8e9a1b2c3d4e5f60718293"
wrk.headers["appId"] = "10000"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["User-Agent"] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0 Safari/537.36"
wrk.body = '{"city":"深圳市","isSearch":1}'
LUA
for route in getLabel newest; do
  url="http://127.0.0.1:$AP/katn/base/$route"
  wrk -t1 -c8 -d3s -s "$work/post.lua" "$url" > /dev/null
  callgrind_control -z "$api" > /dev/null 2>&1
  out=$(wrk -t1 -c8 -d"${DURATION}s" -s "$work/post.lua" "$url")
  callgrind_control -d "$api" > /dev/null 2>&1
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  file=$(ls -t "$work"/cg.* | head -1)
  total=$(callgrind_annotate "$file" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  rm -f "$work"/cg.*.*
  printf '%-24s %8s requests %10s instructions/request\n' "/katn/base/$route" "$reqs" \
    "$((total / reqs))"
done
