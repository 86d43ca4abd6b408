"""Boot overhead: the image phase, from the firmware starting the image to the kernel's
first instruction, on three roads to the same probe kernel:

  full   the unified image (mirvane-stub carrying tovak carrying the kernel)
  tovak  tovak alone
  floor  the floor loader (tests/boot/efi/floor-loader.cpp): copies the kernel carried
         in its own image into pages, exits boot services and jumps

each with a 1 MiB and a 32 MiB kernel (the probe padded with kernel-like filler), with
and without a TPM, and always with an RNG. Each setting keeps its own disk and variable
store across its boots, and its first boot is not counted: the figures are those of a
machine's every-day boot, after the first boot created the seed file, the boot-secret
mixin and the persistent variables. The test launcher loads the image, leaves the
generic timer's virtual count in TPIDR_EL0 just before StartImage, and the probe reads
the count again at its first instruction. Rows give the median over the rounds and the
ratio against the floor of the same payload and TPM setting; the "overhead" rows give
the road's time minus the floor's, its cost beyond the least a loader must do. Boots of
one round run one after the other, the roads interleaved, so load on the machine falls on
every road alike. Reports only.

  python3 bench/bench_boot.py --build <build dir> [--rounds N]   (or through bench/run.py)
"""
import pathlib
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import benchlib  # noqa: E402
from benchlib import boot  # noqa: E402

ROADS = ("full", "tovak", "floor")
PAYLOADS = ("1m", "32m")
PAYLOAD_NAMES = {"1m": "1 MiB", "32m": "32 MiB"}
CMDLINE = "console=ttyAMA0"
IMAGE = "image.efi"
DEFAULT_ROUNDS = 5


def make_images(ctx, work, payloads):
    """{(road, payload): image path}: the three roads' images for each payload."""
    mvimage = str(ctx.build / "tools" / "mvimage")
    images = {}
    for p in payloads:
        tovak = ctx.build / f"bench-tovak-probe-{p}.efi"
        kernel = ctx.build / "bench" / "boot" / f"probe-kernel-{p}.bin"
        full = work / f"full-{p}.efi"
        subprocess.run([mvimage, "--stub", str(ctx.build / "mirvane-stub.efi"), "--out", str(full),
                        "--section", ".osrel=ID=bench\n", "--section", f".cmdline={CMDLINE}",
                        "--section", f".tovak=@{tovak}"], check=True, stdout=subprocess.DEVNULL)
        floor = work / f"floor-{p}.efi"
        # The floor loader is no mirvane-stub and carries its kernel in a section of its own.
        subprocess.run([mvimage, "--stub", str(ctx.build / "tests" / "boot" / "floor-loader.efi"), "--any-stub",
                        "--any-tovak", "--out", str(floor), "--section", f".kernel=@{kernel}"], check=True,
                       stdout=subprocess.DEVNULL)
        images[("full", p)] = full
        images[("tovak", p)] = tovak
        images[("floor", p)] = floor
    return images


def make_disk(tools, work, image, road, name):
    """A disk whose ESP holds the launcher and the image, and the path of its own
    variable store (made at the first boot, then kept)."""
    options = CMDLINE if road == "tovak" else None
    disk = boot.build_disk(work / f"{name}.img", esp={IMAGE: image, "EFI/BOOT/BOOTAA64.EFI": tools.efi("launcher"),
                                                      "launch.txt": boot.launch_text("\\" + IMAGE, options)})
    return disk, work / f"{name}.vars"


def boot_ms(disk, vars_store, tpm):
    """The image phase of one boot in milliseconds, or None when the probe did not say."""
    r = boot.run(disk=disk, vars_store=vars_store, tpm=tpm, rng=True, timeout=300)
    report = r.probe
    if report is None or "entry-counter" not in report.values:
        return None
    start, entry, freq = report.int("launch-counter"), report.int("entry-counter"), report.int("counter-frequency")
    if not start or entry <= start or not freq:
        return None
    return (entry - start) * 1000.0 / freq


def run(ctx):
    ctx.build_targets("bench-boot")
    payloads = ("1m",) if ctx.quick else PAYLOADS
    tpms = (False,) if ctx.quick else (False, True)
    rounds = ctx.round_count(DEFAULT_ROUNDS)
    tools = boot.Tools(ctx.build, ctx.source)
    samples = {}
    with tempfile.TemporaryDirectory(prefix="bench-boot-") as tmp:
        work = pathlib.Path(tmp)
        images = make_images(ctx, work, payloads)
        settings = [(road, p, tpm) for p in payloads for tpm in tpms for road in ROADS]
        disks = {k: make_disk(tools, work, images[k[:2]], k[0], f"{k[0]}-{k[1]}-{int(k[2])}") for k in settings}
        for k in settings:  # the first boot of each machine, not counted
            boot_ms(*disks[k], k[2])
        for _ in range(rounds):
            for k in settings:
                ms = boot_ms(*disks[k], k[2])
                if ms is not None:
                    samples.setdefault(k, []).append(ms)
    return rows(samples, payloads, tpms, rounds)


def rows(samples, payloads, tpms, rounds):
    out = []
    for p in payloads:
        for tpm in tpms:
            setting = f"{PAYLOAD_NAMES[p]}, {'TPM' if tpm else 'no TPM'}"
            medians = {road: statistics.median(samples[(road, p, tpm)]) if samples.get((road, p, tpm)) else None
                       for road in ROADS}
            floor = medians["floor"]
            for road in ROADS:
                n = len(samples.get((road, p, tpm), ()))
                note = f"median of {n}/{rounds} boots" + ("; peer: floor" if road != "floor" else "")
                out.append(benchlib.Row(f"boot {road}, {setting}", medians[road], "ms",
                                        None if road == "floor" else floor,
                                        None if road == "floor" else benchlib.ratio(medians[road], floor), note))
            for road in ("full", "tovak"):
                if medians[road] is not None and floor is not None:
                    out.append(benchlib.Row(f"boot overhead {road}, {setting}", medians[road] - floor, "ms",
                                            note="road minus floor"))
    return out


if __name__ == "__main__":
    import argparse
    sys.path.insert(0, str(HERE))
    import run as runner  # noqa: E402

    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    c = benchlib.Context(build=pathlib.Path(a.build).resolve(), source=HERE.parent, quick=a.quick, rounds=a.rounds)
    print(runner.table(run(c)))
