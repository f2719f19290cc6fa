#!/usr/bin/env bash
# The gateway key through an etcd outage. Starts etcd and the service on free loopback
# ports, stops etcd for OUTAGE seconds (default 10; the lease is 5 s), starts it again on
# the same ports and data, and watches the key every 0.1 s. etcd restores the old lease
# for a while when it starts, so the key counts as back only once it is held by a new
# lease. Prints how long that took after etcd's port opened, and whether the key was
# still there two lease periods later.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build tnbase-api
OUTAGE=${OUTAGE:-10}
source bench/lib.sh
EP=$(port_free)
PP=$(port_free)
# Started again on the same ports and data after the outage.
start_etcd() {
  etcd_start g "$work/etcd" "$EP" "$PP" "$work/etcd.log"
  ETCD=$ETCD_PID
  pids+=("$ETCD")
  wait_port "$EP"
}
ctl() { etcd_ctl "127.0.0.1:$EP" "$@" 2>/dev/null; }
lease() { ctl get -w json --prefix "etcd:///com.gateway/bench@" | grep -o '"lease":[0-9]*' || true; }

start_etcd
API_PORT=$(port_free)
cat > "$work/main.yaml" <<YAML
Name: bench
Host: 127.0.0.1
Port: $API_PORT
Mode: dev
Webrpcport: $(port_free)
Gateway: {ServerCode: bench, Etcd: ["127.0.0.1:$EP"]}
TnBase: {Endpoints: ["127.0.0.1:1"], NonBlock: true}
MgoLogsName: visit
MgoLogsCount: 100
YAML
printf 'Mode: console\nPath: logs\nLevel: [error]\nKeepDays: 0\n' > "$work/logs.yaml"
echo '{}' > "$work/db.yaml"
echo 'ExcludeRoute: []' > "$work/routes.yaml"
build/tnbase-api -cf "$work/main.yaml" -lf "$work/logs.yaml" -df "$work/db.yaml" \
  -rf "$work/routes.yaml" > "$work/api.out" 2> "$work/api.err" &
pids+=($!)
wait_port "$API_PORT"
first=$(lease)

kill -TERM "$ETCD"
wait "$ETCD" || true
sleep "$OUTAGE"
start_etcd
t0=$(date +%s.%N)
back=""
for _ in $(seq 600); do
  l=$(lease)
  if [ -n "$l" ] && [ "$l" != "$first" ]; then back=$(date +%s.%N); break; fi
  sleep 0.1
done
sleep 10
after=$(lease)

echo "load:            $(uptime | sed 's/.*load/load/')"
echo "etcd away:       ${OUTAGE} s (lease 5 s)"
if [ -n "$back" ]; then
  echo "key back:        $(awk -v a="$t0" -v b="$back" 'BEGIN{printf "%.2f", b - a}') s after etcd's port opened, on a new lease"
else
  echo "key back:        not within 60 s"
fi
echo "10 s later:      $([ -n "$after" ] && [ "$after" != "$first" ] && echo present || echo MISSING)"
echo "KeepAlive lines: $(grep -c 'KeepAlive: ' "$work/api.err" || true)"
