#!/usr/bin/env bash
# Where the service's time goes. Starts etcd, the prebuilt-reply backend and the service
# (errors-only logs, request log off) on free loopback ports and, per route
# (getLabel, newest), under wrk (1 thread, 64 connections):
#  1. perf record (cpu-clock, the service's threads) for DURATION seconds (default 10): the
#     samples grouped by part (parser, fields, layers, binding, logic, backend client,
#     protobuf, rendering, allocator, kernel...) and the heaviest symbols;
#  2. the system calls per request, counted by strace over DURATION seconds;
#  3. with INSTRUCTIONS=1, the same grouping of the instructions callgrind counts per
#     request (steady from run to run; the service then runs under valgrind).
# ROUTES (default "getLabel newest") and API_BIN (default build/tnbase-api) choose;
# SUT_LOG=info writes the info-level access lines to the log files as deployed services do;
# PRODUCTION=1 runs the service as deployed (info access lines to files, the request log into
# the MongoDB-protocol test server, statistics to a collector: bench/lib.sh production_files).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
command -v perf > /dev/null || apt-get install -y --no-install-recommends linux-perf > /dev/null
command -v strace > /dev/null || apt-get install -y --no-install-recommends strace > /dev/null
[ -n "${API_BIN:-}" ] || scripts/build tnbase-api bench_backend
DURATION=${DURATION:-10}
ROUTES=${ROUTES:-getLabel newest}
api_bin=${API_BIN:-build/tnbase-api}
source bench/lib.sh

start_backends
# start_api [WRAPPER...] -> AP, api (pid)
if [ "${PRODUCTION:-0}" = 1 ]; then
  start_mongo
  start_sink
fi
start_api() {
  AP=$(port_free)
  if [ "${PRODUCTION:-0}" = 1 ]; then
    production_files profile "$AP"
  else
    service_files profile "$AP" ""
  fi
  [ -z "${SUT_LOG:-}" ] || sed -i "s/^Level: .*/Level: [$SUT_LOG]/" "$work/profile-logs.yaml"
  run_api profile "$AP" "$@" "$api_bin"
  api=$API_PID
}
load() {  # load URL SECONDS -> prints the request count
  wrk -t1 -c64 -d"$2s" -s "$work/post.lua" "$1" | awk '/requests in/ {print $1}'
}

echo "binary: $api_bin; load: $(uptime | sed 's/.*load average: //')"
start_api
for route in $ROUTES; do
  url="http://127.0.0.1:$AP/katn/base/$route"
  load "$url" 3 > /dev/null
  echo "== /katn/base/$route: CPU samples (perf, cpu-clock)"
  perf record -q -e cpu-clock -F 1999 -g -p "$api" -o "$work/perf.data" -- sleep "$DURATION" \
    > /dev/null 2>&1 &
  rec=$!
  reqs=$(load "$url" "$DURATION")
  wait $rec || true
  perf report -i "$work/perf.data" --stdio --no-children --sort dso,sym 2> /dev/null \
    > "$work/perf.txt"
  echo "  $reqs requests"
  python3 bench/profile_groups.py perf "$work/perf.txt" "$reqs"

  echo "== /katn/base/$route: system calls per request (strace -c)"
  strace -c -f -p "$api" -o "$work/strace.txt" > /dev/null 2>&1 &
  st=$!
  sleep 1
  reqs=$(load "$url" "$DURATION")
  kill -INT $st 2> /dev/null || true
  wait $st 2> /dev/null || true
  awk -v n="$reqs" 'NR > 2 && $1 !~ /^-/ && $NF != "total" {
      printf "  %-16s %8.3f\n", $NF, $4 / n }' "$work/strace.txt" | sort -k2 -rn | head -12
  echo "  ($reqs requests under strace)"
done

if [ "${INSTRUCTIONS:-0}" = 1 ]; then
  command -v valgrind > /dev/null || apt-get install -y --no-install-recommends valgrind > /dev/null
  kill "$api" 2> /dev/null || true
  wait "$api" 2> /dev/null || true
  start_api valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p"
  for route in $ROUTES; do
    url="http://127.0.0.1:$AP/katn/base/$route"
    wrk -t1 -c8 -d3s -s "$work/post.lua" "$url" > /dev/null
    callgrind_control -z "$api" > /dev/null 2>&1
    reqs=$(wrk -t1 -c8 -d"${DURATION}s" -s "$work/post.lua" "$url" | awk '/requests in/ {print $1}')
    callgrind_control -d "$api" > /dev/null 2>&1
    file=$(ls -t "$work"/cg.* | head -1)
    echo "== /katn/base/$route: instructions (callgrind), $reqs requests"
    python3 bench/profile_groups.py callgrind "$file" "$reqs"
    rm -f "$work"/cg.*.*
  done
fi
