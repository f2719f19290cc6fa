#!/usr/bin/env bash
# Soak. Starts etcd, the MongoDB-protocol test server (behind a TCP proxy), the
# prebuilt-reply backend and the service (request log in batches of 100, metrics listener
# on, errors-only logging to files) on free loopback ports, and puts wrk on the twelve
# routes (2 threads, 32 connections; bench/soak.lua counts the replies by status and checks
# that every 200 body is an envelope), with a probe of one request every 0.1 s beside it.
# Then, in turn: the backend killed for 5 s; etcd killed for 10 s (the lease is 5 s) and
# the time until the gateway key is back; MongoDB away for 10 s; malformed requests to every
# listener, then slow-body, slow-header and idle clients for 25 s; the service's descriptor
# limit cut to what it holds while connections come in. The round repeats while a whole
# one still fits in DURATION (seconds of load, default 180). Ends with SIGTERM under load
# and with requests in flight, counts the request log's documents by source, and prints
# one table with a PASS or FAIL per check (bench/soak.py report); exits 1 when one failed.
#   DURATION=60 bench/soak.sh      a shorter soak (one round of faults in any case)
#   METRICS=0 bench/soak.sh        without the metrics listener
#   SOAK_KEEP=1 bench/soak.sh      keeps the scratch folder (logs, replies, events)
#
# MongoDB goes away by a proxy that closes its listener and cuts every connection, rather
# than by killing the test server: that server keeps its documents in memory only, and the
# final count must see every document stored before, during and after the outage.
# A service that dies is counted (with its signal and its last words on standard error)
# and started again at once by a supervisor, and the soak goes on. Every wait is bounded.
#
# Its parts: bench/soak/*.sh the helpers, the supervisor, the faults and the end;
# bench/soak.py (modules in bench/soak/*.py) the clients, the MongoDB proxy and the report;
# bench/soak.lua (with bench/soak/envelope.lua) wrk's script.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
scripts/setup || exit 1
scripts/build tnbase-api bench_backend || exit 1
mongo_dir=$(scripts/mongo-test-server) || exit 1
DURATION=${DURATION:-180}
METRICS=${METRICS:-1}
source bench/lib.sh
S=$work/soak
mkdir -p "$S"
ulimit -c 0  # a crashing service writes no core file here
source bench/soak/common.sh
source bench/soak/service.sh
source bench/soak/faults.sh
source bench/soak/end.sh
trap 'exit 130' INT TERM

EP=$(port_free) EPP=$(port_free) BP=$(port_free) MP=$(port_free) MPR=$(port_free) API_PORT=$(port_free) MTP=$(port_free)

say "starting etcd, MongoDB behind its proxy, the backend"
start_etcd || { echo "etcd did not start" >&2; exit 1; }
node "$mongo_dir/server.mjs" "$MPR" > "$S/mongo.out" 2>&1 &
pids+=("$!")
python3 bench/soak.py proxy "$MP" "$MPR" > "$S/proxy.out" 2>&1 &
PROXY=$!
pids+=("$PROXY")
start_backend || { echo "the backend did not start" >&2; exit 1; }
if ! port_wait "$MPR" 30 || ! port_wait "$MP" 30; then
  echo "MongoDB or its proxy did not start" >&2
  exit 1
fi

service_files soak "$API_PORT" "127.0.0.1:$MP"
# Started again after a crash whatever the backend's state, so it must not wait for it.
sed -i "s|^TnBase: .*|TnBase: {Endpoints: [\"127.0.0.1:$BP\"], NonBlock: true}|" "$work/soak.yaml"
if [ "$METRICS" = 1 ]; then
  echo "Prometheus: {Host: 127.0.0.1, Port: $MTP, Path: /metrics}" >> "$work/soak.yaml"
else
  MTP=-
fi
fact metrics "$METRICS"
SIDE_PORT=$(awk '/^Webrpcport:/ {print $2}' "$work/soak.yaml")

say "starting the service"
phase start
supervise 2> /dev/null &
pids+=("$!")
wait_api 60 || { echo "the service did not start: $(tail -5 "$S/api.err.$(api_inst)")" >&2; exit 1; }
PPROF=-
if ss -Hltnp 'sport = :6060' 2> /dev/null | grep -q "pid=$(api_pid),"; then PPROF=6060; fi
fact pprof "$([ "$PPROF" = - ] && echo no || echo yes)"

# Metrics: the last scrape of each instance of the service.
if [ "$METRICS" = 1 ]; then
  (
    while :; do
      i=$(api_inst)
      curl -s -m 3 "http://127.0.0.1:$MTP/metrics" > "$S/metrics.tmp" && mv "$S/metrics.tmp" "$S/metrics.$i"
      sleep 1
    done
  ) &
  pids+=("$!")
fi
python3 bench/soak.py probe "$S/probe" "$API_PORT" 2>> "$S/probe.err" &
PROBE=$!
pids+=("$PROBE")
phase load
wrk -t2 -c32 -d$((DURATION + 3600))s --timeout 30s -s bench/soak.lua \
  "http://127.0.0.1:$API_PORT" -- soak-load > "$S/wrk-load.out" 2>&1 &
WRK=$!
pids+=("$WRK")
t_start=$SECONDS
sleep 3
figures start

round=0
while :; do
  round=$((round + 1))
  r0=$SECONDS
  backend_outage
  etcd_outage
  mongo_outage
  wave
  fd_exhaustion
  took=$((SECONDS - r0))
  say "round $round took $took s"
  ((SECONDS - t_start + took <= DURATION)) || break
done
phase load
left=$((DURATION - (SECONDS - t_start)))
if ((left > 0)); then
  say "load alone for the remaining $left s"
  sleep "$left"
fi

# The end: figures under the same load, then SIGTERM with load and requests in flight.
end_with_sigterm
count_documents

echo
echo "Soak of $((SECONDS - t_start)) s, $round round(s) of faults; $(uptime | sed 's/.*load/load/')"
python3 bench/soak.py report "$S"
