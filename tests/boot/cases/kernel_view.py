"""What the probe kernel finds on the whole road: its command line and the measurements
of the whole event log (those tovak copied and those recorded after)."""
from lib import case, tpm
from tovak_log import EVENT_LOG_TABLE, FINAL_EVENTS_TABLE, final_events


def bootargs(r):
    """The "bootargs" text of /chosen; the check fails when the probe did not run."""
    report = r.probe
    case.check(report is not None and report.complete, "the probe did not run", r)
    case.check("bootargs" in report.chosen, "no bootargs in /chosen", r)
    return report.dt_string("/chosen", "bootargs")


def pcr_events(r, pcr):
    """The events of one PCR in the whole log."""
    report = r.probe
    log = report.tables.get(EVENT_LOG_TABLE)
    case.check(log is not None and FINAL_EVENTS_TABLE in report.tables, "no event-log tables", r)
    events = tpm.parse_event_log(bytes.fromhex(log["log"]))
    events += final_events(report.tables[FINAL_EVENTS_TABLE], int(log["final-events-preboot-size"], 0))
    return [e for e in events if e.pcr == pcr]
