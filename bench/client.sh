#!/usr/bin/env bash
# Client benchmark: calls/s, p99 and client CPU per call at 64 calls in flight against the
# prebuilt-reply backend (its own process), three clients in turn on the same backend:
#   h2load  nghttp2's load generator, one thread, 2 connections x 32 streams, gRPC frames
#   client  the service's own client (breaker, balancer, metrics, call log, tracing) on
#           one io thread
#   bare    a bare gRPC C++ generated stub (callback API)
# Runs alternate to even out noise; the table gives the means and our CPU per call
# against h2load's. RUNS (default 3), SECONDS_PER_RUN (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build bench_backend grpc_load
source bench/lib.sh
port=$(port_free)
build/bench_backend "$port" > /dev/null &
pids+=($!)
wait_port "$port"
runs=${RUNS:-3}
secs=${SECONDS_PER_RUN:-5}
echo "uptime: $(uptime)" >&2

# h2load's figures in grpc_load's format: calls, rate, p50, p99 and CPU per call.
h2load_run() {
  local method=$1 frame="$work/$1.frame"
  [ -f "$frame" ] || build/grpc_load - frame "$method" > "$frame"
  python3 - "$method" "$secs" "$frame" "http://127.0.0.1:$port/tncol.tnbase/$method" <<'PY'
import re, resource, subprocess, sys
method, secs, frame, url = sys.argv[1:]
out = subprocess.run(
    ["h2load", "-t1", "-c2", "-m32", f"-D{secs}", "--warm-up-time=2", "-d", frame,
     "-H", "content-type: application/grpc", "-H", "te: trailers", url],
    capture_output=True, text=True).stdout
r = resource.getrusage(resource.RUSAGE_CHILDREN)
done = int(re.search(r"requests: \d+ total, \d+ started, (\d+) done", out).group(1))
rate = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
# h2load gives mean and sd of request times, not percentiles: mean + 2.33 sd as p99.
m = re.search(r"time for request:\s+([\d.]+)(\w+)\s+([\d.]+)(\w+)\s+([\d.]+)(\w+)\s+([\d.]+)(\w+)", out)
def ms(v, u): return float(v) * {"us": 0.001, "ms": 1, "s": 1000}[u]
mean, sd = ms(m.group(5), m.group(6)), ms(m.group(7), m.group(8))
cpu = (r.ru_utime + r.ru_stime) / (done + rate * 2) * 1e6  # warm-up calls included
print(f"h2load {method} calls={done} rate={rate:.0f} p50={mean:.2f}ms p99~{mean + 2.33 * sd:.2f}ms cpu_us={cpu:.2f}")
PY
}

for method in GetLabelAction NewestBidding; do
  for i in $(seq "$runs"); do
    h2load_run "$method"
    for mode in client bare; do
      build/grpc_load "127.0.0.1:$port" "$mode" "$method" 64 "$secs"
    done
  done
done | tee /dev/stderr | awk '
  { split($4, r, "="); split($7, c, "="); key = $2; rate[key, $1] += r[2]; cpu[key, $1] += c[2];
    n[key, $1]++; keys[key] = 1 }
  END {
    printf "\n%-16s %11s %11s %11s %9s %9s %9s %10s\n", "method", "h2load c/s", "ours c/s",
      "bare c/s", "h2load us", "ours us", "bare us", "ours/h2ld"
    for (k in keys) {
      h = cpu[k, "h2load"] / n[k, "h2load"]; o = cpu[k, "client"] / n[k, "client"]
      printf "%-16s %11.0f %11.0f %11.0f %9.2f %9.2f %9.2f %10.2f\n", k,
        rate[k, "h2load"] / n[k, "h2load"], rate[k, "client"] / n[k, "client"],
        rate[k, "bare"] / n[k, "bare"], h, o, cpu[k, "bare"] / n[k, "bare"], o / h
    }
  }'
