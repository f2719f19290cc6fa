"""The report's account of the traffic: replies by status and source, envelopes, crashes,
memory and descriptors, and the request log's documents against the replies."""

from soak.report_inputs import status_of


def replies(run, check):
    load, dload, probe_rows, wave, slow = run.load, run.dload, run.probe_rows, run.wave, run.slow
    drain, loops = run.drain, run.loops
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


def envelopes(run, check):
    load, dload, probe_rows, wave, drain = run.load, run.dload, run.probe_rows, run.wave, run.drain
    loops = run.loops
    lk = load["replies"]
    bad = (lk.get("200-not-envelope", 0) + dload["replies"].get("200-not-envelope", 0)
           + sum(1 for r in probe_rows if r[4] == "not-envelope")
           + sum(1 for r in wave if r[8] == "not-envelope")
           + sum(1 for r in drain if r[3] == "not-envelope")
           + sum(int(r[4]) for r in loops))
    note = " | ".join(load["samples"][:2] + dload["samples"][:1])
    check(bad == 0, "200 replies that are not valid envelopes",
          f"{bad}" + (f": {note}" if note else ""))


def crash_list(run, check):
    crashes, startfails = run.crashes, run.startfails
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
    check(len(crashes) == 0, "crashes of the service (deaths after it listened, "
                             "before SIGTERM)",
          f"{len(crashes)}" + (": " + ", ".join(f"{sum(p.values())} x {s}"
                                                 for (s, _), p in groups.items())
                               if crashes else ""))


def memory(run, check):
    f = run.f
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


def documents(run, check):
    f, load, dload, probe_rows, wave = run.f, run.load, run.dload, run.probe_rows, run.wave
    slow, drain, loops, crashes, docs = run.slow, run.drain, run.loops, run.crashes, run.docs
    metrics_on = run.metrics_on
    lk = load["replies"]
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
