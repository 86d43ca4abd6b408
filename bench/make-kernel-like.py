#!/usr/bin/env python3
"""Writes a deterministic file that compresses like a kernel image: instruction-like words
from a small vocabulary, string tables and zero-filled alignment.

  make-kernel-like.py --size <bytes> --out <file>
"""
import argparse
import random
import struct


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=lambda s: int(s, 0), required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    rng = random.Random(20261221)
    opcodes = [rng.getrandbits(32) for _ in range(3000)]
    weights = [1 / (i + 1) for i in range(len(opcodes))]  # a few instructions dominate
    functions = [b"".join(struct.pack("<I", op) for op in rng.choices(opcodes, weights, k=rng.randint(16, 400)))
                 for _ in range(4000)]
    words = [b"error", b"device", b"memory", b"cpu", b"irq", b"driver", b"failed", b"init", b"%s: %d\n"]
    out = bytearray()
    while len(out) < a.size:
        kind = rng.random()
        if kind < 0.75:  # code: a function of instructions with small register/immediate fields
            body = bytearray(rng.choice(functions))
            for _ in range(rng.randint(0, 6)):  # a few changed instructions (offsets, registers)
                at = rng.randrange(0, len(body) // 4) * 4
                body[at:at + 4] = struct.pack("<I", rng.getrandbits(32))
            out += body
        elif kind < 0.9:  # read-only strings
            for _ in range(rng.randint(4, 60)):
                out += b" ".join(rng.choice(words) for _ in range(rng.randint(1, 8))) + b"\0"
        else:  # alignment and zeroed data
            out += bytes(rng.choice((64, 256, 4096)))
    with open(a.out, "wb") as f:
        f.write(out[:a.size])


if __name__ == "__main__":
    main()
