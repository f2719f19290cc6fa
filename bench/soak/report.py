"""The soak's report: one table with a PASS or FAIL per check; exit status 1 when one
failed."""

from soak import report_faults, report_traffic
from soak.report_inputs import Checks, Run

# In the order they print and check.
SECTIONS = [report_traffic.replies, report_traffic.envelopes, report_traffic.crash_list,
            report_traffic.memory, report_traffic.documents, report_faults.outages,
            report_faults.wave_and_slow, report_faults.descriptors,
            report_faults.drain_at_sigterm]


def cmd_report(d):
    run = Run(d)
    check = Checks()
    for section in SECTIONS:
        section(run, check)
    checks = check.rows

    print()
    print(f"{'':6}{'check':82} figure")
    for verdict, what, figure in checks:
        print(f"{verdict:6}{what:82} {figure}")
    failed_checks = [c for c in checks if c[0] == "FAIL"]
    print()
    print(f"{sum(1 for c in checks if c[0] == 'PASS')} of {len(checks)} checks passed" +
          (", failed: " + "; ".join(c[1] for c in failed_checks) if failed_checks else ""))
    return 1 if failed_checks else 0
