"""The malformed wave: requests no client should send, to every listener, each judged
against what the service must do with it, with a crash told apart from one caused
elsewhere."""

import gzip
import os
import signal
import time

from soak.rawhttp import (ISCOLLED, OK_BODY, TAG_WAVE, UA, Reply, api_headers, chunked,
                          envelope_code, envelope_ok, exchange, request)


def probes(listener):
    """(name, request bytes, expectation) for one listener. Expectations:
    any: a reply or a closed connection, never a hang; error: 4xx, 501, 505 or a closed
    connection; reject: the same, refused by the server before any route (a malformed or
    ambiguous frame must not reach a handler); 413: 413 or a closed connection; binding:
    400 from the request binding; envelope: 200 with an envelope of error_code 0;
    envelope|400: either. Text in a JSON body that is not UTF-8 is read as JSON decoders
    read it, each bad byte as U+FFFD, so such a request is an envelope. (The body of a side
    listener's page is never read, so a bad chunk there may be answered.)"""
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
                     b'{"bids":"a\xff\xfe\xc3("}'), "envelope"),
            ("invalid-utf8-in-newest-city",
             request("POST", "/katn/base/newest",
                     api_headers(TAG_WAVE, b'{"city":"\xe6\xb7\xb1\xff","isSearch":1}'),
                     b'{"city":"\xe6\xb7\xb1\xff","isSearch":1}'), "envelope"),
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
    if ok200 and expect in ("envelope", "envelope|400") \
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
                if envelope == "envelope" and envelope_code(r.body) != 0:
                    wrong = wrong or f"error_code {envelope_code(r.body)}"
            log.write("\t".join(["RESULT", listener, name, expect, r.text(),
                                 "FAIL" if wrong else "pass", wrong,
                                 "routed" if listener == "api" and r.routed() else "-",
                                 envelope, f"{r.after:.2f}", crash]) + "\n")
            log.flush()
    return 0
