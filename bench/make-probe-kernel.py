#!/usr/bin/env python3
"""Writes a kernel image of a given size for the boot benchmarks: the probe kernel at
offset 0 (it is entered there and never reads beyond itself), then kernel-like filler
from make-kernel-like.py, so the image compresses like a kernel of that size.

  make-probe-kernel.py --probe <probe.bin> --size <bytes> --out <file>
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--size", type=lambda s: int(s, 0), required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    probe = pathlib.Path(a.probe).read_bytes()
    if len(probe) > a.size:
        sys.exit(f"the probe ({len(probe)} bytes) does not fit into {a.size} bytes")
    with tempfile.TemporaryDirectory() as tmp:
        filler = pathlib.Path(tmp) / "filler.bin"
        subprocess.run([sys.executable, str(HERE / "make-kernel-like.py"), "--size", str(a.size - len(probe)),
                        "--out", str(filler)], check=True)
        pathlib.Path(a.out).write_bytes(probe + filler.read_bytes())


if __name__ == "__main__":
    main()
