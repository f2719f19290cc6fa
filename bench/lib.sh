# Sourced by the benchmarks: a scratch folder and started processes cleaned up on exit,
# etcd with the prebuilt-reply backend, the service's files and the wrk script of a
# realistic request. etcd, free ports and the port waits come from scripts/lib/.
source scripts/lib/etcd.sh
source scripts/lib/ports.sh
work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Up to 30 s: a service under valgrind starts slowly.
wait_port() { port_wait "$1" 30 || { echo "port $1 never opened" >&2; exit 1; }; }
# ticks PID -> the CPU clock ticks (user and system) the process has used; TCK a second.
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
TCK=$(getconf CLK_TCK)
# median: the median of the numbers on standard input (blanks or lines between them)
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

# start_backends -> EP (etcd client port), BP (backend port), backend (its pid)
start_backends() {
  EP=$(port_free)
  BP=$(port_free)
  local pp
  pp=$(port_free)
  etcd_start b "$work/etcd" "$EP" "$pp" "$work/etcd.log"
  pids+=("$ETCD_PID")
  build/bench_backend "$BP" > /dev/null &
  backend=$!
  pids+=($backend)
  wait_port "$EP"
  wait_port "$BP"
}

# service_files NAME API_PORT MGO_ADDRESS -> $work/NAME.yaml, NAME-logs.yaml, NAME-db.yaml and
# routes.yaml for a service on API_PORT, logging errors only, with the request log on when
# MGO_ADDRESS is not empty.
service_files() {
  local name=$1 api_port=$2 mongo=$3
  cat > "$work/$name.yaml" <<YAML
Name: bench
Host: 127.0.0.1
Port: $api_port
Mode: dev
Webrpcport: $(port_free)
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
}

# start_mongo -> MONGO (host:port), mongo_pid: the MongoDB-protocol test server
start_mongo() {
  local dir
  dir=$(scripts/mongo-test-server)
  : > "$work/mongo.out"
  node "$dir/server.mjs" 0 > "$work/mongo.out" 2>/dev/null &
  mongo_pid=$!
  pids+=($mongo_pid)
  for _ in $(seq 100); do grep -q READY "$work/mongo.out" && break; sleep 0.1; done
  MONGO=$(sed -n 's/^READY \([0-9.:]*\).*/\1/p' "$work/mongo.out")
}

# start_sink -> SINK (port): bench/sink.mjs, a collector that answers every POST at once
start_sink() {
  : > "$work/sink.out"
  node bench/sink.mjs 0 > "$work/sink.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q READY "$work/sink.out" && break; sleep 0.1; done
  SINK=$(sed -n 's/^READY //p' "$work/sink.out")
}

# production_files NAME API_PORT -> the service as deployed: info-level access lines to the
# log files, the request log on (batches of 100 into $MONGO), statistics posted to $SINK
# once a minute. Needs start_mongo and start_sink first.
production_files() {
  service_files "$1" "$2" "$MONGO"
  sed -i "s/^Level: .*/Level: [info]/" "$work/$1-logs.yaml"
  echo "MetricsUrl: http://127.0.0.1:$SINK/stats" >> "$work/$1.yaml"
}

# service_args NAME -> the command-line flags for the files of service_files
service_args() {
  echo -cf "$work/$1.yaml" -lf "$work/$1-logs.yaml" -df "$work/$1-db.yaml" -rf "$work/routes.yaml"
}

# run_api NAME PORT [COMMAND...] -> API_PID: the service with the files written for NAME,
# run as COMMAND (a wrapper and a binary; build/tnbase-api by default) with its output in
# $work/NAME.out; returns once it listens on PORT.
run_api() {
  local name=$1 api_port=$2
  shift 2
  # shellcheck disable=SC2046
  "${@:-build/tnbase-api}" $(service_args "$name") > "$work/$name.out" 2>&1 &
  API_PID=$!
  pids+=($API_PID)
  wait_port "$api_port"
}

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["userId"] = "5f8e9a1b2c3d4e5f60718293"
wrk.headers["appId"] = "10000"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["User-Agent"] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0 Safari/537.36"
wrk.body = '{"city":"深圳市","isSearch":1}'
LUA
# The same request's body for h2load.
printf '{"city":"深圳市","isSearch":1}' > "$work/body.json"
