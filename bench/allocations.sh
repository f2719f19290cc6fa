#!/usr/bin/env bash
# Heap allocations per request, counted by valgrind's DHAT, with the sites that make them.
# Per route the service runs twice under DHAT (etcd and the prebuilt-reply backend beside it,
# errors-only logs, or as deployed with PRODUCTION=1): after the same warm-up it serves N
# requests in one run and 3N in the other (h2load --h1, 8 connections; N=${N:-2000}). What
# start-up and warm-up allocate is the same in both, so the difference divided by 2N is what
# one request allocates. Prints blocks and bytes per request and the sites allocating at
# least 0.05 blocks a request, each named by the first two frames in our sources on its
# stack (Asio's coroutine frames, protobuf's and nghttp2's own allocations show under ours).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
command -v valgrind > /dev/null || apt-get install -y --no-install-recommends valgrind > /dev/null
scripts/build tnbase-api bench_backend > /dev/null
N=${N:-2000}
ROUTES=${ROUTES:-getLabel newest}
source bench/lib.sh
start_backends
if [ "${PRODUCTION:-0}" = 1 ]; then
  start_mongo
  start_sink
fi
h2() {  # h2 URL COUNT
  h2load --h1 -c8 -n "$2" -d "$work/body.json" -H 'userId: 5f8e9a1b2c3d4e5f60718293' \
    -H 'appId: 10000' -H 'content-type: application/json' "$1" | grep -q "$2 succeeded"
}
# served ROUTE COUNT -> $work/dhat.ROUTE.COUNT: DHAT's record of a service that served COUNT
served() {
  local route=$1 count=$2 ap api
  ap=$(port_free)
  if [ "${PRODUCTION:-0}" = 1 ]; then production_files dhat "$ap"; else service_files dhat "$ap" ""; fi
  # tcmalloc's malloc is replaced by DHAT's as glibc's would be.
  # shellcheck disable=SC2046
  valgrind --tool=dhat --soname-synonyms=somalloc='*tcmalloc*' --fullpath-after= \
    --dhat-out-file="$work/dhat.$route.$count" build/tnbase-api $(service_args dhat) \
    > "$work/dhat.out" 2>&1 &
  api=$!
  wait_port "$ap"
  h2 "http://127.0.0.1:$ap/katn/base/$route" 200 || { echo "warm-up failed" >&2; exit 1; }
  h2 "http://127.0.0.1:$ap/katn/base/$route" "$count" || { echo "load failed" >&2; exit 1; }
  kill -TERM "$api"
  for _ in $(seq 600); do kill -0 "$api" 2> /dev/null || break; sleep 0.1; done
  wait "$api" || true
}
for route in $ROUTES; do
  served "$route" "$N"
  served "$route" $((3 * N))
  echo "== /katn/base/$route${PRODUCTION:+ (as deployed)}"
  python3 - "$work/dhat.$route.$N" "$work/dhat.$route.$((3 * N))" $((2 * N)) <<'PY'
import collections, json, os, re, sys

root = os.getcwd() + "/"

def short_name(text):
    """The function's name without its arguments, template arguments or clone suffix."""
    text = text.replace("(anonymous namespace)::", "")
    out, depth = [], 0
    for c in text:
        if c == "<":
            depth += 1
            if depth == 1:
                out.append("<…>")
        elif c == ">":
            depth -= 1
        elif depth == 0:
            if c == "(":
                break
            out.append(c)
    return "".join(out).strip() or text

def sites(path):
    """Blocks and bytes per site; a site is named by the first two frames in our sources."""
    d = json.load(open(path))
    frames = d["ftbl"]
    blocks, size = collections.Counter(), collections.Counter()
    for pp in d["pps"]:
        names = []
        for f in pp["fs"]:
            m = re.match(r"0x[0-9A-Fa-f]+: (.*) \((/[^()]*):(\d+)\)$", frames[f])
            if not m or not os.path.normpath(m.group(2)).startswith(root):
                continue  # the allocator, the C++ library, Asio, protobuf, nghttp2...
            func = short_name(m.group(1))
            file = os.path.normpath(m.group(2))[len(root):]
            names.append(f"{func} ({file}:{m.group(3)})")
            if len(names) == 2:
                break
        key = " <- ".join(names) or "(no frame of ours)"
        blocks[key] += pp["tbk"]  # total blocks
        size[key] += pp["tb"]  # total bytes
    return blocks, size

few_blocks, few_bytes = sites(sys.argv[1])
many_blocks, many_bytes = sites(sys.argv[2])
n = int(sys.argv[3])
per = {k: (many_blocks[k] - few_blocks[k]) / n for k in many_blocks}
per_bytes = (sum(many_bytes.values()) - sum(few_bytes.values())) / n
print(f"  {sum(per.values()):.2f} blocks, {per_bytes:.0f} bytes per request")
for k, v in sorted(per.items(), key=lambda kv: -kv[1]):
    if v >= 0.05:
        print(f"  {v:6.2f}  {k}")
PY
done
