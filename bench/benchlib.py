"""What the benchmark modules share: the row they return, the run context, building a
target and booting an EFI application that prints "@@BENCH <key> <value>" lines.

A benchmark is a module bench/bench_<name>.py with a function

    def run(ctx: benchlib.Context) -> list[benchlib.Row]

that measures and returns its rows; bench/run.py finds every such module, runs it and
prints one table. A benchmark reports and never fails: a module that cannot measure
returns a row whose note says why (or raises; the runner turns that into such a row).
"""
import dataclasses
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "boot"))
import lib as boot  # noqa: E402  (the boot-test harness: one QEMU boot of AAVMF)


@dataclasses.dataclass
class Row:
    """One line of the table: what was measured, its value and unit, the peer's value
    measured in the same run (None without a peer) and value / peer (or as the module
    defines it for figures where less is better; the note says so)."""
    name: str
    value: float | None
    unit: str
    peer: float | None = None
    ratio: float | None = None
    note: str = ""


@dataclasses.dataclass
class Context:
    build: pathlib.Path      # the build directory (configured, `all` built)
    source: pathlib.Path     # the source tree
    quick: bool = False      # tiny payloads and one round: checks that a module runs
    rounds: int | None = None  # rounds asked for on the command line (None: the module's own)

    def build_targets(self, *targets):
        """Builds the given CMake targets (benchmarks are not part of `all`)."""
        subprocess.run(["cmake", "--build", str(self.build), "--target", *targets], check=True,
                       stdout=subprocess.DEVNULL)

    def round_count(self, default):
        if self.quick:
            return 1
        return self.rounds or default


def boot_fields(esp, timeout=900, **kwargs):
    """Boots once with the given ESP files and returns ({key: int} of the "@@BENCH" lines,
    the boot result). Later lines of a key replace earlier ones; see bench_lines for all."""
    r = boot.run(esp=esp, timeout=timeout, **kwargs)
    values = {}
    for line in r.framed("BENCH"):
        key, _, value = line.partition(" ")
        try:
            values[key] = int(value.strip())
        except ValueError:
            pass
    return values, r


def ratio(value, peer):
    if value is None or not peer:
        return None
    return value / peer
