#!/usr/bin/env bash
# Abusive-client benchmark. Starts etcd, the prebuilt-reply backend and the service
# (default settings: Timeout 3000 ms, MaxBytes 1 MiB) on free loopback ports, then:
#  1. Slow bodies: 64 clients announce a 1000-byte JSON body on POST /katn/base/newest
#     and send one byte of it every 200 ms, so the time limit answers each 503; they
#     reconnect and start again for SLOW_SECONDS (default 20). A normal client sends
#     one complete request every 50 ms throughout and after. Prints the normal client's
#     share of 200s while the slow clients run, and how long after they stop the route
#     took to answer the normal client 200 every time (the last non-200, watched for up
#     to 150 s, stopping once 15 s passed without one).
#  2. Chunked bodies: 16 clients at once send a 30 MiB chunked body each, to a service
#     whose time limit is 60 s (so that a loaded machine does not make this a time-limit
#     run). Prints their answers, the service's RSS before, at its peak during, and 5 s
#     after.
#  3. Large uploads without a limit: 16 clients at once send a 40 MiB body with its length
#     declared to a service with MaxBytes 0, once as text/plain (of which 64 KiB are held
#     for the request log) and once as JSON (of which binding reads the first 8 MiB).
#     Prints the same figures.
# API_BIN selects the service binary (default build/tnbase-api), to compare builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
api_bin=${API_BIN:-build/tnbase-api}
[ -n "${API_BIN:-}" ] || scripts/build tnbase-api bench_backend
[ -x build/bench_backend ] || scripts/build bench_backend
SLOW_SECONDS=${SLOW_SECONDS:-20}
source bench/lib.sh

# The clients, in Python's asyncio: python3 clients.py MODE PORT PID SLOW_SECONDS
cat > "$work/clients.py" <<'PY'
import asyncio, sys, time

mode, port, pid, slow_seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
HEAD = (b"POST /katn/base/newest HTTP/1.1\r\nHost: bench\r\nappId: 10000\r\n"
        b"Content-Type: application/json\r\n")
BODY = b'{"city":"c","isSearch":1}'

def rss_mb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0

async def read_status(reader):
    line = await reader.readline()
    return int(line.split()[1]) if line.startswith(b"HTTP/") else 0

async def slow_client(stop_at, statuses):
    while time.monotonic() < stop_at:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.1)
            continue
        writer.write(HEAD + b"Content-Length: 1000\r\n\r\n")
        answer = asyncio.ensure_future(read_status(reader))
        sent = 0
        while not answer.done() and sent < 1000 and time.monotonic() < stop_at:
            try:
                writer.write(b" ")
                await writer.drain()
            except (ConnectionError, OSError):
                break
            sent += 1
            await asyncio.wait([answer], timeout=0.2)
        try:
            status = await asyncio.wait_for(answer, 5)
        except Exception:
            status = 0
        statuses[status] = statuses.get(status, 0) + 1
        writer.close()

async def normal_request():
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(HEAD + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(BODY) + BODY)
        status = await asyncio.wait_for(read_status(reader), 10)
        writer.close()
        return status
    except Exception:
        return 0

async def scenario_slow():
    stop_at = time.monotonic() + slow_seconds
    statuses = {}
    slow = [asyncio.ensure_future(slow_client(stop_at, statuses)) for _ in range(64)]
    during = []
    while time.monotonic() < stop_at:
        during.append(await normal_request())
        await asyncio.sleep(0.05)
    await asyncio.gather(*slow)
    stopped = time.monotonic()
    last_bad, after = None, []
    while time.monotonic() - stopped < 150:
        s = await normal_request()
        after.append(s)
        if s != 200:
            last_bad = time.monotonic()
        if time.monotonic() - (last_bad or stopped) >= 15:
            break
        await asyncio.sleep(0.05)
    ok = sum(1 for s in during if s == 200)
    print(f"slow clients: answers {dict(sorted(statuses.items()))}")
    print(f"normal client while slow clients ran: {ok}/{len(during)} = {100 * ok / max(1, len(during)):.0f}% 200")
    if last_bad is None:
        print("after the slow clients stopped: every request 200 from the start")
    else:
        print(f"after the slow clients stopped: last non-200 at {last_bad - stopped:.1f} s"
              f" ({sum(1 for s in after if s != 200)}/{len(after)} non-200)")

async def upload_client(size, results, ctype=None):
    """Sends `size` bytes chunked, or with a declared length as `ctype` when given."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    if ctype:
        writer.write(b"POST /katn/base/newest HTTP/1.1\r\nHost: bench\r\nappId: 10000\r\n"
                     b"Content-Type: %s\r\nContent-Length: %d\r\n\r\n" % (ctype, size))
        piece = b"x" * 0x10000
    else:
        writer.write(HEAD + b"Transfer-Encoding: chunked\r\n\r\n")
        piece = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"
    answer = asyncio.ensure_future(read_status(reader))
    sent = 0
    try:
        while sent < size and not answer.done():
            writer.write(piece)
            await writer.drain()
            sent += 0x10000
        if not answer.done() and not ctype:
            writer.write(b"0\r\n\r\n")
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    try:
        status = await asyncio.wait_for(answer, 30)
    except Exception:
        status = 0
    results.append((status, sent))
    writer.close()

async def scenario_uploads(label, size, ctype=None):
    before, peak = rss_mb(), 0.0
    results = []
    start = time.monotonic()
    clients = asyncio.gather(*[upload_client(size, results, ctype) for _ in range(16)])
    while not clients.done():
        peak = max(peak, rss_mb())
        await asyncio.wait([clients], timeout=0.05)
    took = time.monotonic() - start
    await asyncio.sleep(5)
    statuses = {}
    for s, _ in results:
        statuses[s] = statuses.get(s, 0) + 1
    sent = sum(n for _, n in results) / len(results) / (1 << 20)
    print(f"16 {label}: answers {dict(sorted(statuses.items()))}, "
          f"each client sent {sent:.1f} MiB on average, all done in {took:.1f} s")
    print(f"service RSS: before {before:.0f} MB, peak {peak:.0f} MB, 5 s after {rss_mb():.0f} MB")

async def scenario_large():
    await scenario_uploads("40 MiB text/plain uploads, MaxBytes 0", 40 << 20, b"text/plain")
    await scenario_uploads("40 MiB JSON uploads, MaxBytes 0", 40 << 20, b"application/json")

if mode == "slow":
    asyncio.run(scenario_slow())
elif mode == "chunked":
    asyncio.run(scenario_uploads("chunked 30 MiB bodies", 30 << 20))
else:
    asyncio.run(scenario_large())
PY

start_backends
# start_service NAME [EXTRA MAIN LINE] -> API_PORT, API_PID
start_service() {
  API_PORT=$(port_free)
  service_files "$1" "$API_PORT" ""
  [ -z "${2:-}" ] || echo "$2" >> "$work/$1.yaml"
  run_api "$1" "$API_PORT" "$api_bin"
}
echo "binary: $api_bin; load: $(uptime | sed 's/.*load average: //')"
start_service slow
python3 - slow "$API_PORT" "$API_PID" "$SLOW_SECONDS" < "$work/clients.py"
kill "$API_PID"
start_service chunked "Timeout: 60000"
python3 - chunked "$API_PORT" "$API_PID" 0 < "$work/clients.py"
kill "$API_PID"
start_service large "Timeout: 60000
MaxBytes: 0"
python3 - large "$API_PORT" "$API_PID" 0 < "$work/clients.py"
