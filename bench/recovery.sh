#!/usr/bin/env bash
# Recovery after a backend outage: the service runs under steady traffic (4 clients on
# POST /katn/base/getLabel, one request every 10 ms each); the backend is stopped for
# OUTAGE seconds (default 5) and started again on the same port. Prints the time from the
# backend's return to the first successful reply and to the last failed one (after which
# every reply succeeds). API_BIN chooses the service binary (default build/tnbase-api).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build tnbase-api bench_backend
OUTAGE=${OUTAGE:-5}
API_BIN=${API_BIN:-build/tnbase-api}
source bench/lib.sh
start_backends
AP=$(port_free)
service_files recovery "$AP" ""
# shellcheck disable=SC2046
"$API_BIN" $(service_args recovery) > "$work/api.out" 2>&1 &
pids+=($!)
wait_port "$AP"
echo "uptime: $(uptime)"
python3 - "$AP" "$OUTAGE" "$BP" "$backend" "$PWD/build/bench_backend" <<'PY'
import http.client, json, os, signal, subprocess, sys, threading, time
port, outage, bport, backend_pid, backend_bin = sys.argv[1:]
outage = float(outage)
results = []  # (time, ok)
lock = threading.Lock()
stop = False
def client():
    conn = None
    while not stop:
        t = time.monotonic()
        ok = False
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=5)
            conn.request("POST", "/katn/base/getLabel", body="{}",
                         headers={"userId": "u1", "appId": "10000", "Content-Type": "application/json"})
            r = conn.getresponse()
            body = r.read()
            ok = r.status == 200 and json.loads(body).get("error_code") == 0
        except Exception:
            conn = None
        with lock:
            results.append((t, ok))
        time.sleep(0.01)
threads = [threading.Thread(target=client) for _ in range(4)]
for th in threads: th.start()
time.sleep(2)
os.kill(int(backend_pid), signal.SIGTERM)
os.waitpid(int(backend_pid), 0) if False else None
time.sleep(outage)
back = subprocess.Popen([backend_bin, bport], stdout=subprocess.DEVNULL)
t_back = time.monotonic()
time.sleep(max(25, outage * 3))
stop = True
for th in threads: th.join()
back.terminate()
after = [(t - t_back, ok) for t, ok in results if t >= t_back]
first_ok = next((t for t, ok in after if ok), None)
last_fail = max((t for t, ok in after if not ok), default=None)
fails_during = sum(1 for t, ok in results if t < t_back and not ok)
print(f"outage {outage:.0f} s; requests {len(results)}, failed before the return {fails_during}")
print("backend back -> first success: " + (f"{first_ok:.2f} s" if first_ok is not None else "never"))
print("backend back -> every reply succeeds: " +
      ("at once" if last_fail is None else f"{last_fail:.2f} s"))
PY
