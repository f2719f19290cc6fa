#!/usr/bin/env bash
# The allocator measured: the service built with tcmalloc (its own), jemalloc, mimalloc and
# glibc's malloc (build-alloc-NAME/, -DTN_MALLOC=NAME), all four started at once against
# etcd, the prebuilt-reply backend and (for the production row) the MongoDB-protocol test
# server and a statistics collector. Per round each is loaded in turn with wrk (1 thread,
# 64 connections, DURATION seconds, default 10, after 2 s of warm-up) on getLabel and newest
# with errors-only logs, and on getLabel as deployed (info access lines, request log,
# statistics). Prints CPU seconds per 1000 requests and req/s per row, the medians over
# ROUNDS (default 3) and each allocator's RSS after its last load.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
missing=()
for p in libjemalloc-dev libmimalloc-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]} == 0)) || apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
allocators=(tcmalloc jemalloc mimalloc system)
for a in "${allocators[@]}"; do
  dir=build-alloc-$a
  [ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTN_MALLOC="$a" > /dev/null
  ninja -C "$dir" tnbase-api > /dev/null
done
scripts/build bench_backend > /dev/null
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
source bench/lib.sh

start_backends
start_mongo
start_sink
declare -A port pid
for a in "${allocators[@]}"; do
  for kind in plain prod; do
    p=$(port_free)
    if [ "$kind" = prod ]; then production_files "$a-$kind" "$p"; else service_files "$a-$kind" "$p" ""; fi
    # shellcheck disable=SC2046
    "build-alloc-$a/tnbase-api" $(service_args "$a-$kind") > "$work/$a-$kind.out" 2>&1 &
    pid[$a-$kind]=$!
    port[$a-$kind]=$p
    pids+=($!)
  done
done
for k in "${!port[@]}"; do wait_port "${port[$k]}"; done

declare -A cpu_runs rps_runs
# run NAME ROUTE -> one row
run() {
  local k=$1 route=$2 url="http://127.0.0.1:${port[$1]}/katn/base/$2" s0 s1 out n rps cpu
  wrk -t1 -c64 -d2s -s "$work/post.lua" "$url" > /dev/null
  s0=$(ticks "${pid[$k]}")
  out=$(wrk -t1 -c64 -d"${DURATION}s" -s "$work/post.lua" "$url")
  s1=$(ticks "${pid[$k]}")
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  cpu=$(awk -v d=$((s1 - s0)) -v n="$n" -v t="$TCK" 'BEGIN {printf "%.4f", d/t/n*1000}')
  printf '%-10s %-6s %-9s %10s %12s\n' "${k%-*}" "${k##*-}" "$route" "${rps%.*}" "$cpu"
  cpu_runs[$k.$route]+="$cpu " rps_runs[$k.$route]+="$rps "
}
echo "uptime: $(uptime)"
printf '%-10s %-6s %-9s %10s %12s\n' allocator logs route req/s cpu/1k
for round in $(seq "$ROUNDS"); do
  # Each round starts one allocator later, so that none always runs first.
  for i in "${!allocators[@]}"; do
    a=${allocators[$(((i + round - 1) % ${#allocators[@]}))]}
    run "$a-plain" getLabel
    run "$a-plain" newest
    run "$a-prod" getLabel
  done
done
echo
echo "medians over $ROUNDS rounds (CPU seconds per 1000 requests, req/s); RSS after the loads; uptime: $(uptime)"
printf '%-10s %18s %18s %18s %12s %12s\n' allocator "getLabel" "newest" "getLabel deployed" "RSS" "RSS deployed"
for a in "${allocators[@]}"; do
  printf '%-10s %9s %8.0f %9s %8.0f %9s %8.0f %12s %12s\n' "$a" \
    "$(median <<< "${cpu_runs[$a-plain.getLabel]}")" "$(median <<< "${rps_runs[$a-plain.getLabel]}")" \
    "$(median <<< "${cpu_runs[$a-plain.newest]}")" "$(median <<< "${rps_runs[$a-plain.newest]}")" \
    "$(median <<< "${cpu_runs[$a-prod.getLabel]}")" "$(median <<< "${rps_runs[$a-prod.getLabel]}")" \
    "$(awk '/VmRSS/ {print $2, $3}' "/proc/${pid[$a-plain]}/status")" \
    "$(awk '/VmRSS/ {print $2, $3}' "/proc/${pid[$a-prod]}/status")"
done
