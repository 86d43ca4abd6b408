"""The probe kernel's report: framed lines on the serial console.

    @@PROBE-BEGIN
    @@PROBE <key> <value>                     scalar facts (load-address, x0..x3, dt-size,
                                              device-tree none, system-table, ...)
    @@PROBE dt <path> <property> <hex bytes>  one line per device-tree property
    @@PROBE table <guid>                      one line per configuration table
    @@PROBE table <guid> <key> <value>        contents of a known table
    @@PROBE variable <guid> <name> <attributes> <hex data>   (or "error <status>")
    @@PROBE-END <status>

parse(serial) -> Report or None when no report began:
    report.values  {key: value string}, first value per key
    report.dt      {node path: {property: bytes}}
    report.tables  {guid (lower case): {key: value string}}
    report.variables {(guid, name): (attributes, bytes)}, read through the runtime
                   services; (None, status) when GetVariable failed
    report.complete   True when @@PROBE-END was seen; report.status its status
    report.int(key)   the value as an integer (0x... hex or decimal)
    report.chosen     report.dt.get("/chosen", {})
    report.dt_string(path, prop)   a NUL-terminated string property (first string)
    report.dt_strings(path, prop)  a string-list property
    report.dt_u64(path, prop) / dt_u32  a big-endian cell property
"""
import re

_LINE = re.compile(r"^@@PROBE (\S+)(?: (.*))?$")


class Report:
    def __init__(self):
        self.values = {}
        self.dt = {}
        self.tables = {}
        self.variables = {}
        self.complete = False
        self.status = None
        self.lines = []

    def int(self, key):
        return int(self.values[key], 0)

    @property
    def chosen(self):
        return self.dt.get("/chosen", {})

    def dt_strings(self, path, prop):
        raw = self.dt[path][prop]
        return [s.decode("utf-8", "replace") for s in raw.rstrip(b"\0").split(b"\0")]

    def dt_string(self, path, prop):
        return self.dt_strings(path, prop)[0]

    def dt_u64(self, path, prop):
        raw = self.dt[path][prop]
        if len(raw) != 8:
            raise ValueError(f"{path}:{prop} is {len(raw)} bytes, not 8")
        return int.from_bytes(raw, "big")

    def dt_u32(self, path, prop):
        raw = self.dt[path][prop]
        if len(raw) != 4:
            raise ValueError(f"{path}:{prop} is {len(raw)} bytes, not 4")
        return int.from_bytes(raw, "big")

    def _add(self, key, rest):
        self.lines.append((key, rest))
        if key == "dt":
            path, prop, *value = rest.split(" ", 2)
            self.dt.setdefault(path, {})[prop] = bytes.fromhex(value[0] if value else "")
        elif key == "table":
            guid, *kv = rest.split(" ", 2)
            entry = self.tables.setdefault(guid.lower(), {})
            if len(kv) == 2:
                entry.setdefault(kv[0], kv[1])
        elif key == "variable":
            guid, name, first, *value = rest.split(" ", 3)
            if first == "error":
                self.variables[(guid.lower(), name)] = (None, int(value[0], 0))
            else:
                self.variables[(guid.lower(), name)] = (int(first, 0), bytes.fromhex(value[0] if value else ""))
        else:
            self.values.setdefault(key, rest)


def parse(serial):
    report = None
    for line in serial.splitlines():
        line = line.strip()
        if line == "@@PROBE-BEGIN":
            report = Report()  # the last report wins
            continue
        if report is None:
            continue
        if line.startswith("@@PROBE-END"):
            report.complete = True
            report.status = line[len("@@PROBE-END"):].strip() or None
            continue
        m = _LINE.match(line)
        if m and not report.complete:
            report._add(m.group(1), m.group(2) or "")
    return report
