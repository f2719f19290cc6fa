"""The soak's other clients: the probe beside the load, slow and idle clients, held
connections, and a look at how busy the service's threads are."""

import os
import signal
import socket
import threading
import time

from soak.rawhttp import (HOST, OK_BODY, TAG_WAVE, UA, Reply, api_headers, connect_error,
                          envelope_code, envelope_ok, exchange, read_reply, request)

# --- the probe --------------------------------------------------------------------------

PROBE_ROUTES = [("/katn/base/getLabel", b""), ("/katn/base/newest", b""),
                ("/katn/base/isColled", OK_BODY)]


def cmd_probe(out, api):
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    sock = None
    i = 0
    with open(out, "a") as log:
        while not stop.is_set():
            path, body = PROBE_ROUTES[i % len(PROBE_ROUTES)]
            i += 1
            t = time.time()
            data = request("POST", path, api_headers("soak-probe", body), body)
            try:
                if sock is None:
                    sock = socket.create_connection((HOST, int(api)), timeout=2)
            except OSError as e:
                r = Reply(connect_error(e))
            else:
                try:
                    sock.sendall(data)
                    r = read_reply(sock, t + 5, t)
                except OSError:
                    r = Reply("reset")
            if r.outcome != "reply" or r.headers.get("connection", "").lower() == "close":
                if sock is not None:
                    sock.close()
                sock = None
            code, env = "-", "-"
            if r.outcome == "reply" and r.status == 200:
                env = "envelope" if envelope_ok(r.body) else "not-envelope"
                code = str(envelope_code(r.body))
            routed = "routed" if r.routed() else "-"
            log.write(f"{t:.3f}\t{path}\t{r.text()}\t{code}\t{env}\t{routed}\n")
            log.flush()
            stop.wait(max(0.0, 0.1 - (time.time() - t)))
    return 0


def cmd_runnable(pid, seconds):
    """Over SECONDS: the largest share of the time that one thread of PID was running or
    waiting to run (a spinning thread is near 100% however busy the machine is), and the
    CPU the process used, both in percent of one core."""

    def sample():
        out = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    run, wait, _ = (int(x) for x in f.read().split())
                out[tid] = (run, wait)
            except (OSError, ValueError):
                pass
        return out

    a, t0 = sample(), time.time()
    time.sleep(float(seconds))
    b, t1 = sample(), time.time()
    wall = (t1 - t0) * 1e9
    shares = [((b[t][0] - a[t][0]) + (b[t][1] - a[t][1])) / wall for t in b if t in a]
    cpu = sum(b[t][0] - a[t][0] for t in b if t in a) / wall
    print(f"{max(shares or [0]) * 100:.0f} {cpu * 100:.0f}")
    return 0


# --- slow and idle clients ------------------------------------------------------------


def cmd_slow(seconds, out, api, side, metrics, pprof):
    seconds = float(seconds)
    end = time.time() + seconds
    results = []
    lock = threading.Lock()

    def slow_body():
        # getLabel, the probe's route too: its time-limit replies count as failures in the
        # route's breaker, which must close again once these clients are gone.
        body = b'{"pad":"' + b"p" * 30 + b'"}'
        head = request("POST", "/katn/base/getLabel", api_headers(TAG_WAVE, body))
        while time.time() < end - 8:
            parts = [head] + [x for b in body for x in (bytes([b]), 1.0)]
            r = exchange(int(api), parts, timeout=15.0)
            with lock:
                results.append(("slow-body", "api", r.text(), r.routed(), r.after))
            if r.outcome != "reply":
                time.sleep(0.5)

    def lingering(kind, name, port):
        started = time.time()
        try:
            sock = socket.create_connection((HOST, port), timeout=5)
        except OSError as e:
            with lock:
                results.append((kind, name, connect_error(e), False, 0.0))
            return
        sock.settimeout(0.5)
        head = request("GET", "/", [("User-Agent", UA)]) if kind == "slow-header" else b""
        i, outcome = 0, "open at the end"
        while time.time() < end:
            try:
                if head and i < len(head) - 2:  # never the final blank line
                    sock.send(head[i:i + 1])
                    i += 1
                if sock.recv(1) == b"":
                    outcome = f"closed by the service after {time.time() - started:.0f} s"
                    break
            except socket.timeout:
                continue
            except OSError:
                outcome = f"reset by the service after {time.time() - started:.0f} s"
                break
            time.sleep(0.5)
        sock.close()
        with lock:
            results.append((kind, name, outcome, False, time.time() - started))

    threads = [threading.Thread(target=slow_body) for _ in range(8)]
    for name, port in [("api", api), ("side", side), ("metrics", metrics), ("pprof", pprof)]:
        if port == "-":
            continue
        n_idle = 25 if name == "api" else 5
        threads += [threading.Thread(target=lingering, args=("idle", name, int(port)))
                    for _ in range(n_idle)]
        threads += [threading.Thread(target=lingering, args=("slow-header", name, int(port)))
                    for _ in range(2)]
    for t in threads:
        t.daemon = True
        t.start()
    for t in threads:
        t.join(max(0.0, end + 20 - time.time()))
    with open(out, "w") as log, lock:
        for kind, name, outcome, routed, after in results:
            log.write("\t".join(["SLOW", kind, name, outcome, "routed" if routed else "-",
                                 f"{after:.1f}"]) + "\n")
    return 0


def cmd_hold(n, seconds, port):
    socks = []
    for _ in range(int(n)):
        try:
            socks.append(socket.create_connection((HOST, int(port)), timeout=2))
        except OSError:
            pass
    time.sleep(float(seconds))
    for s in socks:
        s.close()
    return 0
