# The soak's shared helpers (sourced by bench/soak.sh): events and facts for the report,
# bounded waits and stops, the scratch folder's cleanup, and the parts it starts again.
# They read the ports and folders bench/soak.sh sets.

now() { date +%s.%N; }
event() { echo "$(now) $*" >> "$S/events"; }
fact() { echo "$1=$2" >> "$S/facts"; }
say() { echo "soak $(date +%T): $*" >&2; }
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
start_etcd() {
  etcd_start s "$work/etcd" "$EP" "$EPP" "$S/etcd.log"
  ETCD=$ETCD_PID
  pids+=("$ETCD")
  port_wait "$EP" 30
}
start_backend() {
  build/bench_backend "$BP" > /dev/null 2>> "$S/backend.err" &
  BACKEND=$!
  pids+=("$BACKEND")
  port_wait "$BP" 30
}
ctl() { ETCDCTL_TIMEOUT=5 etcd_ctl "127.0.0.1:$EP" --command-timeout=2s "$@" 2> /dev/null; }
lease() { ctl get -w json --prefix "etcd:///com.gateway/bench-soak@" | grep -o '"lease":[0-9]*' | head -1; }
docs() { BSON_DIR="$mongo_dir/node_modules/bson" timeout 15 node bench/mongo_count.mjs "127.0.0.1:$MPR" bench visit userid; }
total_docs() { docs | awk '$1 == "total" {print $2}'; }
