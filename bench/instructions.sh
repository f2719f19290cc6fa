#!/usr/bin/env bash
# Instructions the service executes per request, counted by callgrind: steady figures for
# comparing code changes, where CPU time on this shared machine drifts between runs.
# Starts etcd, the prebuilt-reply backend and the service (under valgrind) on free loopback
# ports; after a warm-up, counts over DURATION seconds (default 10) of wrk with 8
# connections on /katn/base/getLabel and /katn/base/newest. User-space instructions of all
# the service's threads; system calls and waiting are not counted. API_BIN chooses the
# service binary (default build/tnbase-api), to compare two builds on the same backend.
# TELEMETRY=zipkin or TELEMETRY=jaeger exports every span to bench/sink.mjs (the exporter's
# thread counts too). SUT_LOG=info writes the info-level access lines to the log files (the
# log's writing thread counts too).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
command -v valgrind > /dev/null || apt-get install -y --no-install-recommends valgrind > /dev/null
scripts/build tnbase-api bench_backend
DURATION=${DURATION:-10}
source bench/lib.sh

start_backends
AP=$(port_free)
service_files instructions "$AP" ""
[ -z "${SUT_LOG:-}" ] || sed -i "s/^Level: .*/Level: [$SUT_LOG]/" "$work/instructions-logs.yaml"
if [ -n "${TELEMETRY:-}" ]; then
  node bench/sink.mjs 0 > "$work/sink.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q READY "$work/sink.out" && break; sleep 0.1; done
  sink_url="http://127.0.0.1:$(sed -n 's/^READY //p' "$work/sink.out")"
  [ "$TELEMETRY" = jaeger ] && sink_url+=/api/traces || sink_url+=/api/v2/spans
  printf 'Telemetry: {Endpoint: "%s", Batcher: %s, Sampler: 1}\n' "$sink_url" "$TELEMETRY" \
    >> "$work/instructions.yaml"
fi
# shellcheck disable=SC2046
echo "uptime: $(uptime)"
valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" "${API_BIN:-build/tnbase-api}" \
  $(service_args instructions) > "$work/api.out" 2>&1 &
api=$!
pids+=($api)
wait_port "$AP"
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
