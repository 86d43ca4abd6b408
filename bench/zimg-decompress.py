#!/usr/bin/env python3
"""Decompression throughput of tovak's zstd build inside QEMU (AAVMF, cortex-a57), reported
with the throughput of a plain memory copy of the same size measured in the same boot, and
their ratio. Reports only; it never fails on a figure.

  zimg-decompress.py --build <build dir>
"""
import argparse
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "boot"))
import lib as boot  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    build = pathlib.Path(ap.parse_args().build).resolve()
    subprocess.run(["cmake", "--build", str(build), "--target", "bench-zimg"], check=True)
    esp = {"EFI/BOOT/BOOTAA64.EFI": build / "bench" / "zimg-bench.efi"}
    r = boot.run(esp=esp, timeout=600)
    values = {}
    for line in r.serial.splitlines():
        if line.startswith("@@BENCH "):
            _, key, value = line.split()
            values[key] = int(value)
    if values.get("status", -1) != 0 or "decompress-ticks" not in values:
        print("benchmark did not run:", values)
        print(r.serial[-2000:])
        return 1
    freq = values["frequency"]
    mib = values["bytes"] / (1 << 20)
    dec = mib / (values["decompress-ticks"] / freq)
    copy = mib / (values["copy-ticks"] / freq)
    print(f"payload: {values['compressed-bytes']} bytes compressed, {values['bytes']} bytes decompressed")
    print(f"zstd decompression: {dec:.1f} MiB/s")
    print(f"memory copy:        {copy:.1f} MiB/s")
    print(f"ratio decompression/copy: {dec / copy:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
