#!/usr/bin/env python3
"""Clients and the report of bench/soak.sh (standard library only).

  soak.py proxy LISTEN TARGET            TCP proxy on 127.0.0.1:LISTEN in front of TARGET;
                                         SIGUSR1 cuts (listener closed, connections dropped),
                                         SIGUSR2 listens again
  soak.py probe OUT API                  one routed request every 0.1 s until killed,
                                         one line per reply into OUT
  soak.py wave OUT DIR API SIDE METRICS PPROF LOAD_PIDS
                                         malformed requests to every listener ("-" skips
                                         one); DIR holds the supervisor's files (class
                                         Service); LOAD_PIDS are paused to confirm a crash
  soak.py slow SECONDS OUT API SIDE METRICS PPROF
                                         slow-body, slow-header and idle clients
  soak.py hold N SECONDS PORT            N idle connections held for SECONDS
  soak.py runnable PID SECONDS          the busiest thread's share of time running or
                                         waiting to run, and the CPU used
  soak.py drain N OUT READYFILE GOFILE API
                                         N requests left in flight (header and half the
                                         body sent), finished once GOFILE exists
  soak.py report DIR                     the table; exit status 1 when a check failed
"""

import asyncio
import errno
import gzip
import json
import os
import re
import signal
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
UA = "Mozilla/5.0 (X11; Linux x86_64) soak"


# --- HTTP over a raw socket -------------------------------------------------------------


class Reply:
    """outcome: reply | closed (no byte of a reply) | reset | timeout | partial | garbage."""

    def __init__(self, outcome, status=0, headers=None, body=b"", after=0.0):
        self.outcome = outcome
        self.status = status
        self.headers = headers or {}
        self.body = body
        self.after = after  # seconds from the connection to the end of the reply

    def text(self):
        return str(self.status) if self.outcome == "reply" else self.outcome

    def routed(self):
        """Whether the reply comes from inside the request-log middleware: the handler's
        own replies and the time limit's (whose inner task goes on and must still record
        the request)."""
        if self.outcome != "reply":
            return False
        if self.status == 200:
            return True
        if self.status == 400 and self.headers.get("x-content-type-options") == "nosniff":
            return True
        return self.status == 503 and self.body == b"Request Timeout"


def envelope_ok(body):
    """The reply envelope: a JSON object of exactly error_code (integer), error_msg (text)
    and data, in this order, in valid UTF-8."""
    if not body.startswith(b"{"):
        return False
    try:
        pairs = json.loads(body.decode("utf-8"), object_pairs_hook=lambda p: p)
    except (UnicodeDecodeError, ValueError):
        return False
    if not isinstance(pairs, list) or [k for k, _ in pairs] != ["error_code", "error_msg", "data"]:
        return False
    code, msg = pairs[0][1], pairs[1][1]
    return isinstance(code, int) and not isinstance(code, bool) and isinstance(msg, str)


def envelope_code(body):
    try:
        return json.loads(body.decode("utf-8"))["error_code"]
    except (UnicodeDecodeError, ValueError, KeyError, TypeError):
        return None


def read_reply(sock, deadline, started):
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            sock.settimeout(max(0.01, deadline - time.time()))
            chunk = sock.recv(65536)
            if not chunk:
                return Reply("partial" if buf else "closed", after=time.time() - started)
            buf += chunk
            if not buf.startswith(b"HTTP/"[: len(buf)]):
                return Reply("garbage", after=time.time() - started)
        head, body = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
        if not m:
            return Reply("garbage", after=time.time() - started)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = headers.get("content-length")
        if length is not None:
            want = int(length)
            while len(body) < want:
                sock.settimeout(max(0.01, deadline - time.time()))
                chunk = sock.recv(65536)
                if not chunk:
                    return Reply("partial", after=time.time() - started)
                body += chunk
            body = body[:want]
        elif "chunked" not in headers.get("transfer-encoding", ""):
            while True:
                sock.settimeout(max(0.01, deadline - time.time()))
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
        return Reply("reply", int(m.group(1)), headers, body, time.time() - started)
    except socket.timeout:
        return Reply("partial" if buf else "timeout", after=time.time() - started)
    except (ConnectionResetError, BrokenPipeError):
        return Reply("partial" if buf else "reset", after=time.time() - started)


def connect_error(e):
    """'refused' when nothing listens, else the error's name."""
    if isinstance(e, ConnectionRefusedError):
        return "refused"
    return "connect-" + (errno.errorcode.get(e.errno, "error") if e.errno else type(e).__name__)


def exchange(port, parts, timeout=10.0, stop_sending_on_reply=True):
    """Sends `parts` (bytes, or floats: pauses in seconds) from a thread of its own while
    reading the reply, so that a reply sent before the whole request is read still comes
    through. Returns a Reply."""
    started = time.time()
    try:
        sock = socket.create_connection((HOST, port), timeout=5)
    except OSError as e:
        return Reply(connect_error(e))
    done = threading.Event()

    def send():
        try:
            for p in parts:
                if done.is_set():
                    return
                if isinstance(p, float):
                    done.wait(p)
                else:
                    sock.sendall(p)
        except OSError:
            pass

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    reply = read_reply(sock, started + timeout, started)
    if stop_sending_on_reply:
        done.set()
    try:
        sock.close()
    except OSError:
        pass
    sender.join(1)
    return reply


def request(method, path, headers=(), body=b"", extra=b""):
    lines = [f"{method} {path} HTTP/1.1".encode(), b"Host: 127.0.0.1"]
    for name, value in headers:
        name = name.encode() if isinstance(name, str) else name
        if value is None:  # a raw line
            lines.append(name)
        else:
            lines.append(name + b": " + (value.encode() if isinstance(value, str) else value))
    return b"\r\n".join(lines) + b"\r\n" + extra + b"\r\n" + body


def api_headers(tag, body=b"", **more):
    h = [("userId", tag), ("appId", "10000"), ("Content-Type", "application/json"),
         ("User-Agent", UA)]
    if body:
        h.append(("Content-Length", str(len(body))))
    h.extend(more.items())
    return h


def chunked(data, size=65536):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


# --- the malformed wave ---------------------------------------------------------------

TAG_WAVE = "soak-wave"
ISCOLLED = "/katn/base/isColled"
OK_BODY = b'{"bids":"DEMO1000"}'


def probes(listener):
    """(name, request bytes, expectation) for one listener. Expectations:
    any: a reply or a closed connection, never a hang; error: 4xx, 501, 505 or a closed
    connection; reject: the same, refused by the server before any route (a malformed or
    ambiguous frame must not reach a handler); 413: 413 or a closed connection; binding:
    400 from the request binding; envelope: 200 with an envelope of error_code 0;
    envelope|400: either; refused-call|400: an envelope of error_code -1 (text that is not
    UTF-8 cannot go into a backend message: the call fails before it leaves, as any failed
    call does) or 400. (The body of a side listener's page is never read, so a bad
    chunk there may be answered.)"""
    api = listener == "api"
    path = ISCOLLED if api else ("/metrics" if listener == "metrics" else "/debug/pprof/")
    method = "POST" if api else "GET"

    def req(extra=(), body=None, length=True, target=None):
        if body is None:
            body = OK_BODY if api else b""
        h = api_headers(TAG_WAVE) if api else [("User-Agent", UA)]
        if length and body:
            h.append(("Content-Length", str(len(body))))
        return request("POST" if api or body else "GET", target or path, h + list(extra), body)

    big = b"a" * 70000
    out = [
        ("header-value-70KB", req([("X-Big", big)]), "any"),
        ("header-name-70KB", req([(b"X" + big, b"v")]), "any"),
        ("header-block-2MB", req([(f"X-Fill-{i}", "f" * 1000) for i in range(2100)]), "reject"),
        ("request-line-100KB", req(target=path + "?q=" + "q" * 100000), "any"),
        ("header-without-colon", req([(b"NoColonHere", None)]), "reject"),
        ("space-in-header-name", req([(b"Bad Name", b"v")]), "reject"),
        ("control-char-in-value", req([(b"X-Ctl", b"a\x01b")]), "reject"),
        ("lf-line-endings", req().replace(b"\r\n", b"\n"), "any"),
        ("obs-fold", req([(b"X-Fold", b"a\r\n b")]), "any"),
        ("not-http", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n", "reject"),
        ("te-identity", req([("Transfer-Encoding", "identity")], OK_BODY, False), "reject"),
        ("te-gzip", req([("Transfer-Encoding", "gzip")], gzip.compress(OK_BODY), False),
         "reject"),
        ("cl-and-te-chunked", req([("Content-Length", str(len(OK_BODY))),
                                   ("Transfer-Encoding", "chunked")], chunked(OK_BODY), False),
         "reject"),
        ("two-content-lengths", req([("Content-Length", str(len(OK_BODY))),
                                     ("Content-Length", str(len(OK_BODY) + 1))],
                                    OK_BODY + b" ", False), "reject"),
        ("negative-content-length", req([("Content-Length", "-1")], body=b"", length=False),
         "reject"),
        ("overflowing-content-length",
         req([("Content-Length", "99999999999999999999999")], body=b"", length=False), "reject"),
        ("bad-chunk-size", req([("Transfer-Encoding", "chunked")], b"zz\r\nabc\r\n0\r\n\r\n",
                               False), "error" if api else "any"),
    ]
    if api:
        over = b'{"bids":"' + b"b" * (2 << 20) + b'"}'
        plain = api_headers(TAG_WAVE)
        out += [
            ("chunked-body-over-MaxBytes",
             request("POST", ISCOLLED, plain + [("Transfer-Encoding", "chunked")], chunked(over)),
             "413"),
            ("declared-body-over-MaxBytes",
             request("POST", ISCOLLED, api_headers(TAG_WAVE, over), over), "413"),
            ("invalid-json", request("POST", ISCOLLED, api_headers(TAG_WAVE, b'{"bids":'),
                                     b'{"bids":'), "binding"),
            ("json-not-an-object", request("POST", ISCOLLED, api_headers(TAG_WAVE, b"[1]"),
                                           b"[1]"), "binding"),
            ("invalid-utf8-in-json-text",
             request("POST", ISCOLLED, api_headers(TAG_WAVE, b'{"bids":"a\xff\xfe\xc3("}'),
                     b'{"bids":"a\xff\xfe\xc3("}'), "refused-call|400"),
            ("invalid-utf8-in-newest-city",
             request("POST", "/katn/base/newest",
                     api_headers(TAG_WAVE, b'{"city":"\xe6\xb7\xb1\xff","isSearch":1}'),
                     b'{"city":"\xe6\xb7\xb1\xff","isSearch":1}'), "refused-call|400"),
            ("invalid-utf8-in-headers",
             request("POST", "/katn/base/getLabel",
                     [("userId", TAG_WAVE), ("appId", "10000"), ("User-Agent", b"agent\xff\xfe"),
                      ("Referer", b"http://r/\xc3\x28")]), "envelope"),
            ("gzip-body-not-gzip",
             request("POST", ISCOLLED, api_headers(TAG_WAVE, OK_BODY, **{"Content-Encoding":
                                                                         "gzip"}), OK_BODY),
             "reject"),
            ("gzip-body", request("POST", ISCOLLED,
                                  api_headers(TAG_WAVE, gzip.compress(OK_BODY),
                                              **{"Content-Encoding": "gzip"}),
                                  gzip.compress(OK_BODY)), "envelope"),
        ]
    return out


def judge(expect, r):
    """'' when the reply meets the expectation, else what is wrong."""
    if r.outcome in ("timeout", "partial", "garbage", "refused"):
        return r.outcome
    closed = r.outcome in ("closed", "reset")
    ok200 = r.outcome == "reply" and r.status == 200
    if ok200 and expect in ("envelope", "envelope|400", "refused-call|400") \
            and not envelope_ok(r.body):
        return "200 is not an envelope"
    if expect == "any":
        return ""
    if expect == "reject":
        if r.routed():
            return "reached the route"
        return "" if closed or 400 <= r.status <= 499 or r.status in (501, 505) else "accepted"
    if expect == "error":
        return "" if closed or 400 <= r.status <= 499 or r.status in (501, 505) else "accepted"
    if expect == "413":
        if closed or r.status == 413:
            return ""
        return "passed the body-size check" + (", reached the route" if r.routed() else "")
    if expect == "binding":
        return "" if r.routed() and r.status == 400 else "not a binding 400"
    if expect == "envelope":
        return "" if ok200 else "not 200"
    if expect == "refused-call|400":
        if ok200:
            return "" if envelope_code(r.body) == -1 else "the call was not refused"
        return "" if r.status == 400 else "neither 200 nor 400"
    if expect == "envelope|400":
        return "" if ok200 or r.status == 400 else "neither 200 nor 400"
    return "unknown expectation"


class Service:
    """The service as bench/soak.sh runs it: a supervisor starts it again when it dies and
    keeps, per instance N, api.ready.N once it listens and api.exit.N once it ended."""

    def __init__(self, d):
        self.d = d

    def instance(self):
        try:
            with open(os.path.join(self.d, "instance")) as f:
                return f.read().strip()
        except OSError:
            return ""

    def up(self, inst=None):
        inst = inst or self.instance()
        return (os.path.exists(os.path.join(self.d, f"api.ready.{inst}"))
                and not self.died(inst))

    def died(self, inst):
        return os.path.exists(os.path.join(self.d, f"api.exit.{inst}"))

    def wait_up(self, seconds=40):
        end = time.time() + seconds
        while time.time() < end:
            inst = self.instance()
            if inst and self.up(inst):
                return inst
            time.sleep(0.1)
        return None


def cmd_wave(out, d, api, side, metrics, pprof, load_pids):
    """Each probe goes to a service that is up. When the service dies right after a probe,
    the probe is sent once more to the next instance with the load paused (SIGSTOP to
    LOAD_PIDS, comma-separated): a probe that kills a quiet service is the cause; one that
    does not was hit by a crash from elsewhere, and its second reply counts."""
    svc = Service(d)
    ports = [("api", api), ("side", side), ("metrics", metrics), ("pprof", pprof)]
    plan = [(name, int(port), p) for name, port in ports if port != "-" for p in probes(name)]
    pause = [int(p) for p in load_pids.split(",") if p.isdigit()]

    def signal_load(sig):
        for pid in pause:
            try:
                os.kill(pid, sig)
            except OSError:
                pass

    with open(out, "a") as log:
        for listener, port, (name, data, expect) in plan:
            crash = "-"
            inst = svc.wait_up()
            if inst is None:
                r, wrong = Reply("service-down"), "the service is not up"
            else:
                r = exchange(port, [data], timeout=5.0)
                wrong = judge(expect, r)
                time.sleep(0.3)  # a crash shows within this
                if svc.died(inst):
                    signal_load(signal.SIGSTOP)
                    try:
                        inst = svc.wait_up()
                        time.sleep(1.0)
                        if inst is None or svc.died(inst):
                            crash, wrong = "unknown", "the service is not up"
                        else:
                            r = exchange(port, [data], timeout=5.0)
                            wrong = judge(expect, r)
                            time.sleep(0.5)
                            if svc.died(inst):
                                crash = "kills"
                                wrong = (wrong + ", " if wrong else "") + \
                                    "kills the service (again with the load paused)"
                            else:
                                crash = "elsewhere"
                    finally:
                        signal_load(signal.SIGCONT)
            envelope = ""
            if r.outcome == "reply" and r.status == 200 and listener == "api":
                envelope = "envelope" if envelope_ok(r.body) else "not-envelope"
                if envelope == "envelope" and envelope_code(r.body) != 0 \
                        and expect != "refused-call|400":
                    wrong = wrong or f"error_code {envelope_code(r.body)}"
            log.write("\t".join(["RESULT", listener, name, expect, r.text(),
                                 "FAIL" if wrong else "pass", wrong,
                                 "routed" if listener == "api" and r.routed() else "-",
                                 envelope, f"{r.after:.2f}", crash]) + "\n")
            log.flush()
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


# --- requests in flight at SIGTERM ----------------------------------------------------


def cmd_drain(n, out, readyfile, gofile, api):
    """N requests left in flight (header and half the body in before SIGTERM, the rest
    after), and N keep-alive clients sending one request after another through SIGTERM:
    each of those ends with a reply that says "Connection: close" (then a new connection
    is refused) or with the connection closed or reset before a reply. A reset means the
    request was already in the service's socket, unread."""
    n = int(n)
    body = OK_BODY
    head = request("POST", ISCOLLED, api_headers("soak-drain", body))
    half = len(body) // 2
    results = [None] * n
    loops = [None] * n
    go = threading.Event()
    hard_end = time.time() + 60

    def loop(i):
        replies = routed = bad = 0
        sock, outcome = None, "open at the end"
        while time.time() < hard_end and not (go.is_set() and time.time() > go_at[0] + 10):
            if sock is None:
                try:
                    sock = socket.create_connection((HOST, int(api)), timeout=2)
                except OSError as e:
                    outcome = ("closed after a reply, then " if replies else "") + connect_error(e)
                    break
            t = time.time()
            try:
                sock.sendall(head + body)
            except OSError:
                outcome = "send failed"
                break
            r = read_reply(sock, t + 10, t)
            if r.outcome != "reply":
                outcome = {"closed": "closed before a reply", "reset": "reset before a reply",
                           "partial": "cut in the middle of a reply"}.get(r.outcome, r.outcome)
                break
            replies += r.status == 200
            routed += r.routed()
            bad += r.status == 200 and not envelope_ok(r.body)
            if r.headers.get("connection", "").lower() == "close":
                sock.close()
                sock = None
        if sock is not None:
            sock.close()
        loops[i] = (outcome, replies, routed, bad)

    go_at = [0.0]
    loopers = [threading.Thread(target=loop, args=(i,)) for i in range(n)]
    for t in loopers:
        t.start()
    socks = []
    for _ in range(n):
        try:
            s = socket.create_connection((HOST, int(api)), timeout=5)
            s.sendall(head + body[:half])
            socks.append(s)
        except OSError as e:
            socks.append(connect_error(e))
    open(readyfile, "w").close()
    deadline = time.time() + 30
    while not os.path.exists(gofile) and time.time() < deadline:
        time.sleep(0.02)
    go_at[0] = time.time()
    go.set()

    def finish(i, s):
        if isinstance(s, str):
            results[i] = Reply(s)
            return
        started = time.time()
        try:
            s.sendall(body[half:])
        except OSError:
            pass
        results[i] = read_reply(s, started + 15, started)
        s.close()

    threads = [threading.Thread(target=finish, args=(i, s)) for i, s in enumerate(socks)]
    for t in threads:
        t.start()
    for t in threads + loopers:
        t.join(max(0.1, hard_end + 5 - time.time()))
    with open(out, "w") as log:
        for r in results:
            r = r or Reply("timeout")
            ok = r.outcome == "reply" and r.status == 200
            log.write("\t".join(["DRAIN", r.text(), "routed" if r.routed() else "-",
                                 ("envelope" if envelope_ok(r.body) else "not-envelope")
                                 if ok else "", f"{r.after:.2f}"]) + "\n")
        for x in loops:
            outcome, replies, routed, bad = x or ("no result", 0, 0, 0)
            log.write(f"LOOP\t{outcome}\t{replies}\t{routed}\t{bad}\n")
    return 0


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


# --- the MongoDB proxy ------------------------------------------------------------------


def cmd_proxy(listen, target):
    listen, target = int(listen), int(target)

    async def main():
        conns = set()
        server = None

        async def pipe(reader, writer):
            try:
                while data := await reader.read(65536):
                    writer.write(data)
                    await writer.drain()
            except (OSError, asyncio.CancelledError):
                pass
            finally:
                writer.close()

        async def handle(cr, cw):
            try:
                sr, sw = await asyncio.open_connection(HOST, target)
            except OSError:
                cw.close()
                return
            pair = (cw, sw)
            conns.add(pair)
            await asyncio.gather(pipe(cr, sw), pipe(sr, cw))
            conns.discard(pair)

        async def start():
            nonlocal server
            server = await asyncio.start_server(handle, HOST, listen, reuse_address=True)

        def cut():
            server.close()
            for cw, sw in list(conns):
                for w in (cw, sw):
                    w.transport.abort()
            conns.clear()

        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGUSR1, cut)
        loop.add_signal_handler(signal.SIGUSR2, lambda: asyncio.ensure_future(start()))
        done = asyncio.Event()
        loop.add_signal_handler(signal.SIGTERM, done.set)
        await start()
        print("READY", flush=True)
        await done.wait()

    asyncio.run(main())
    return 0


# --- the report -------------------------------------------------------------------------


def read_lines(path):
    try:
        with open(path, errors="replace") as f:
            return [line.rstrip("\n") for line in f]
    except OSError:
        return []


def facts(path):
    out = {}
    for line in read_lines(path):
        k, _, v = line.partition("=")
        out[k] = v
    return out


def wrk_summary(path):
    lines = read_lines(path)
    replies, samples = {}, []
    errors = {"connect": 0, "read": 0, "write": 0, "timeout": 0}
    rate = ""
    for line in lines:
        if line.startswith("REPLY "):
            _, kind, n = line.split()
            replies[kind] = replies.get(kind, 0) + int(n)
        elif line.startswith("SAMPLE "):
            samples.append(line[7:])
        elif "Socket errors:" in line:
            for k, v in re.findall(r"(\w+) (\d+)", line):
                errors[k] = int(v)
        elif line.startswith("Requests/sec:"):
            rate = line.split()[1]
    return {"replies": replies, "samples": samples, "errors": errors, "rate": rate,
            "ran": bool(lines)}


def status_of(kind):
    return kind.split("-")[0]


def recovery(probe, since, until, run=10):
    """Seconds from `since` to the first of `run` consecutive good probe replies (200 with
    error_code 0) before `until`; None when there is none."""
    good = 0
    first = None
    for t, ok in probe:
        if t < since or t > until:
            continue
        if ok:
            if good == 0:
                first = t
            good += 1
            if good >= run:
                return first - since
        else:
            good = 0
    return None


def cmd_report(d):
    f = facts(os.path.join(d, "facts"))
    events = []
    for line in read_lines(os.path.join(d, "events")):
        parts = line.split()
        if len(parts) >= 2:
            events.append((float(parts[0]), parts[1],
                           dict(p.split("=", 1) for p in parts[2:] if "=" in p)))
    load = wrk_summary(os.path.join(d, "wrk-load.out"))
    dload = wrk_summary(os.path.join(d, "wrk-drain.out"))
    probe_rows = [r for r in (line.split("\t") for line in read_lines(os.path.join(d, "probe")))
                  if len(r) == 6]
    probe = [(float(r[0]), r[2] == "200" and r[3] == "0") for r in probe_rows]
    wave = [r for r in (line.split("\t") for line in read_lines(os.path.join(d, "wave")))
            if r[0] == "RESULT" and len(r) == 11]
    slow = [r for r in (line.split("\t") for line in read_lines(os.path.join(d, "slow")))
            if len(r) == 6]
    drain_lines = [line.split("\t") for line in read_lines(os.path.join(d, "drain"))]
    drain = [r for r in drain_lines if r[0] == "DRAIN" and len(r) == 5]
    loops = [r for r in drain_lines if r[0] == "LOOP" and len(r) == 5]
    crashes = [r for r in (line.split("\t") for line in read_lines(os.path.join(d, "crashes")))
               if len(r) == 5]
    startfails = [line.split("\t") for line in read_lines(os.path.join(d, "startfails"))]
    docs = {}
    for line in read_lines(os.path.join(d, "docs")):
        k, _, n = line.partition(" ")
        if n.strip().isdigit():
            docs[k] = int(n)
    metrics_on = f.get("metrics") == "1"
    checks = []

    def check(ok, what, figure):
        checks.append(("PASS" if ok is True else "FAIL" if ok is False else ok, what, figure))

    end_t = max([e[0] for e in events] + [0])
    crash_times = [float(c[0]) for c in crashes]

    def next_event(t):
        """The next event after t that changes what the probe gets."""
        return min([x[0] for x in events if x[0] > t + 1 and x[1] in (
            "backend_down", "wave_start", "slow_start", "emfile", "sigterm")] + [end_t])

    def crashed_between(a, b):
        n = sum(1 for t in crash_times if a <= t <= b)
        return f" ({n} crash(es) of the service meanwhile)" if n else ""

    # Replies by status, per source.
    cols = ["load", "probe", "wave", "slow-body", "drain-load", "in-flight", "keep-alive"]
    table = {c: {} for c in cols}

    def add(col, key, n=1):
        table[col][key] = table[col].get(key, 0) + n

    for col, w in (("load", load), ("drain-load", dload)):
        for kind, n in w["replies"].items():
            add(col, status_of(kind), n)
    for r in probe_rows:
        add("probe", r[2])
    for r in wave:
        add("wave", r[4])
    for r in slow:
        if r[1] == "slow-body":
            add("slow-body", r[3])
    for r in drain:
        add("in-flight", r[1])
    for r in loops:
        add("keep-alive", "200", int(r[2]))
    keys = sorted({k for c in cols for k in table[c]}, key=lambda k: (not k.isdigit(), k))
    print("Replies by status (where no reply came, what happened instead: closed, reset, "
          "refused, timeout, ...)")
    print("  " + f"{'':10}" + "".join(f"{c:>11}" for c in cols))
    for k in keys:
        print("  " + f"{k:10}" + "".join(f"{table[c].get(k, 0):>11}" for c in cols))
    print("  (load: wrk on the twelve routes; probe: one request every 0.1 s; wave: malformed "
          "requests;\n  slow-body: a byte a second; drain-load: wrk through SIGTERM; in-flight: "
          "requests half sent\n  at SIGTERM; keep-alive: clients sending one request after "
          "another through SIGTERM)")
    for name, w in (("load", load), ("drain-load", dload)):
        e = w["errors"]
        print(f"  wrk {name}: {w['rate'] or '?'} requests/s; socket errors: connect "
              f"{e['connect']}, read {e['read']}, write {e['write']}, timeout {e['timeout']}")
    lk = load["replies"]
    print(f"  load 200s: error_code 0 {lk.get('200-ok', 0)}, other codes "
          f"{lk.get('200-error', 0)} (backend away or its breaker open); 503s from the time "
          f"limit {lk.get('503-timeout', 0)}")
    print()

    # Envelopes.
    bad = (lk.get("200-not-envelope", 0) + dload["replies"].get("200-not-envelope", 0)
           + sum(1 for r in probe_rows if r[4] == "not-envelope")
           + sum(1 for r in wave if r[8] == "not-envelope")
           + sum(1 for r in drain if r[3] == "not-envelope")
           + sum(int(r[4]) for r in loops))
    note = " | ".join(load["samples"][:2] + dload["samples"][:1])
    check(bad == 0, "200 replies that are not valid envelopes",
          f"{bad}" + (f": {note}" if note else ""))

    # Crashes.
    groups = {}
    for t, ph, st, sig, tail in crashes:
        g = groups.setdefault((sig if sig != "-" else f"status {st}", tail), {})
        g[ph] = g.get(ph, 0) + 1
    if crashes:
        print(f"Crashes of the service: {len(crashes)} (the supervisor started it again each "
              "time)")
        for (sig, tail), phases in sorted(groups.items(), key=lambda g: -sum(g[1].values())):
            where = ", ".join(f"{ph} {n}" for ph, n in phases.items())
            print(f"  {sum(phases.values()):4} x {sig}, during: {where}")
            print(f"         last words: {tail}")
    if startfails:
        print(f"  start-ups that ended before listening (not counted as crashes): "
              f"{len(startfails)}, during: " + ", ".join(sorted({r[1] for r in startfails})))
    exit_status = f.get("exit_status", "?")
    check(len(crashes) == 0, "crashes of the service (deaths after it listened, "
                             "before SIGTERM)",
          f"{len(crashes)}" + (": " + ", ".join(f"{sum(p.values())} x {s}"
                                                 for (s, _), p in groups.items())
                               if crashes else ""))

    # Memory and descriptors.
    same = f.get("instance_start") == f.get("instance_end")
    print(f"Service: RSS {f.get('rss_start', '?')} KiB at start, {f.get('rss_end', '?')} KiB "
          f"at the end; open descriptors {f.get('fd_start', '?')} at start, "
          f"{f.get('fd_end', '?')} at the end (under the same load, before SIGTERM)" +
          ("" if same else f"; instance {f.get('instance_start')} at start, "
           f"{f.get('instance_end')} at the end: not comparable"))
    try:
        grow = int(f["fd_end"]) - int(f["fd_start"])
        rss = int(f["rss_end"]) - int(f["rss_start"])
        check(grow <= 20 if same else "n/a", "open descriptors at the end within 20 of the "
                                             "start", f"{grow:+d} (RSS {rss:+d} KiB)")
    except (KeyError, ValueError):
        check(False, "open descriptors at the end within 20 of the start", "not measured")

    # Documents.
    expected = {
        "soak-load": sum(n for k, n in lk.items() if k.startswith("200") or k == "503-timeout"),
        "soak-drain-load": sum(n for k, n in dload["replies"].items()
                               if k.startswith("200") or k == "503-timeout"),
        "soak-probe": sum(1 for r in probe_rows if r[5] == "routed"),
        "soak-wave": sum(1 for r in wave if r[7] == "routed")
        + sum(1 for r in slow if r[1] == "slow-body" and r[4] == "routed"),
        "soak-drain": sum(1 for r in drain if r[2] == "routed") + sum(int(r[3]) for r in loops),
    }
    sources = {"soak-load": "wrk", "soak-drain-load": "wrk through SIGTERM",
               "soak-probe": "the probe", "soak-wave": "malformed and slow-body clients",
               "soak-drain": "in-flight and keep-alive clients at SIGTERM"}
    print("Request log: replies of routed requests (200, binding 400, time-limit 503) against "
          "documents, by the userId each source sends")
    missing = extra = 0
    for tag, n in expected.items():
        got = docs.get(tag, 0)
        missing += max(0, n - got)
        extra += max(0, got - n)
        print(f"  {tag:16} replies {n:>8}  documents {got:>8}  difference {got - n:+7d}  "
              f"{sources[tag]}")
    others = {k: v for k, v in docs.items() if k not in expected and k != "total"}
    if others:
        print(f"  other userids: {others}")
    print(f"  documents in all: {docs.get('total', 'not counted')}")
    why = [", ".join(f"{tag} {docs.get(tag, 0) - n:+d}" for tag, n in expected.items()
                     if docs.get(tag, 0) < n)] if missing else []
    if crashes:
        why.append(f"{len(crashes)} crash(es), each losing the documents it held")
    if extra:
        why.append(f"{extra} documents more than replies: requests recorded whose reply "
                   "was not counted (in flight when wrk was stopped, cut by a crash, or "
                   "answered after the client gave up)")
    check(missing == 0 and "total" in docs, "answered requests without a document",
          f"{missing}" + (f" ({'; '.join(why)})" if why else ""))
    if metrics_on:
        dropped, refused = f.get("dropped", "?"), f.get("refused", "?")
        check(dropped == "0" and refused == "0", "documents dropped or refused by the "
                                                 "request log (its metrics)",
              f"request_log_dropped_docs_total {dropped}, request_log_refused_docs_total "
              f"{refused} (last scrape of each instance, summed)")
    else:
        check("n/a", "documents dropped or refused by the request log (its metrics)",
              "metrics listener off (METRICS=0)")

    # Backend outages.
    for e in events:
        if e[1] == "backend_up":
            r = recovery(probe, e[0], next_event(e[0]))
            check(r is not None and r <= 3.0, f"answers good again within 3 s of the "
                                              f"backend's return (away {e[2].get('down')} s)",
                  (f"not within {next_event(e[0]) - e[0]:.0f} s" if r is None else
                   f"{r:.1f} s") +
                  crashed_between(e[0] - 5, next_event(e[0])))

    # etcd and the gateway key.
    for e in events:
        if e[1] == "key_back":
            secs = e[2].get("secs", "never")
            up = max([x[0] for x in events if x[1] == "etcd_up" and x[0] <= e[0]] + [0])
            check(secs != "never" and float(secs) <= 15,
                  f"gateway key back within 15 s of etcd's return (away {e[2].get('down')} s, "
                  "lease 5 s)", (f"{secs} s, {e[2].get('how', '').replace('_', ' ')}"
                                 if secs != "never" else "not within 30 s") +
                  crashed_between(up - 11, e[0]))
        elif e[1] == "key_stays":
            check(e[2].get("present") == "yes", "gateway key still there 10 s later",
                  e[2].get("present", "?"))
        elif e[1] == "key_end":
            check(e[2].get("present") == "yes", "gateway key there before SIGTERM",
                  e[2].get("present", "?"))
        elif e[1] == "key_withdrawn":
            check(e[2].get("how") == "withdrawn", "gateway key withdrawn at SIGTERM",
                  e[2].get("how", "?").replace("_", " "))

    # MongoDB outage.
    for e in events:
        if e[1] == "mongo_saved":
            secs = e[2].get("secs")
            check(secs != "never", f"request log saving again after MongoDB's return (away "
                                   f"{e[2].get('down')} s)",
                  f"first new document {secs} s after" if secs != "never" else
                  "nothing new within 30 s")

    # The wave.
    failed = [r for r in wave if r[5] == "FAIL"]
    print(f"Malformed wave: {len(wave)} probes on the listeners "
          f"{', '.join(sorted({r[1] for r in wave}))}" +
          ("" if f.get("pprof") == "yes" else "; the profiling listener 0.0.0.0:6060 belonged "
           "to another process, not probed"))
    for r in wave:
        crash = {"elsewhere": " [the service died after the first try, not after the "
                 "second with the load paused]"}.get(r[10], "")
        print(f"  {r[5]:4} {r[1]:8} {r[2]:28} expect {r[3]:12} got {r[4]:9} {r[6]}{crash}")
    check(bool(wave) and not failed, "malformed requests answered as expected, service alive",
          f"{len(wave) - len(failed)}/{len(wave)}" +
          (": " + ", ".join(f"{r[2]}@{r[1]} ({r[6]})" for r in failed) if failed else ""))
    sb = [r for r in slow if r[1] == "slow-body"]
    sb_ok = [r for r in sb if r[3] in ("503", "408", "400", "413")]
    check(bool(sb) and len(sb_ok) == len(sb),
          "slow-body clients (a byte a second) answered by the time limit",
          f"{len(sb_ok)}/{len(sb)}: " + ", ".join(
              f"{k} {sum(1 for r in sb if r[3] == k)}" for k in sorted({r[3] for r in sb})))
    for kind in ("slow-header", "idle"):
        outcomes = {}
        for r in (r for r in slow if r[1] == kind):
            o = f"{r[2]} {re.sub(r' after .*', '', r[3])}"
            outcomes[o] = outcomes.get(o, 0) + 1
        if outcomes:
            print(f"  {kind} connections during the wave (25 s): " +
                  "; ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
    for e in events:
        if e[1] == "wave_end":
            r = recovery(probe, e[0], next_event(e[0]))
            check(r is not None and r <= 3.0, "answers good again within 3 s after the "
                                              "slow and malformed clients",
                  ("never" if r is None else f"{r:.1f} s") +
                  crashed_between(e[0], next_event(e[0])))

    # Descriptor exhaustion.
    for e in events:
        if e[1] == "emfile":
            check(float(e[2].get("during", 100)) <= 50,
                  "busiest thread while out of descriptors (wrk paused; a spinning accept "
                  "loop keeps one running)",
                  f"running or runnable {e[2].get('during')}% of the time ({e[2].get('base')}% "
                  f"just before), CPU {e[2].get('cpu')}% of a core ({e[2].get('cpu_base')}% "
                  "before)" + ("" if e[2].get("same_instance") == "yes" else
                               "; the service died meanwhile"))
        elif e[1] == "emfile_end":
            r = recovery(probe, e[0], next_event(e[0]))
            check(r is not None and r <= 3.0, "answers good again within 3 s after the "
                                              "descriptors came back",
                  ("never" if r is None else f"{r:.1f} s") +
                  crashed_between(e[0] - 5, next_event(e[0])))

    # The drain.
    ok = [r for r in drain if r[1] == "200" and r[3] == "envelope"]
    check(bool(drain) and len(ok) == len(drain),
          "requests in flight at SIGTERM answered (header and half the body sent before)",
          f"{len(ok)}/{len(drain)}: " + ", ".join(
              f"{k} {sum(1 for r in drain if r[1] == k)}" for k in sorted({r[1] for r in drain})))
    ends = {}
    for r in loops:
        ends[r[1]] = ends.get(r[1], 0) + 1
    unread = sum(n for k, n in ends.items() if k.startswith(("reset", "cut")))
    de = dload["errors"]
    check(bool(loops) and unread == 0,
          "keep-alive requests that had reached the service at SIGTERM answered",
          f"{unread} reset or cut; the {len(loops)} clients ended: " +
          ", ".join(f"{k} {n}" for k, n in sorted(ends.items())) +
          f" (\"closed before a reply\": sent as the service closed the idle connection); "
          f"wrk through SIGTERM: read errors {de['read']}, timeouts {de['timeout']}")
    check(exit_status == "0" and f.get("exit_secs", "never") != "never" and
          float(f.get("exit_secs", 99)) <= 15, "service ends within 15 s of SIGTERM, status 0",
          f"{f.get('exit_secs', '?')} s, exit status {exit_status}")

    print()
    print(f"{'':6}{'check':82} figure")
    for verdict, what, figure in checks:
        print(f"{verdict:6}{what:82} {figure}")
    failed_checks = [c for c in checks if c[0] == "FAIL"]
    print()
    print(f"{sum(1 for c in checks if c[0] == 'PASS')} of {len(checks)} checks passed" +
          (", failed: " + "; ".join(c[1] for c in failed_checks) if failed_checks else ""))
    return 1 if failed_checks else 0


def main(argv):
    commands = {"proxy": cmd_proxy, "probe": cmd_probe, "wave": cmd_wave, "slow": cmd_slow,
                "hold": cmd_hold, "drain": cmd_drain, "runnable": cmd_runnable,
                "report": cmd_report}
    if len(argv) < 2 or argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    return commands[argv[1]](*argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
