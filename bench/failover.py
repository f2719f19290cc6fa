#!/usr/bin/env python3
"""Light steady load for bench/failover.sh, routed the way the gateway routes: to the
instances whose keys are in etcd (read every 50 ms), round robin. A request refused at
connect (never sent) goes once to another instance, as a gateway retries a connect
failure; any other failure counts. Runs until STOP exists, then prints one row per fault
of EVENTS and exits 1 when a row breaks its limits.

  failover.py EVENTS STOP ETCD_LIST PASSWORD THREADS INTERVAL_MS

EVENTS lines (wall-clock seconds first):
  T fault NAME|MAX_FAILED|MAX_RECOVER_S   a fault starts (its row lasts until the next)
  T keys TEXT                             the gateway keys at the end of that row
  T check TEXT                            a failed check of that row
  T end                                   the load stops counting
"""
import base64
import http.client
import json
import os
import sys
import threading
import time

events_path, stop_path, etcd_list, password, threads, interval_ms = sys.argv[1:]
threads = int(threads)
interval = int(interval_ms) / 1000.0
members = etcd_list.split(",")
PREFIX = b"etcd:///com.gateway/"

lock = threading.Lock()
results = []  # (start, end, ok)
routes = []  # instance ports with a gateway key
done = threading.Event()


def b64(b):
    return base64.b64encode(b).decode()


class Etcd:
    """Reads the gateway keys through etcd's JSON API, from any member that answers."""

    def __init__(self):
        self.member = 0
        self.token = None

    def post(self, path, body):
        host, port = members[self.member].rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=1)
        headers = {"Authorization": self.token} if self.token else {}
        conn.request("POST", path, body=json.dumps(body), headers=headers)
        reply = json.loads(conn.getresponse().read() or b"{}")
        conn.close()
        return reply

    def keys(self):
        for _ in range(len(members)):
            try:
                if password and not self.token:
                    self.token = self.post("/v3/auth/authenticate",
                                           {"name": "root", "password": password}).get("token")
                end = PREFIX[:-1] + bytes([PREFIX[-1] + 1])
                reply = self.post("/v3/kv/range", {"key": b64(PREFIX), "range_end": b64(end)})
                if "error" in reply:
                    self.token = None
                    raise OSError(reply["error"])
                return [base64.b64decode(kv["key"]).decode() for kv in reply.get("kvs", [])]
            except (OSError, ValueError, http.client.HTTPException):
                self.member = (self.member + 1) % len(members)
                self.token = None
        return None  # no member answered: keep the routes as they are


def poll_keys():
    global routes
    etcd = Etcd()
    while not done.is_set():
        keys = etcd.keys()
        if keys is not None:
            routes = sorted(int(k.rsplit(":", 1)[1]) for k in keys)
        time.sleep(0.05)


def worker(n):
    # A connection per request: a refused connect then surely means "never sent", and
    # no request meets an idle connection the server is closing.
    turn = n
    next_at = time.time()
    while not done.is_set():
        ports = list(routes)
        start = time.time()
        ok = False
        for hop in range(2):
            if not ports:
                break
            conn = http.client.HTTPConnection("127.0.0.1", ports[(turn + hop) % len(ports)],
                                              timeout=5)
            try:
                conn.request("POST", "/katn/base/getLabel", body="{}",
                             headers={"userId": "failover", "appId": "10000",
                                      "Content-Type": "application/json"})
                reply = conn.getresponse()
                ok = reply.status == 200 and reply.read().startswith(b'{"error_code":0,')
                break
            except ConnectionRefusedError:
                continue  # never sent: the next instance takes it
            except (OSError, http.client.HTTPException):
                break
            finally:
                conn.close()
        with lock:
            results.append((start, time.time(), ok))
        turn += 1
        next_at += interval
        time.sleep(max(0.0, next_at - time.time()))


def report():
    rows = []
    lines = [l.split(" ", 2) for l in open(events_path).read().splitlines() if l.strip()]
    end_t = max(float(l[0]) for l in lines)
    for l in lines:
        t, kind, rest = float(l[0]), l[1], (l[2] if len(l) > 2 else "")
        if kind == "fault":
            name, max_failed, max_recover = rest.split("|")
            rows.append({"t": t, "name": name, "max_failed": int(max_failed),
                         "max_recover": float(max_recover), "keys": "", "checks": []})
        elif kind == "keys" and rows:
            rows[-1]["keys"] = rest
        elif kind == "check" and rows:
            rows[-1]["checks"].append(rest)
        elif kind == "end":
            end_t = t
    failed_any = False
    header = ("fault", "requests", "failed", "slowest_ms", "recovered_s", "gateway keys", "")
    table = []
    for i, r in enumerate(rows):
        until = rows[i + 1]["t"] if i + 1 < len(rows) else end_t
        mine = [x for x in results if r["t"] <= x[0] < until]
        bad = [x for x in mine if not x[2]]
        slowest = max((x[1] - x[0] for x in mine), default=0.0)
        recovered = max((x[1] for x in bad), default=r["t"]) - r["t"]
        problems = list(r["checks"])
        if len(bad) > r["max_failed"]:
            problems.append(f"failed > {r['max_failed']}")
        if recovered > r["max_recover"]:
            problems.append(f"recovered > {r['max_recover']:g} s")
        if not mine:
            problems.append("no requests")
        failed_any |= bool(problems)
        table.append((r["name"], str(len(mine)), str(len(bad)), f"{slowest * 1000:.0f}",
                      f"{recovered:.1f}", r["keys"],
                      "ok" if not problems else "FAIL: " + "; ".join(problems)))
    widths = [max(len(row[c]) for row in [header] + table) for c in range(len(header))]
    for row in [header] + table:
        print("  ".join(cell.ljust(widths[c]) for c, cell in enumerate(row)).rstrip())
    return failed_any


threading.Thread(target=poll_keys, daemon=True).start()
time.sleep(0.3)
workers = [threading.Thread(target=worker, args=(n,), daemon=True) for n in range(threads)]
for w in workers:
    w.start()
while not os.path.exists(stop_path):
    time.sleep(0.1)
done.set()
for w in workers:
    w.join(10)
sys.exit(1 if report() else 0)
