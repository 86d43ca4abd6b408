#!/usr/bin/env python3
"""Checks the zimg images the build made, that `zimg-pack pack` makes the same image from the
same kernel, and the packer's refusals of bad input.

  check-zimg-pack.py --build <build dir>
"""
import argparse
import os
import pathlib
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

FAILURES = []


def check(cond, message):
    if not cond:
        FAILURES.append(message)


def u16(b, off):
    return struct.unpack_from("<H", b, off)[0]


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def sections(b):
    pe = u32(b, 0x3C)
    count = u16(b, pe + 6)
    table = pe + 24 + u16(b, pe + 20)
    out = []
    for i in range(count):
        h = table + 40 * i
        name = b[h:h + 8].rstrip(b"\0").decode()
        vsize, va, raw, ptr = struct.unpack_from("<IIII", b, h + 8)
        out.append((name, vsize, va, raw, ptr, u32(b, h + 36)))
    return out


def check_layout(path, kernel):
    b = path.read_bytes()
    name = path.name
    check(b[0:2] == b"MZ" and b[4:8] == b"zimg", f"{name}: no MZ/zimg tag")
    off, size = u32(b, 8), u32(b, 12)
    check(b[0x18:0x38] == b"zstd".ljust(32, b"\0"), f"{name}: compression name")
    check(u32(b, 0x38) == 0x818223CD and u32(b, 0x3C) == 0x40, f"{name}: magic or PE offset")
    pe = 0x40
    opt = pe + 24
    check(b[pe:pe + 4] == b"PE\0\0" and u16(b, pe + 4) == 0xAA64, f"{name}: PE signature or machine")
    check(u16(b, pe + 20) == 0xA0 and u16(b, pe + 22) == 0x0206, f"{name}: optional header size or flags")
    check(u16(b, opt) == 0x20B, f"{name}: not PE32+")
    check(u32(b, opt + 16) == 0x1028, f"{name}: entry point {u32(b, opt + 16):#x}")
    check(struct.unpack_from("<Q", b, opt + 24)[0] == 0, f"{name}: image base")
    check(u32(b, opt + 32) == 0x1000 and u32(b, opt + 36) == 0x200, f"{name}: alignments")
    check(u16(b, opt + 44) == 3, f"{name}: MajorImageVersion")
    check(u16(b, opt + 68) == 10 and u16(b, opt + 70) == 0x0100, f"{name}: subsystem or NX_COMPAT")
    check(u32(b, opt + 108) == 6, f"{name}: data directory count")
    check(all(u32(b, opt + 112 + 8 * i + 4) == 0 for i in range(6)), f"{name}: a data directory is set")
    secs = sections(b)
    flags = {".text": 0x60000020, ".data": 0xC0000040, ".sbat": 0x42000040}
    check([s[0] for s in secs] == [".text", ".sbat", ".data"], f"{name}: sections {secs}")
    text = secs[0]
    for s in secs:
        check(s[2] == s[4], f"{name}: {s[0]} file offset differs from its address")
        check(s[5] == flags.get(s[0]), f"{name}: {s[0]} flags {s[5]:#x}")
    check(text[0] == ".text" and text[2] == 0x1000, f"{name}: .text first at 0x1000")
    check(text[4] <= off and off + size + 4 <= text[4] + text[3], f"{name}: payload outside .text")
    check(b[off:off + 4] == b"\x28\xb5\x2f\xfd", f"{name}: no zstd frame at the payload offset")
    sbat = next(s for s in secs if s[0] == ".sbat")
    check(b[sbat[4]:sbat[4] + 5] == b"sbat,", f"{name}: SBAT text")
    last = max(secs, key=lambda s: s[2])
    check(u32(b, opt + 56) == last[2] + last[1], f"{name}: SizeOfImage")
    trailer = u32(b, off + size)
    data = subprocess.run(["zstd", "-d", "-c"], input=b[off:off + size], capture_output=True, check=True).stdout
    check(data == kernel.read_bytes(), f"{name}: the payload does not decompress to the kernel")
    check(trailer >= len(data) and trailer % 0x10000 == 0, f"{name}: trailer {trailer:#x}")
    out = subprocess.run(["llvm-readobj-14", "--coff-basereloc", str(path)], capture_output=True, text=True)
    check(out.returncode == 0 and "Entry {" not in out.stdout, f"{name}: base relocations")


def refuses(packer, args, what, expect, out):
    r = subprocess.run([str(packer)] + args, capture_output=True, text=True)
    check(r.returncode != 0, f"{what}: accepted")
    check(expect in r.stderr, f"{what}: message {r.stderr.strip()!r} lacks {expect!r}")
    check(not out.exists(), f"{what}: an output was left behind")
    if out.exists():
        out.unlink()  # so that the next case is judged on its own
    strays = [p.name for p in out.parent.glob(out.name + "*")] if out.parent.is_dir() else []
    check(not strays, f"{what}: files left beside the output: {strays}")


# The start of each compressed stream the packer refuses as a kernel.
COMPRESSED = [("gzip", b"\x1f\x8b\x08"), ("xz", b"\xfd7zXZ\0"), ("lzma", b"\x5d\0\0\x80\0"), ("bzip2", b"BZh9"),
              ("lz4", b"\x04\x22\x4d\x18"), ("lz4 legacy", b"\x02\x21\x4c\x18"), ("zstd", b"\x28\xb5\x2f\xfd")]
ARM64_IMAGE_SIZE = 0x23456  # not a multiple of 64 KiB, and larger than the file


def arm64_kernel(work, first=b"", name="arm64-header.bin"):
    """A kernel that starts with the 64-byte AArch64 kernel image header, whose first
    instruction is `first` (or zero)."""
    path = work / name
    header = bytearray(64)
    header[:len(first)] = first
    struct.pack_into("<Q", header, 16, ARM64_IMAGE_SIZE)
    struct.pack_into("<I", header, 0x38, 0x644D5241)
    path.write_bytes(bytes(header) + os.urandom(0x1000))
    return path


# `b .+0x174`, which starts like an lzma stream.
BRANCH_LIKE_LZMA = b"\x5d\x00\x00\x14"


def linked_stub(build, work, kernel):
    """The payload step alone, then the link the build recorded: tovak before its zimg layout."""
    packer = build / "tools" / "zimg-pack"
    payload, obj, linked = work / "payload.bin", work / "payload.obj", work / "linked.efi"
    subprocess.run([str(packer), "payload", "--kernel", str(kernel), "--out-bin", str(payload),
                    "--out-obj", str(obj)], check=True)
    recipe = (build / "tools" / "zimg-pack.link").read_text().splitlines()
    link = [a.replace("{payload}", str(obj)).replace("{out}", str(linked)) for a in recipe if a]
    subprocess.run(link, check=True)
    return linked, payload


def check_finish_refusals(build, work):
    packer = build / "tools" / "zimg-pack"
    linked_path, payload = linked_stub(build, work, build / "zimg" / "idle-kernel.bin")
    linked = linked_path.read_bytes()
    pe = u32(linked, 0x3C)
    opt = pe + 24

    def patched(name, offset, fmt, value):
        b = bytearray(linked)
        struct.pack_into(fmt, b, offset, value)
        p = work / name
        p.write_bytes(bytes(b))
        return p

    out = work / "out.efi"
    cases = [
        ("missing image", work / "nothing.efi", payload, "nothing.efi"),
        ("not a PE image", patched("text.efi", 0, "<H", 0x4141), payload, "not a PE image"),
        ("x64 image", patched("x64.efi", pe + 4, "<H", 0x8664), payload, "not an AArch64 image"),
        ("PE32", patched("pe32.efi", opt, "<H", 0x10B), payload, "PE32+"),
        ("base relocations", patched("reloc.efi", opt + 112 + 5 * 8 + 4, "<I", 12), payload, "base relocations"),
        ("image version 0", patched("v0.efi", opt + 44, "<H", 0), payload, "MajorImageVersion is 0"),
        ("no NX_COMPAT", patched("nx.efi", opt + 70, "<H", 0), payload, "NX_COMPAT"),
    ]
    other = work / "other.bin"
    other.write_bytes(b"\x28\xb5\x2f\xfd" + os.urandom(64) + b"\0\0\1\0")
    cases.append(("foreign payload", linked_path, other, "not inside .text"))
    for what, image, frame, expect in cases:
        refuses(packer, ["finish", "--image", str(image), "--payload", str(frame), "--out", str(out)], what, expect,
                out)
    subprocess.run([str(packer), "finish", "--image", str(linked_path), "--payload", str(payload), "--out", str(out)],
                   check=True)
    check(out.read_bytes() == (build / "tovak.efi").read_bytes(), "the steps one by one differ from pack")


def check_pack(build, work):
    """pack gives the build's own image, and refuses bad input with a message and no output."""
    packer = build / "tools" / "zimg-pack"
    probe = build / "tests" / "boot" / "probe.bin"
    out = work / "pack" / "tovak.efi"
    out.parent.mkdir()
    if probe.exists():
        subprocess.run([str(packer), "pack", "--kernel", str(probe), "--out", str(out)], check=True)
        check(out.read_bytes() == (build / "tovak-probe.efi").read_bytes(),
              "pack of the probe kernel differs from the build's tovak-probe.efi")
        sized = work / "pack" / "sized.efi"
        subprocess.run([str(packer), "pack", "--kernel", str(probe), "--out", str(sized), "--alloc-size", "0x400000",
                        "--code-size", "0x2000", "--level", "3"], check=True)
        check_layout(sized, probe)
        b = sized.read_bytes()
        check(u32(b, u32(b, 8) + u32(b, 12)) == 0x400000, "pack: --alloc-size is not the trailer")
        out.unlink()
        sized.unlink()

    # Random bytes behind a fixed start, which no refusal below takes for a magic.
    kernel = work / "kernel.bin"
    kernel.write_bytes(bytes(16) + os.urandom(0x20000))
    empty = work / "empty.bin"
    empty.write_bytes(b"")
    # A copy of the packer beside a link recipe that names a linker which is not there.
    lonely = work / "lonely"
    lonely.mkdir()
    shutil.copy(packer, lonely / "zimg-pack")
    recipe = (build / "tools" / "zimg-pack.link").read_text().splitlines()
    (lonely / "zimg-pack.link").write_text("\n".join([str(work / "no-such-linker")] + recipe[1:]) + "\n")
    no_recipe = work / "no-recipe"
    no_recipe.mkdir()
    shutil.copy(packer, no_recipe / "zimg-pack")
    cases = [
        ("no such kernel", packer, ["--kernel", str(work / "missing.bin")], out, "missing.bin"),
        ("empty kernel", packer, ["--kernel", str(empty)], out, "is empty"),
        ("no output folder", packer, ["--kernel", str(kernel)], work / "absent" / "tovak.efi",
         "output folder"),
        ("linker missing", lonely / "zimg-pack", ["--kernel", str(kernel)], out, "no-such-linker"),
        ("no link recipe", no_recipe / "zimg-pack", ["--kernel", str(kernel)], out, "zimg-pack.link"),
        ("buffer below the kernel", packer, ["--kernel", str(kernel), "--alloc-size", "0x10000"], out,
         "smaller than the kernel"),
        ("buffer over 4 GiB", packer, ["--kernel", str(kernel), "--alloc-size", "0x100000000"], out,
         "32-bit trailer"),
        ("negative buffer", packer, ["--kernel", str(kernel), "--alloc-size", "-1"], out, "not a number: -1"),
        ("packed already", packer, ["--kernel", str(build / "tovak.efi")], out, "is packed already"),
        ("buffer below the header's image size", packer,
         ["--kernel", str(arm64_kernel(work)), "--alloc-size", "0x20000"], out,
         "--alloc-size 0x20000 is below the image size 0x23456 in the kernel's AArch64 image header"),
        ("-h as the kernel's file name", packer, ["--kernel", "-h"], out, "cannot read '-h'"),
        ("no code", packer, ["--kernel", str(kernel), "--code-size", "0"], out, "--code-size 0 leaves the kernel no code"),
        ("code part not whole pages", packer, ["--kernel", str(kernel), "--code-size", "0x1001"], out,
         "not a multiple of 4 KiB"),
        ("code part beyond the buffer", packer, ["--kernel", str(kernel), "--code-size", "0x40000"], out,
         "larger than the kernel buffer 0x30000"),
    ]
    for level, expect in (("99", "outside zstd's range"), ("-999999", "outside zstd's range"),
                          ("fast", "not a number: fast"), ("3x", "not a number: 3x"), ("", "not a number")):
        cases.append((f"level {level!r}", packer, ["--kernel", str(kernel), "--level", level], out, expect))
    for name, magic in COMPRESSED + [("lzma", BRANCH_LIKE_LZMA)]:
        stream = work / f"kernel.{magic.hex()}"
        stream.write_bytes(magic + bytes(64))
        cases.append((f"{name} stream {magic.hex()}", packer, ["--kernel", str(stream)], out,
                      f"is a compressed file ({name}), not a raw kernel image: decompress it first"))
    for what, tool, args, target, expect in cases:
        refuses(tool, ["pack", *args, "--out", str(target)], what, expect, target)
    # The payload step refuses the same kernels, and writes all of its outputs or none.
    payload_bin = work / "payload-step.bin"
    for what, kernel_file, obj, expect in (
            ("payload of a gzip stream", work / "kernel.1f8b08", work / "payload.obj", "decompress it first"),
            ("payload whose object cannot be written", kernel, work / "absent" / "payload.obj", "absent/payload.obj")):
        refuses(packer, ["payload", "--kernel", str(kernel_file), "--out-bin", str(payload_bin), "--out-obj", str(obj)],
                what, expect, payload_bin)
    # An output on an input, or two outputs on one file, would lose one of them.
    refuses(packer, ["payload", "--kernel", str(kernel), "--out-bin", str(payload_bin), "--out-obj",
                     str(payload_bin.parent / "." / payload_bin.name)], "payload with two outputs on one file",
            "--out-bin and --out-obj name one file", payload_bin)
    r = subprocess.run([str(pathlib.Path(packer).resolve()), "payload", "--kernel", str(kernel), "--out-bin",
                        "spelt.bin", "--out-asm", "./spelt.bin"], capture_output=True, text=True, cwd=work)
    check(r.returncode != 0 and "name one file" in r.stderr and not (work / "spelt.bin").exists(),
          f"payload with two spellings of one new file: {r.returncode} {r.stderr.strip()!r}")
    pipe = work / "out.pipe"
    os.mkfifo(pipe)
    r = subprocess.run([str(packer), "pack", "--kernel", str(kernel), "--out", str(pipe), "--level", "-5"],
                       capture_output=True, text=True)
    check(r.returncode != 0 and "not a regular file" in r.stderr and stat.S_ISFIFO(os.stat(pipe).st_mode),
          f"pack over a pipe: {r.returncode} {r.stderr.strip()!r}")
    before = kernel.read_bytes()
    r = subprocess.run([str(packer), "pack", "--kernel", str(kernel), "--out", str(kernel)], capture_output=True,
                       text=True)
    check(r.returncode != 0 and "--out and --kernel name one file" in r.stderr and kernel.read_bytes() == before,
          f"pack over its own kernel: {r.returncode} {r.stderr.strip()!r}")

    # Without --alloc-size the buffer is the header's image size rounded up to 64 KiB.
    sized = work / "pack" / "arm64.efi"
    subprocess.run([str(packer), "pack", "--kernel", str(arm64_kernel(work)), "--out", str(sized), "--level", "-5"],
                   check=True)
    b = sized.read_bytes()
    check(u32(b, u32(b, 8) + u32(b, 12)) == 0x30000, "pack: the buffer is not the header's image size")
    # A header kernel is raw whatever its first instruction reads like.
    branch = arm64_kernel(work, BRANCH_LIKE_LZMA, "branch-first.bin")
    r = subprocess.run([str(packer), "pack", "--kernel", str(branch), "--out", str(sized), "--level", "-5"],
                       capture_output=True, text=True)
    check(r.returncode == 0, f"pack of a header kernel that starts with 5d 00 00 14: {r.stderr.strip()!r}")
    if r.returncode == 0:
        check_layout(sized, branch)


def check_help(build):
    """--help at every level prints the usage to stdout and exits 0."""
    packer = build / "tools" / "zimg-pack"
    for args, expect in ((["--help"], "zimg-pack idle-kernel"), (["pack", "--help"], "--alloc-size N"),
                         (["payload", "--kernel", "x", "-h"], "--out-asm"), (["finish", "--help"], "--image"),
                         (["idle-kernel", "--help"], "idle-kernel --out")):
        r = subprocess.run([str(packer), *args], capture_output=True, text=True)
        check(r.returncode == 0 and expect in r.stdout and not r.stderr, f"zimg-pack {' '.join(args)}: {r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    build = pathlib.Path(ap.parse_args().build)
    check_layout(build / "tovak.efi", build / "zimg" / "idle-kernel.bin")
    if (build / "tovak-probe.efi").exists():
        check_layout(build / "tovak-probe.efi", build / "tests" / "boot" / "probe.bin")
    check_help(build)
    with tempfile.TemporaryDirectory(prefix="zimg-pack-") as work:
        check_finish_refusals(build, pathlib.Path(work))
        check_pack(build, pathlib.Path(work))
    for f in FAILURES:
        print("FAIL:", f)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
