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

now() { date +%s.%N; }
event() { echo "$(now) $*" >> "$S/events"; }
fact() { echo "$1=$2" >> "$S/facts"; }
say() { echo "soak $(date +%T): $*" >&2; }
# wait_open PORT SECONDS
wait_open() {
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    sleep 0.05
  done
  return 1
}
# stop PID [SECONDS]: SIGTERM, then SIGKILL when it is still there after SECONDS (5).
stop() {
  local pid=$1 end=$((SECONDS + ${2:-5}))
  kill -CONT "$pid" 2> /dev/null
  kill -TERM "$pid" 2> /dev/null || return 0
  while kill -0 "$pid" 2> /dev/null && ((SECONDS < end)); do sleep 0.1; done
  kill -KILL "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  return 0
}
api_inst() { cat "$S/instance" 2> /dev/null; }
api_pid() { cat "$S/api.pid.$(api_inst)" 2> /dev/null; }
# Replaces lib.sh's cleanup: nothing started here may outlive the script, whatever it does.
cleanup() {
  touch "$S/stop"
  local pid
  pid=$(api_pid)
  [ -n "$pid" ] && stop "$pid" 10
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}" 3; done
  if [ -n "${SOAK_KEEP:-}" ]; then echo "soak: files kept in $work" >&2; else rm -rf "$work"; fi
}
trap 'exit 130' INT TERM

EP=$(port) EPP=$(port) BP=$(port) MP=$(port) MPR=$(port) API_PORT=$(port) MTP=$(port)
start_etcd() {
  etcd --name s --data-dir "$work/etcd" --logger zap --log-outputs "$S/etcd.log" \
    --listen-client-urls "http://127.0.0.1:$EP" --advertise-client-urls "http://127.0.0.1:$EP" \
    --listen-peer-urls "http://127.0.0.1:$EPP" --initial-advertise-peer-urls "http://127.0.0.1:$EPP" \
    --initial-cluster "s=http://127.0.0.1:$EPP" 2>> "$S/etcd.err" &
  ETCD=$!
  pids+=("$ETCD")
  wait_open "$EP" 30
}
start_backend() {
  build/bench_backend "$BP" > /dev/null 2>> "$S/backend.err" &
  BACKEND=$!
  pids+=("$BACKEND")
  wait_open "$BP" 30
}
ctl() { timeout 5 env ETCDCTL_API=3 etcdctl --endpoints="127.0.0.1:$EP" --command-timeout=2s "$@" 2> /dev/null; }
lease() { ctl get -w json --prefix "etcd:///com.gateway/bench-soak@" | grep -o '"lease":[0-9]*' | head -1; }
docs() { BSON_DIR="$mongo_dir/node_modules/bson" timeout 15 node bench/mongo_count.mjs "127.0.0.1:$MPR" bench visit userid; }
total_docs() { docs | awk '$1 == "total" {print $2}'; }

say "starting etcd, MongoDB behind its proxy, the backend"
start_etcd || { echo "etcd did not start" >&2; exit 1; }
node "$mongo_dir/server.mjs" "$MPR" > "$S/mongo.out" 2>&1 &
pids+=("$!")
python3 bench/soak.py proxy "$MP" "$MPR" > "$S/proxy.out" 2>&1 &
PROXY=$!
pids+=("$PROXY")
start_backend || { echo "the backend did not start" >&2; exit 1; }
if ! wait_open "$MPR" 30 || ! wait_open "$MP" 30; then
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

# The service runs under a supervisor that starts it again at once when it dies, so that a
# crash costs the soak a second or two instead of the rest of a phase. Per instance N:
# api.pid.N, api.ready.N once its port is open, api.exit.N ("STATUS TIME") once it ended;
# "instance" names the current one; a death after the port opened is a crash, recorded in
# "crashes" with the phase the script was in ("phase") and its last lines of standard error.
phase() { echo "$*" > "$S/phase.tmp" && mv "$S/phase.tmp" "$S/phase"; }
supervise() {
  local n=0 pid st watcher sig tail
  while [ ! -e "$S/stop" ]; do
    n=$((n + 1))
    # shellcheck disable=SC2046
    build/tnbase-api $(service_args soak) > "$S/api.out.$n" 2> "$S/api.err.$n" &
    pid=$!
    echo "$pid" > "$S/api.pid.$n"
    echo "$n" > "$S/instance"
    (wait_open "$API_PORT" 60 && touch "$S/api.ready.$n") &
    watcher=$!
    wait "$pid"
    st=$?
    kill "$watcher" 2> /dev/null
    wait "$watcher" 2> /dev/null
    echo "$st $(now)" > "$S/api.exit.$n"
    [ -e "$S/stop" ] && break
    if [ -e "$S/api.ready.$n" ] || ((st > 128)); then
      sig=""
      ((st > 128)) && sig="SIG$(kill -l $((st - 128)))"
      tail=$(grep -v -e '^20[0-9][0-9]/' -e '^\[libprotobuf' "$S/api.err.$n" | tail -2 |
        tr '\n\t' '  ' | cut -c1-200)
      printf '%s\t%s\t%s\t%s\t%s\n' "$(now)" "$(cat "$S/phase")" "$st" "${sig:--}" "${tail:--}" >> "$S/crashes"
      sleep 0.2
    else
      # Ended before listening (etcd away, for one), not by a signal: not a crash.
      printf '%s\t%s\t%s\n' "$(now)" "$(cat "$S/phase")" "$st" >> "$S/startfails"
      sleep 1
    fi
  done
}
api_up() { local i; i=$(api_inst); [ -e "$S/api.ready.$i" ] && [ ! -e "$S/api.exit.$i" ]; }
# wait_api SECONDS: until the current instance listens.
wait_api() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do api_up && return 0; sleep 0.1; done
  return 1
}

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
# figures INSTANCE WHEN: RSS and open descriptors of the service now.
figures() {
  local pid rss fd
  for _ in 1 2 3 4 5; do
    wait_api 30
    pid=$(api_pid)
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2> /dev/null)
    fd=$(ls "/proc/$pid/fd" 2> /dev/null | wc -l)
    [ -n "$rss" ] && api_up && break
  done
  fact "instance_$1" "$(api_inst)"
  fact "rss_$1" "$rss"
  fact "fd_$1" "$fd"
}
figures start

backend_outage() {
  phase "backend outage"
  say "backend: killed for 5 s"
  kill -KILL "$BACKEND"
  wait "$BACKEND" 2> /dev/null
  event backend_down
  sleep 5
  start_backend || say "the backend did not start again"
  event backend_up down=5
  sleep 10
}

etcd_outage() {
  local first l t0 back="" how="" stays seen_old="" end
  phase "etcd outage"
  first=$(lease)
  say "etcd: killed for 10 s"
  kill -KILL "$ETCD"
  wait "$ETCD" 2> /dev/null
  event etcd_down
  sleep 10
  start_etcd || say "etcd did not start again"
  t0=$(now)
  event etcd_up
  # etcd brings the old lease back for a while when it starts: the key counts as back once
  # a new lease holds it, or once the old one is still held 12 s later (kept alive).
  end=$((SECONDS + 30))
  while ((SECONDS < end)); do
    l=$(lease)
    if [ -n "$l" ] && [ "$l" != "$first" ]; then back=$(now) how="on a new lease"; break; fi
    if [ -n "$l" ] && [ -z "$seen_old" ]; then seen_old=$(now); fi
    [ -z "$l" ] && seen_old=""
    if [ -n "$seen_old" ] && awk -v a="$t0" -v b="$(now)" 'BEGIN {exit !(b - a > 12)}'; then
      back=$seen_old how="kept on the old lease"
      break
    fi
    sleep 0.2
  done
  if [ -n "$back" ]; then
    event key_back down=10 secs="$(awk -v a="$t0" -v b="$back" 'BEGIN {printf "%.1f", b - a}')" how="${how// /_}"
    sleep 10
    stays=$([ -n "$(lease)" ] && echo yes || echo no)
    event key_stays present="$stays"
  else
    event key_back down=10 secs=never
  fi
}

mongo_outage() {
  local before c t0 saved=never end
  phase "MongoDB outage"
  before=$(total_docs)
  say "MongoDB: away for 10 s ($before documents stored)"
  kill -USR1 "$PROXY"
  event mongo_down
  sleep 10
  kill -USR2 "$PROXY"
  t0=$(now)
  event mongo_up
  end=$((SECONDS + 30))
  while ((SECONDS < end)); do
    c=$(total_docs)
    if [ -n "$c" ] && [ "$c" -gt "${before:-0}" ]; then
      saved=$(awk -v a="$t0" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}')
      break
    fi
    sleep 0.5
  done
  event mongo_saved down=10 secs="$saved"
  sleep 5
}

wave() {
  local slow end
  phase "malformed wave"
  say "malformed requests to every listener"
  event wave_start
  timeout 900 python3 bench/soak.py wave "$S/wave" "$S" "$API_PORT" "$SIDE_PORT" "$MTP" "$PPROF" \
    "$WRK,$PROBE" 2>> "$S/wave.err"
  kill -CONT "$WRK" "$PROBE" 2> /dev/null
  # After the malformed requests, so that a crash they cause does not end these too.
  phase "slow clients"
  say "slow-body, slow-header and idle clients for 25 s"
  wait_api 30
  event slow_start
  python3 bench/soak.py slow 25 "$S/slow" "$API_PORT" "$SIDE_PORT" "$MTP" "$PPROF" 2>> "$S/slow.err" &
  slow=$!
  pids+=("$slow")
  end=$((SECONDS + 60))
  while kill -0 "$slow" 2> /dev/null && ((SECONDS < end)); do sleep 0.5; done
  stop "$slow" 1
  event wave_end
  phase "after the slow clients"
  sleep 8
}

fd_exhaustion() {
  local pid soft hard n base during hold
  phase "descriptor exhaustion"
  wait_api 30 || return
  pid=$(api_pid)
  read -r soft hard < <(prlimit --pid "$pid" --nofile --noheadings --raw -o SOFT,HARD)
  [ -n "$hard" ] || return
  say "descriptors: limit cut to what the service holds while connections come in"
  kill -STOP "$WRK"
  sleep 1
  base=$(python3 bench/soak.py runnable "$pid" 3)
  n=$(ls "/proc/$pid/fd" | wc -l)
  prlimit --pid "$pid" --nofile=$((n + 8)):"$hard"
  python3 bench/soak.py hold 64 6 "$API_PORT" &
  hold=$!
  pids+=("$hold")
  sleep 1
  during=$(python3 bench/soak.py runnable "$pid" 3)
  event emfile base="${base%% *}" during="${during%% *}" cpu_base="${base##* }" cpu="${during##* }" \
    limit=$((n + 8)) same_instance="$([ "$pid" = "$(api_pid)" ] && echo yes || echo no)"
  wait "$hold" 2> /dev/null
  prlimit --pid "$pid" --nofile="$soft":"$hard" 2> /dev/null
  kill -CONT "$WRK"
  event emfile_end
  phase "after the descriptor exhaustion"
  sleep 8
}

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
wait_api 30
figures end
event key_end present="$([ -n "$(lease)" ] && echo yes || echo no)"
sleep 1.5 # one more scrape of the metrics
kill -INT "$WRK"
for _ in $(seq 150); do kill -0 "$WRK" 2> /dev/null || break; sleep 0.1; done
stop "$WRK" 1
say "SIGTERM under load with 16 requests in flight"
phase drain
wrk -t1 -c16 -d20s --timeout 10s -s bench/soak.lua "http://127.0.0.1:$API_PORT" -- soak-drain-load \
  > "$S/wrk-drain.out" 2>&1 &
DWRK=$!
pids+=("$DWRK")
sleep 2
wait_api 30
# The requests in flight must be in the instance that gets SIGTERM: when a crash takes them
# first, they are sent again (up to three times).
for _ in 1 2 3; do
  wait_api 30
  last=$(api_inst)
  rm -f "$S/drain.ready" "$S/drain"
  python3 bench/soak.py drain 16 "$S/drain" "$S/drain.ready" "$S/drain.go" "$API_PORT" 2>> "$S/drain.err" &
  DRAIN=$!
  pids+=("$DRAIN")
  for _ in $(seq 200); do [ -e "$S/drain.ready" ] && break; sleep 0.05; done
  sleep 0.3
  [ "$(api_inst)" = "$last" ] && api_up && break
  say "the service died with the requests in flight before SIGTERM; again"
  touch "$S/drain.go"
  stop "$DRAIN" 20
  rm -f "$S/drain.go"
done
stop "$PROBE" 3 # its figures end here: what SIGTERM does is measured by the drain clients
touch "$S/stop" # the supervisor starts no other instance
t0=$(now)
event sigterm instance="$last"
kill -TERM "$(api_pid)"
sleep 0.5
touch "$S/drain.go"
exit_secs=never
end=$((SECONDS + 30))
while ((SECONDS < end)); do
  if [ -e "$S/api.exit.$last" ]; then
    exit_secs=$(awk -v a="$t0" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}')
    break
  fi
  sleep 0.1
done
if [ -e "$S/api.exit.$last" ]; then
  st=$(cut -d' ' -f1 "$S/api.exit.$last")
  ((st > 128)) && st="$st (SIG$(kill -l $((st - 128))))"
  fact exit_status "$st"
else
  kill -KILL "$(api_pid)"
  fact exit_status "did not exit in 30 s (killed)"
fi
fact exit_secs "$exit_secs"
kill -INT "$DWRK" 2> /dev/null
for _ in $(seq 100); do kill -0 "$DWRK" 2> /dev/null || break; sleep 0.1; done
stop "$DWRK" 1
for _ in $(seq 200); do kill -0 "$DRAIN" 2> /dev/null || break; sleep 0.1; done
stop "$DRAIN" 1
how=withdrawn
if [ -n "$(lease)" ]; then
  how="left_to_the_lease"
  sleep 6
  [ -n "$(lease)" ] && how="still_there_6_s_later"
fi
event key_withdrawn how="$how"

# The service's own counts of lost documents, summed over its instances.
if [ "$METRICS" = 1 ]; then
  dropped=0 refused=0
  for m in "$S"/metrics.*; do
    [ -e "$m" ] || continue
    dropped=$((dropped + $(awk '/^request_log_dropped_docs_total/ {s += $NF} END {printf "%d", s}' "$m")))
    refused=$((refused + $(awk '/^request_log_refused_docs_total/ {s += $NF} END {printf "%d", s}' "$m")))
  done
  fact dropped "$dropped"
  fact refused "$refused"
fi
docs > "$S/docs"

echo
echo "Soak of $((SECONDS - t_start)) s, $round round(s) of faults; $(uptime | sed 's/.*load/load/')"
python3 bench/soak.py report "$S"
