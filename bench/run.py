#!/usr/bin/env python3
"""Runs every benchmark (bench/bench_<name>.py, see benchlib.py) and prints one table.
Reports only: the exit status is 0 whatever the figures, and a benchmark that could not
run shows as a row with its reason.

  run.py --build <build dir> [--source <dir>] [--only <name>[,<name>]] [--quick] [--rounds N]
"""
import argparse
import importlib
import os
import pathlib
import signal
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import benchlib  # noqa: E402


def modules(only, error):
    """The benchmarks to run: all, or those --only names; error() refuses an unknown name."""
    names = sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))
    if only is None:
        return names
    wanted = [n for n in only.split(",") if n]
    unknown = set(wanted) - set(names)
    if unknown or not wanted:
        error(f"--only: no such benchmark: {', '.join(sorted(unknown)) or repr(only)} (have: {', '.join(names)})")
    return [n for n in names if n in wanted]


def run_one(name, ctx):
    start = time.monotonic()
    try:
        rows = importlib.import_module("bench_" + name).run(ctx)
    except Exception as e:  # a benchmark reports; it never stops the others
        traceback.print_exc()
        rows = [benchlib.Row(name, None, "", note=f"did not run: {type(e).__name__}: {e}")]
    print(f"[{name}: {len(rows)} rows in {time.monotonic() - start:.0f} s]", file=sys.stderr, flush=True)
    return rows


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, float) and not v.is_integer():
        return f"{v:.3f}" if abs(v) < 10 else f"{v:.1f}"
    return f"{int(v)}"


def table(rows):
    head = ("benchmark", "value", "unit", "peer", "ratio", "note")
    cells = [head] + [(r.name, fmt(r.value), r.unit, fmt(r.peer),
                       "-" if r.ratio is None else f"{r.ratio:.3f}", r.note) for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(head))]
    right = {1, 3, 4}
    lines = []
    for n, c in enumerate(cells):
        lines.append("  ".join(c[i].rjust(widths[i]) if i in right else c[i].ljust(widths[i])
                               for i in range(len(head))).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def positive_count(text):
    try:
        n = int(text, 10)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a positive number of rounds")
    return n


def main():
    # The name a user typed: scripts/bench.sh passes its own.
    ap = argparse.ArgumentParser(prog=os.environ.get("MIRVANE_BENCH_PROG"), usage=os.environ.get("MIRVANE_BENCH_USAGE"))
    ap.add_argument("--build")
    ap.add_argument("--source", default=str(HERE.parent))
    ap.add_argument("--only", help="comma-separated benchmark names")
    ap.add_argument("--quick", action="store_true", help="tiny payloads, one round")
    ap.add_argument("--rounds", type=positive_count)
    ap.add_argument("--check-only", action="store_true", help="check the arguments, run nothing")
    a = ap.parse_args()
    names = modules(a.only, ap.error)
    if a.check_only:
        return 0
    if not a.build:
        ap.error("the following arguments are required: --build")
    ctx = benchlib.Context(build=pathlib.Path(a.build).resolve(), source=pathlib.Path(a.source).resolve(),
                           quick=a.quick, rounds=a.rounds)
    # A run ended from outside unwinds like an error, so each benchmark removes its work
    # directory (disk images of a few hundred MiB) on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    rows = []
    for name in names:
        rows += run_one(name, ctx)
    print(table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
