"""What the kernel finds of tovak's measurements: the tagged events and the final events
recorded after tovak copied the event log, as the probe reports them."""
import struct

from lib import tpm

EVENT_LOG_TABLE = "b7799cb0-eca2-4943-9667-1fae07b747fa"
FINAL_EVENTS_TABLE = "1e2ed096-30e2-4254-bd89-863bbef82325"
EV_EVENT_TAG = 6
TAG_INITRD = 0x8F3B22EC
TAG_LOAD_OPTIONS = 0x8F3B22ED


def tagged(event):
    """(tag, text) of an EV_EVENT_TAG event's data."""
    tag, size = struct.unpack_from("<II", event.data, 0)
    return tag, event.data[8:8 + size]


def final_events(final, preboot_size):
    """The final events recorded after tovak copied the log (the dump runs on past the
    last one, so only NumberOfEvents records are read)."""
    raw = bytes.fromhex(final["events"])
    count = int(final["number-of-events"], 0)
    events, off = [], 0
    for _ in range(count):
        start = off
        pcr, type_, n = struct.unpack_from("<III", raw, off)
        off += 12
        digests = {}
        for _ in range(n):
            (alg,) = struct.unpack_from("<H", raw, off)
            digests[alg] = raw[off + 2:off + 2 + tpm.DIGEST_SIZES[alg]]
            off += 2 + tpm.DIGEST_SIZES[alg]
        (size,) = struct.unpack_from("<I", raw, off)
        off += 4
        if start >= preboot_size:
            events.append(tpm.Event(pcr, type_, digests, raw[off:off + size]))
        off += size
    return events
