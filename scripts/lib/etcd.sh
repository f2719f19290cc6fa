# A local etcd for the runs (scripts/run, scripts/cluster) and the benchmarks (bench/):
# sourced, it defines the functions below and nothing else. Every member listens on
# loopback; its data and log go where the caller says.
#
#   etcd_start NAME DIR CLIENT_PORT PEER_PORT LOG [CLUSTER [CLIENT_HOST]]
#       starts one member in the background, in a session of its own (a Ctrl-C at the
#       terminal reaches only the script, which stops it in order), its log and standard
#       error appended to LOG; ETCD_PID is its process id. CLUSTER is the initial cluster
#       ("NAME=http://127.0.0.1:PEER_PORT,..."), this member alone by default; CLIENT_HOST
#       the name it advertises to clients (127.0.0.1 by default).
#   etcd_ctl ENDPOINTS ARGS...
#       etcdctl (API v3) on ENDPOINTS, bounded: a 2 s dial, a 5 s command and 20 s in all
#       (ETCDCTL_TIMEOUT); later flags in ARGS override these.

etcd_start() {
  local name=$1 dir=$2 client=$3 peer=$4 log=$5
  local cluster=${6:-$1=http://127.0.0.1:$4} host=${7:-127.0.0.1}
  setsid etcd --name "$name" --data-dir "$dir" --logger zap --log-outputs "$log" \
    --listen-client-urls "http://127.0.0.1:$client" --advertise-client-urls "http://$host:$client" \
    --listen-peer-urls "http://127.0.0.1:$peer" --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
    --initial-cluster "$cluster" 2>> "$log" &
  ETCD_PID=$!
}

etcd_ctl() {
  local endpoints=$1
  shift
  timeout "${ETCDCTL_TIMEOUT:-20}" env ETCDCTL_API=3 etcdctl --endpoints="$endpoints" \
    --dial-timeout=2s --command-timeout=5s "$@"
}
