"""What one soak left in its folder, read for the report, and the list of checks the
report fills."""

import os
import re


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


class Run:
    """Every file of the soak's folder D, read."""

    def __init__(self, d):
        f = facts(os.path.join(d, "facts"))
        events = []
        for line in read_lines(os.path.join(d, "events")):
            parts = line.split()
            if len(parts) >= 2:
                events.append((float(parts[0]), parts[1],
                               dict(p.split("=", 1) for p in parts[2:] if "=" in p)))
        load = wrk_summary(os.path.join(d, "wrk-load.out"))
        dload = wrk_summary(os.path.join(d, "wrk-drain.out"))
        probe_rows = [r for r in (line.split("\t")
                                  for line in read_lines(os.path.join(d, "probe")))
                      if len(r) == 6]
        probe = [(float(r[0]), r[2] == "200" and r[3] == "0") for r in probe_rows]
        wave = [r for r in (line.split("\t") for line in read_lines(os.path.join(d, "wave")))
                if r[0] == "RESULT" and len(r) == 11]
        slow = [r for r in (line.split("\t") for line in read_lines(os.path.join(d, "slow")))
                if len(r) == 6]
        drain_lines = [line.split("\t") for line in read_lines(os.path.join(d, "drain"))]
        drain = [r for r in drain_lines if r[0] == "DRAIN" and len(r) == 5]
        loops = [r for r in drain_lines if r[0] == "LOOP" and len(r) == 5]
        crashes = [r for r in (line.split("\t")
                               for line in read_lines(os.path.join(d, "crashes")))
                   if len(r) == 5]
        startfails = [line.split("\t") for line in read_lines(os.path.join(d, "startfails"))]
        docs = {}
        for line in read_lines(os.path.join(d, "docs")):
            k, _, n = line.partition(" ")
            if n.strip().isdigit():
                docs[k] = int(n)
        metrics_on = f.get("metrics") == "1"
        self.f, self.events, self.load, self.dload = f, events, load, dload
        self.probe_rows, self.probe, self.wave, self.slow = probe_rows, probe, wave, slow
        self.drain, self.loops, self.crashes, self.startfails = drain, loops, crashes, startfails
        self.docs, self.metrics_on = docs, metrics_on
        self.end_t = max([e[0] for e in events] + [0])
        self.crash_times = [float(c[0]) for c in crashes]

    def next_event(self, t):
        """The next event after t that changes what the probe gets."""
        return min([x[0] for x in self.events if x[0] > t + 1 and x[1] in (
            "backend_down", "wave_start", "slow_start", "emfile", "sigterm")] + [self.end_t])

    def crashed_between(self, a, b):
        n = sum(1 for t in self.crash_times if a <= t <= b)
        return f" ({n} crash(es) of the service meanwhile)" if n else ""


class Checks:
    """The report's checks, in order: a verdict (PASS, FAIL or a word of its own), what is
    checked and the figure found."""

    def __init__(self):
        self.rows = []

    def __call__(self, ok, what, figure):
        self.rows.append(("PASS" if ok is True else "FAIL" if ok is False else ok, what, figure))
