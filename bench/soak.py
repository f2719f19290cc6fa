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

The commands live in bench/soak/: rawhttp (HTTP over a raw socket, the envelope check),
wave, clients, drain, proxy, and the report (report_inputs, report_traffic,
report_faults, report).
"""

import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from soak.clients import cmd_hold, cmd_probe, cmd_runnable, cmd_slow
from soak.drain import cmd_drain
from soak.proxy import cmd_proxy
from soak.report import cmd_report
from soak.wave import cmd_wave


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
