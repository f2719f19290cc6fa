"""Requests in flight at SIGTERM: half-sent requests finished after it, and keep-alive
clients sending through it."""

import os
import socket
import threading
import time

from soak.rawhttp import (HOST, ISCOLLED, OK_BODY, Reply, api_headers, connect_error,
                          envelope_ok, read_reply, request)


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
