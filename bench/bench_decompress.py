"""Decompression throughput of tovak's zstd build against the reference build of the same
zstd version, in the same guest: the driver bench/decompress-bench.efi loads both decoder
images (bench/decoder.cpp linked with tovak's zstd objects and runtime, and with the
reference objects) and calls them on each payload in interleaved rounds, each timing its
one decompression call with the generic timer. Payloads are packed by zimg-pack as tovak's
images are (its default level, content checksum on, so both decoders verify it).

Rows: MiB/s of tovak's decoder per payload (median of the rounds), the reference's as the
peer, and as the ratio the median of the rounds' tovak / reference ratios (the two run
back to back in each round, so a load change on the host shifts both)."""
import os
import random
import statistics
import subprocess
import tempfile

import benchlib

MIB = 1 << 20
PAYLOAD_BYTES = 32 * MIB
QUICK_BYTES = 1 * MIB
DECODERS = ("tovak", "reference")  # decoder-<i>.efi in this order
ROUNDS = 11


def _kernel_like(ctx, size, out):
    subprocess.run(["python3", str(ctx.source / "bench" / "make-kernel-like.py"), "--size", str(size),
                    "--out", str(out)], check=True)


def _incompressible(ctx, size, out):
    out.write_bytes(random.Random(20261226).randbytes(size))


PAYLOADS = (("kernel-like", _kernel_like), ("incompressible", _incompressible))


def _packed(ctx, name, make, size):
    """The payload as zimg-pack writes it (frame + size trailer), made once per size."""
    work = ctx.build / "bench" / "payloads"
    work.mkdir(parents=True, exist_ok=True)
    packed = work / f"{name}-{size}.zst"
    if not packed.exists():
        raw = work / f"{name}-{size}.bin"
        make(ctx, size, raw)
        tmp = packed.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run([str(ctx.build / "tools" / "zimg-pack"), "payload", "--kernel", str(raw), "--out-bin", str(tmp),
                        "--out-asm", str(tmp.with_suffix(".S"))], check=True, stdout=subprocess.DEVNULL)
        os.replace(tmp, packed)
        raw.unlink()
        tmp.with_suffix(".S").unlink()
    return packed


def _runs(lines):
    """{(round, decoder, payload): (ticks, produced, ok)} from the "run" lines; ok when the
    decoder ran and zstd reported no error (the frame's checksum included)."""
    out = {}
    for line in lines:
        f = line.split()
        if f[0] == "run":
            rnd, d, p, ticks, produced, failed, status = map(int, f[1:])
            out[(rnd, d, p)] = (ticks, produced, not failed and not status)
    return out


def _speeds(runs, rounds, decoders, p, size, freq):
    """[[MiB/s of decoder d in round r, or None when that run failed]] for payload p; round
    0 is the warm-up and is left out."""
    out = []
    for d in range(decoders):
        row = []
        for rnd in range(1, rounds + 1):
            ticks, produced, ok = runs.get((rnd, d, p), (0, 0, False))
            row.append(size / MIB / (ticks / freq) if ok and produced == size and ticks else None)
        out.append(row)
    return out


def measure(ctx, decoders, rounds):
    """Boots the driver with bench/decoder-<name>.efi for each name for a warm-up round (the
    emulator translates each decoder's code on first use) and the given rounds; returns
    (payload size, {payload name: speeds as _speeds gives them}) or a reason string when
    it did not run."""
    size = QUICK_BYTES if ctx.quick else PAYLOAD_BYTES
    bench_dir = ctx.build / "bench"
    esp = {"EFI/BOOT/BOOTAA64.EFI": bench_dir / "decompress-bench.efi", "rounds": f"{rounds + 1}\n".encode()}
    for i, d in enumerate(decoders):
        esp[f"decoder-{i}.efi"] = bench_dir / f"decoder-{d}.efi"
    for i, (name, make) in enumerate(PAYLOADS):
        esp[f"payload-{i}.zst"] = _packed(ctx, name, make, size)
    esp_mib = 16 + sum(os.path.getsize(v) for v in esp.values() if not isinstance(v, bytes)) // MIB
    with tempfile.TemporaryDirectory(prefix="bench-decompress-") as tmp:
        disk = benchlib.boot.build_disk(os.path.join(tmp, "disk.img"), esp=esp, esp_mib=esp_mib)
        r = benchlib.boot.run(disk=disk, timeout=120 + 10 * rounds * len(decoders))
    lines = r.framed("BENCH")
    fields = {l.split()[0]: l.split()[1:] for l in lines}
    if fields.get("status") != ["0"] or "frequency" not in fields:
        return f"did not run: status {fields.get('status')}, {r.serial.strip().splitlines()[-3:]}"
    freq = int(fields["frequency"][0])
    runs = _runs(lines)
    return size, {name: _speeds(runs, rounds, len(decoders), p, size, freq) for p, (name, _) in enumerate(PAYLOADS)}


def run(ctx):
    ctx.build_targets("bench-decompress-bench", "bench-decoder-tovak", "bench-decoder-reference", "tool-zimg-pack")
    rounds = ctx.round_count(ROUNDS)
    result = measure(ctx, DECODERS, rounds)
    if isinstance(result, str):
        return [benchlib.Row("decompress", None, "MiB/s", note=result)]
    size, by_payload = result
    rows = []
    for name, (tovak, reference) in by_payload.items():
        ratios = [t / r for t, r in zip(tovak, reference) if t and r]
        good = [[v for v in speeds if v] for speeds in (tovak, reference)]
        note = f"{size // MIB} MiB, medians of {rounds} rounds after a warm-up; ratio: median of the rounds' ratios"
        failed = [d for d, speeds in zip(DECODERS, (tovak, reference)) if None in speeds]
        if failed:
            note += "; failed runs: " + ", ".join(failed)
        rows.append(benchlib.Row(f"decompress {name} (tovak / reference zstd)",
                                 statistics.median(good[0]) if good[0] else None, "MiB/s",
                                 statistics.median(good[1]) if good[1] else None,
                                 statistics.median(ratios) if ratios else None, note))
    return rows
