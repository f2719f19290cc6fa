#!/usr/bin/env bash
# Failover under light steady load. Brings up the cluster run of scripts/cluster with
# etcd authentication on (3 etcd members by host name, 3 demo backends, 2 instances, the
# MongoDB test server) and puts light load through both instances (bench/failover.py: 4
# clients, one request every 20 ms each, routed by the gateway keys in etcd as the
# gateway routes). Then injects, in turn: each etcd member killed and restarted 3 s later
# (the leader and the members the instances use among them), a backend killed, a backend
# hung (SIGSTOP for 10 s), an instance killed (SIGKILL), an instance stopped (SIGTERM),
# and the whole authenticated etcd cluster restarted (every login forgotten). Prints one
# row per fault: requests, failed requests, the slowest reply, the seconds until every
# request succeeds again, and the gateway keys; exits 1 when a row breaks its limits.
#   ETCD_AUTH=0 bench/failover.sh    the same without etcd authentication
#   CLUSTER_KEEP=1 bench/failover.sh keeps the scratch folder (logs of every process)
set -euo pipefail
cd "$(dirname "$0")/.."
export ETCD_AUTH=${ETCD_AUTH:-1}
THREADS=4
INTERVAL_MS=20
# shellcheck source=../scripts/cluster
source scripts/cluster
cluster_up
cluster_print
F=$work/failover
mkdir -p "$F"

now() { echo "$EPOCHREALTIME"; }
ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
say() { echo "failover $(date +%T): $*" >&2; }
# fault NAME MAX_FAILED MAX_RECOVER_S: a row starts.
fault() {
  say "$1"
  echo "$(now) fault $1|$2|$3" >> "$F/events"
}
check_failed() { echo "$(now) check $*" >> "$F/events"; }

# The key of instance I (its address is the machine's internal one, its port its own).
key_of() { gateway_keys | sed 's/ = .*//' | grep ":${API_PORT[$1]}\$" || true; }
lease_of() {
  [ -n "$1" ] || return 0
  ctl get -w json -- "$1" 2> /dev/null | grep -o '"lease":[0-9]*' | cut -d: -f2 || true
}
leases() {
  local i
  for ((i = 0; i < INSTANCES; i++)); do echo -n "$(lease_of "$(key_of "$i")") "; done
}
# keys_row LEASES [I TEXT]: ends a row with the keys now against the leases at its
# start ("kept": the same lease, "new lease": registered again, "missing"); TEXT tells
# instance I's instead. Every key must be there.
keys_row() {
  local before=($1) i lease text="" missing=0
  for ((i = 0; i < INSTANCES; i++)); do
    lease=$(lease_of "$(key_of "$i")")
    text+="${text:+, }i$i "
    if [ -z "$lease" ]; then
      text+="missing"
      missing=1
    elif [ "$i" = "${2:-}" ]; then
      text+=$3
    elif [ "$lease" = "${before[i]:-}" ]; then
      text+="kept"
    else
      text+="new lease"
    fi
  done
  echo "$(now) keys $text" >> "$F/events"
  ((missing == 0)) || check_failed "a gateway key is missing"
}
# wait_key I present|gone SECONDS: polls until the key is there or gone (up to SECONDS).
wait_key() {
  local end=$(($(ms) + $3 * 1000))
  while (($(ms) < end)); do
    if { [ "$2" = present ] && [ -n "$(key_of "$1")" ]; } ||
      { [ "$2" = gone ] && [ -z "$(key_of "$1")" ]; }; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}
# Every change of a gateway key with its time, as a watch sees it: "MS PUT|DELETE KEY".
watch_keys() {
  local account=()
  [ -z "$ETCD_PASSWORD" ] || account=("ETCDCTL_USER=root:$ETCD_PASSWORD")
  detach "$F/watch.pid" env ETCDCTL_API=3 "ETCDCTL_ENDPOINTS=$ETCD_LIST" "${account[@]}" bash -c '
      etcdctl watch --prefix "etcd:///com.gateway/" 2> /dev/null | while read -r line; do
        case $line in
          PUT | DELETE) op=$line ;;
          etcd:*) t=${EPOCHREALTIME/./}; echo "$((t / 1000)) $op $line" ;;
        esac
      done' >> "$F/watch"
}
stop_watch() { kill -- -"$(cat "$F/watch.pid" 2> /dev/null)" 2> /dev/null || true; }
# deleted_after I SINCE_MS: milliseconds from SINCE_MS until the watch saw I's key deleted.
deleted_after() {
  local t
  t=$(awk -v p=":${API_PORT[$1]}" -v s="$2" '$2 == "DELETE" && $1 >= s && substr($3, length($3) - length(p) + 1) == p { print $1; exit }' "$F/watch")
  [ -n "$t" ] && echo $((t - $2))
}
seconds() { [ -n "$1" ] && printf '%d.%02d s' $(($1 / 1000)) $(($1 % 1000 / 10)) || echo "never"; }
# Which role member I plays: the leader, and the instances holding a connection to it.
member_role() {
  local i=$1 role="" users="" leader j pid
  leader=$(ctl endpoint status -w json 2> /dev/null | python3 -c '
import json, sys
for e in json.load(sys.stdin):
    if e["Status"]["header"]["member_id"] == e["Status"]["leader"]:
        print(e["Endpoint"])')
  [ "$leader" = "$ETCD_HOST:${ETCD_PORT[i]}" ] && role="leader"
  for ((j = 0; j < INSTANCES; j++)); do
    pid=$(cat "$work/api$j.pid")
    if ss -Htnp state established "( dport = :${ETCD_PORT[i]} )" 2> /dev/null | grep -q "pid=$pid,"; then
      users+="${users:+, }i$j"
    fi
  done
  [ -n "$users" ] && role+="${role:+, }used by $users"
  echo "${role:-follower}"
}

python3 bench/failover.py "$F/events" "$F/stop" "$ETCD_LIST" "$ETCD_PASSWORD" \
  "$THREADS" "$INTERVAL_MS" > "$F/report" &
load=$!
trap 'touch "$F/stop"; kill $load 2> /dev/null || true; stop_watch; cluster_down' EXIT
sleep 2

before=$(leases)
fault "steady, no fault" 0 0
sleep 5
keys_row "$before"

for ((i = 0; i < ETCD_MEMBERS; i++)); do
  before=$(leases)
  fault "etcd m$i killed, back 3 s later ($(member_role "$i"))" 0 0
  kill -KILL "$(cat "$work/etcd$i.pid")"
  sleep 3
  start_etcd "$i"
  healthy
  sleep 6 # longer than the lease: a lost one shows
  keys_row "$before"
done

before=$(leases)
fault "backend 0 killed, back 5 s later" $THREADS 3
kill -KILL "$(cat "$work/backend0.pid")"
sleep 5
start_backend 0
sleep 5
keys_row "$before"

before=$(leases)
# Each io thread of each instance balances on its own: each may send one call to the hung
# backend before it learns, and those calls wait out their deadline (2 s).
fault "backend 1 hung (SIGSTOP 10 s)" $((4 * THREADS)) 6
kill -STOP "$(cat "$work/backend1.pid")"
sleep 10
kill -CONT "$(cat "$work/backend1.pid")"
sleep 5
keys_row "$before"

before=$(leases)
watch_keys
sleep 1
fault "instance 0 killed (SIGKILL)" $THREADS 3
since=$(ms)
kill -KILL "$(cat "$work/api0.pid")"
wait_key 0 gone 10 || true
took=$(deleted_after 0 "$since")
# The lease runs out at most 5 s after the last renewal; etcd looks for expired leases
# every 0.5 s.
[ -n "$took" ] && ((took <= 6000)) || check_failed "key of i0 not gone within the lease"
start_instance 0
wait_key 0 present 10 || true
sleep 3
keys_row "$before" 0 "gone after $(seconds "$took"), back"

before=$(leases)
fault "instance 1 stopped (SIGTERM)" 0 0
since=$(ms)
kill -TERM "$(cat "$work/api1.pid")"
wait_key 1 gone 10 || true
took=$(deleted_after 1 "$since")
[ -n "$took" ] && ((took <= 1000)) || check_failed "key of i1 not gone at once"
for _ in $(seq 100); do kill -0 "$(cat "$work/api1.pid")" 2> /dev/null || break; sleep 0.1; done
start_instance 1
wait_key 1 present 10 || true
sleep 3
keys_row "$before" 1 "gone after $(seconds "$took"), back"
stop_watch

before=$(leases)
# A login of our own, to see that the restart forgets it; then a write: etcd replays at
# start what it applied after its last write (logins among it), so with one the restart
# surely forgets every login.
token=""
[ "$ETCD_AUTH" = 1 ] && token=$(curl -s -X POST "http://${ETCD_LIST%%,*}/v3/auth/authenticate" \
  -d "{\"name\":\"root\",\"password\":\"$ETCD_PASSWORD\"}" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
ctl put failover/mark "$(now)" > /dev/null
sleep 1
fault "whole etcd cluster restarted$([ "$ETCD_AUTH" = 1 ] && echo ", logins forgotten")" 0 0
for ((i = 0; i < ETCD_MEMBERS; i++)); do stop_pid "$work/etcd$i.pid"; done
for ((i = 0; i < ETCD_MEMBERS; i++)); do start_etcd "$i"; done
healthy
if [ -n "$token" ] && ! curl -s -X POST "http://${ETCD_LIST%%,*}/v3/kv/range" -H "Authorization: $token" \
  -d '{"key":"eA=="}' | grep -q "invalid auth token"; then
  check_failed "etcd kept the logins across the restart"
fi
sleep 8
keys_row "$before"

echo "$(now) end" >> "$F/events"
touch "$F/stop"
status=0
wait "$load" || status=1
echo
echo "Faults under load ($THREADS clients x one request per ${INTERVAL_MS} ms, $INSTANCES instances," \
  "$BACKENDS backends, $ETCD_MEMBERS etcd members by host name, etcd auth $([ "$ETCD_AUTH" = 1 ] && echo on || echo off)):"
cat "$F/report"
echo
errors=$(cat "$work"/logs*/error.log 2> /dev/null | grep -c . || true)
echo "instances' error log: $errors lines (etcd failovers, logins, discovery)"
[ $status = 0 ] && echo "failover: PASS" || echo "failover: FAIL"
exit $status
