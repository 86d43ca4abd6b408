"""Decompression throughput of tovak's zstd build against the reference build of the same
zstd version, in the same guest: the driver bench/decompress-bench.efi starts both decoder
images (bench/decoder.cpp linked with tovak's zstd objects and runtime, and with the
reference objects) on each payload in interleaved rounds, each timing its one
decompression call with the generic timer. Payloads are packed by zimg-pack as tovak's
images are (its default level, content checksum on, so both decoders verify it).

Rows: MiB/s of tovak's decoder per payload (median of the rounds), the reference's as the
peer, and tovak / reference as the ratio."""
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
ROUNDS = 5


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
        tmp = packed.with_suffix(".tmp")
        subprocess.run([str(ctx.build / "tools" / "zimg-pack"), "payload", "--kernel", str(raw), "--out-bin", str(tmp),
                        "--out-asm", str(work / "unused.S")], check=True, stdout=subprocess.DEVNULL)
        os.replace(tmp, packed)
        raw.unlink()
    return packed


def _runs(lines):
    """{(decoder, payload): [(ticks, produced, failed, status)]} from the "run" lines."""
    out = {}
    for line in lines:
        f = line.split()
        if f[0] == "run":
            _, d, p, ticks, produced, failed, status = map(int, f[1:])
            out.setdefault((d, p), []).append((ticks, produced, failed, status))
    return out


def run(ctx):
    ctx.build_targets("bench-decompress-bench", "bench-decoder-tovak", "bench-decoder-reference", "tool-zimg-pack")
    size = QUICK_BYTES if ctx.quick else PAYLOAD_BYTES
    rounds = ctx.round_count(ROUNDS)
    bench_dir = ctx.build / "bench"
    esp = {"EFI/BOOT/BOOTAA64.EFI": bench_dir / "decompress-bench.efi", "rounds": f"{rounds}\n".encode()}
    for i, d in enumerate(DECODERS):
        esp[f"decoder-{i}.efi"] = bench_dir / f"decoder-{d}.efi"
    for i, (name, make) in enumerate(PAYLOADS):
        esp[f"payload-{i}.zst"] = _packed(ctx, name, make, size)
    esp_mib = 16 + sum(os.path.getsize(v) for v in esp.values() if not isinstance(v, bytes)) // MIB
    with tempfile.TemporaryDirectory(prefix="bench-decompress-") as tmp:
        disk = benchlib.boot.build_disk(os.path.join(tmp, "disk.img"), esp=esp, esp_mib=esp_mib)
        r = benchlib.boot.run(disk=disk, timeout=120 + 60 * rounds * (1 if ctx.quick else 8))
    lines = r.framed("BENCH")
    fields = {l.split()[0]: l.split()[1:] for l in lines}
    if fields.get("status") != ["0"] or "frequency" not in fields:
        tail = r.serial.strip().splitlines()[-3:]
        return [benchlib.Row("decompress", None, "MiB/s", note=f"did not run: {fields.get('status')} {tail}")]
    freq = int(fields["frequency"][0])
    runs = _runs(lines)
    rows = []
    for p, (name, _) in enumerate(PAYLOADS):
        speeds, bad = [], []
        for d in range(len(DECODERS)):
            results = runs.get((d, p), [])
            good = [t for t, produced, failed, status in results if not failed and not status and produced == size]
            if len(good) != len(results) or not good:
                bad.append(DECODERS[d])
            speeds.append(statistics.median(size / MIB / (t / freq) for t in good) if good else None)
        note = f"median of {rounds} rounds, {size // MIB} MiB"
        if bad:
            note += "; failed runs: " + ", ".join(bad)
        rows.append(benchlib.Row(f"decompress {name} (tovak / reference zstd)", speeds[0], "MiB/s", speeds[1],
                                 benchlib.ratio(speeds[0], speeds[1]), note))
    return rows
