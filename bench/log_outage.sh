#!/usr/bin/env bash
# The request log while MongoDB is away. Starts etcd, the prebuilt-reply backend and the
# service (request log in batches of 100) with its database address on a port where no
# database listens yet; puts load on POST /katn/base/getLabel with wrk (1 thread, 64
# connections) for a 3 s warm-up and then OUTAGE seconds (default 10), all of it while
# the database is away; then starts the MongoDB-protocol test server on that port and
# waits until the documents stop coming in, then stops the service (which saves the last
# unfilled batch). Prints the request rate, the service's RSS
# growth per held document over the measured part, the documents sent, stored and
# dropped, and how long the buffer took to drain.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build tnbase-api bench_backend
mongo_dir=$(scripts/mongo-test-server)
OUTAGE=${OUTAGE:-10}
source bench/lib.sh
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }  # KiB
count() { BSON_DIR="$mongo_dir/node_modules/bson" node bench/mongo_count.mjs "127.0.0.1:$MP" bench visit; }

start_backends
MP=$(port_free)
API_PORT=$(port_free)
service_files log "$API_PORT" "127.0.0.1:$MP"
run_api log "$API_PORT"
API=$API_PID
url="http://127.0.0.1:$API_PORT/katn/base/getLabel"

warm=$(wrk -t1 -c64 -d3s -s "$work/post.lua" "$url")
r0=$(rss "$API")
out=$(wrk -t1 -c64 -d"${OUTAGE}s" -s "$work/post.lua" "$url")
r1=$(rss "$API")
n_warm=$(awk '/requests in/{print $1}' <<< "$warm")
n=$(awk '/requests in/{print $1}' <<< "$out")
rps=$(awk '/Requests\/sec/{print $2}' <<< "$out")
bad=$(awk '/Non-2xx/{s+=$NF} END{print s+0}' <<< "$warm$out")
sent=$((n_warm + n))

node "$mongo_dir/server.mjs" "$MP" > "$work/congo.out" 2>&1 &
pids+=($!)
wait_port "$MP"
t0=$(date +%s.%N)
last=-1
stable=0
while [ "$stable" -lt 20 ]; do  # 10 s without a new document
  sleep 0.5
  c=$(count)
  if [ "$c" = "$last" ]; then stable=$((stable + 1)); else stable=0; t1=$(date +%s.%N); fi
  last=$c
done
drained=$last
# The last, unfilled batch is saved at shutdown.
kill -TERM "$API"
wait "$API" || true
last=$(count)
dropped=$(grep -ho '([0-9]* in all' "$work"/logs-log/error*.log 2>/dev/null | tr -dc '0-9\n' | sort -n | tail -1 || true)

echo "load:              $(uptime | sed 's/.*load/load/')"
echo "outage:            $((OUTAGE + 3)) s (3 s warm-up + ${OUTAGE} s measured) at $rps requests/s"
echo "sent:              $sent requests ($bad not 2xx)"
echo "held, RSS growth:  $(( (r1 - r0) * 1024 / (n > 0 ? n : 1) )) bytes per document over the ${OUTAGE} s"
echo "stored:            $drained documents after the drain, $last after the service stopped"
echo "dropped (logged):  ${dropped:-0}"
echo "drain:             $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", b - a}') s from the database's start to the last document"
