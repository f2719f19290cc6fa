"""The report's account of the faults: the backend, etcd and MongoDB outages, the malformed
wave and slow clients, the descriptor exhaustion and the drain at SIGTERM."""

import re

from soak.report_inputs import recovery

# The backend method's breaker keeps an outage's failures for its window (10 s), so answers
# are good again within about that long of the backend's return, not at once.
BACKEND_RECOVERY = 12.0


def outages(run, check):
    events, probe, next_event = run.events, run.probe, run.next_event
    crashed_between = run.crashed_between
    for e in events:
        if e[1] == "backend_up":
            r = recovery(probe, e[0], next_event(e[0]))
            check(r is not None and r <= BACKEND_RECOVERY,
                  f"answers good again within {BACKEND_RECOVERY:.0f} s of the backend's return "
                  f"(away {e[2].get('down')} s; the breaker's window is 10 s)",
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


def wave_and_slow(run, check):
    f, events, probe, wave, slow = run.f, run.events, run.probe, run.wave, run.slow
    next_event, crashed_between = run.next_event, run.crashed_between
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


def descriptors(run, check):
    events, probe, next_event = run.events, run.probe, run.next_event
    crashed_between = run.crashed_between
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


def drain_at_sigterm(run, check):
    f, dload, drain, loops = run.f, run.dload, run.drain, run.loops
    exit_status = f.get("exit_status", "?")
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
