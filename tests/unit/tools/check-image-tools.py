#!/usr/bin/env python3
"""Builds unified images (with .hwids and .efifw made by mvimage) and an addon from the
real mirvane-stub.efi with mvimage, checks
them with a standard PE reader (llvm-readobj-14) against what was written, then signs them
with the snakeoil key and verifies the signatures with sbverify; checks that images that
cannot boot are refused."""
import argparse
import os
import re
import stat
import subprocess
import sys
import tempfile

SNAKEOIL_KEY = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"
# The published password of Debian's test key, unless the environment names another.
SNAKEOIL_PASSWORD = os.environ.get("MIRVANE_SNAKEOIL_PASSWORD", "snakeoil")


class Failure(Exception):
    pass


def run(*cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, **kw)
    if r.returncode != 0:
        raise Failure(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r.stdout + r.stderr


def readobj(path):
    """Section headers and optional-header fields as llvm-readobj-14 reports them."""
    out = run("llvm-readobj-14", "--file-headers", "--sections", path)
    sections = []
    for block in re.findall(r"Section \{(.*?)\n  \}", out, re.S):
        fields = dict(re.findall(r"^\s+(\w+): (.*)$", block, re.M))
        sections.append({
            "name": fields["Name"].split(" ")[0],
            "vsize": int(fields["VirtualSize"], 16),
            "va": int(fields["VirtualAddress"], 16),
            "rawsize": int(fields["RawDataSize"]),
            "rawptr": int(fields["PointerToRawData"], 16),
        })
    header = {k: int(v, 0) for k, v in re.findall(r"^\s+(SizeOfImage|SizeOfHeaders|SectionAlignment|FileAlignment): (\S+)$",
                                                  out, re.M)}
    return header, sections


def check_image(path, appended, original):
    """appended: [(name, bytes)] in order; original: the image built on, or None."""
    header, sections = readobj(path)
    data = open(path, "rb").read()
    original_sections = readobj(original)[1] if original else []
    original_data = open(original, "rb").read() if original else b""
    if len(sections) != len(original_sections) + len(appended):
        raise Failure(f"{path}: {len(sections)} sections, want {len(original_sections) + len(appended)}")
    for old, new in zip(original_sections, sections):
        if (old["name"], old["va"], old["vsize"], old["rawsize"]) != (new["name"], new["va"], new["vsize"], new["rawsize"]):
            raise Failure(f"{path}: existing section changed: {old} -> {new}")
        if data[new["rawptr"]:new["rawptr"] + new["rawsize"]] != original_data[old["rawptr"]:old["rawptr"] + old["rawsize"]]:
            raise Failure(f"{path}: bytes of existing section {old['name']} changed")
    end = max(s["va"] + s["vsize"] for s in original_sections) if original_sections else 0
    for (name, content), s in zip(appended, sections[len(original_sections):]):
        where = f"{path}: section {name}"
        if s["name"] != name or s["vsize"] != len(content):
            raise Failure(f"{where}: readobj shows {s}")
        if s["va"] % header["SectionAlignment"] or s["va"] < end:
            raise Failure(f"{where}: address {s['va']:#x} not aligned or overlapping")
        if s["rawptr"] % header["FileAlignment"] or s["rawsize"] < len(content):
            raise Failure(f"{where}: raw data {s} badly placed")
        if content and data[s["rawptr"]:s["rawptr"] + len(content)] != content:
            raise Failure(f"{where}: bytes in the file differ from what was written")
        end = s["va"] + max(s["vsize"], 1)
    if header["SizeOfImage"] < end or header["SizeOfImage"] % header["SectionAlignment"]:
        raise Failure(f"{path}: SizeOfImage {header['SizeOfImage']:#x} does not cover {end:#x}")
    raw_start = min(s["rawptr"] for s in sections if s["rawsize"])
    if header["SizeOfHeaders"] > raw_start:
        raise Failure(f"{path}: headers overlap section data")


def sign_and_verify(key, path, tmp):
    signed = os.path.join(tmp, os.path.basename(path) + ".signed")
    run("sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, path)
    run("sbverify", "--cert", SNAKEOIL_CERT, signed)
    return signed


def check_refusals(mvimage, stub, tovak, tmp):
    """Unified images that cannot boot are refused with a message and no output, unless the
    check is lifted; --help answers at every level."""
    gzip = os.path.join(tmp, "kernel.gz")
    open(gzip, "wb").write(b"\x1f\x8b\x08\0" + bytes(60))
    out = os.path.join(tmp, "refused.efi")
    kernel = ["--section", f".tovak=@{tovak}"]
    unified = os.path.join(tmp, "unified-stub.efi")
    run(mvimage, "--stub", stub, "--out", unified, *kernel)
    cases = [
        ("tovak.efi as stub", ["--stub", tovak, *kernel], "is a tovak image, not mirvane-stub", ["--any-stub"]),
        ("gzip file as stub", ["--stub", gzip, *kernel], "is a compressed file (gzip), not mirvane-stub", None),
        ("no .tovak", ["--stub", stub, "--section", ".cmdline=x"], "has no .tovak section", ["--any-tovak"]),
        ("gzip .tovak", ["--stub", stub, "--section", f".tovak=@{gzip}"], "section .tovak is a compressed file (gzip)",
         ["--any-tovak"]),
        ("new .tovak on a unified image", ["--stub", unified, *kernel],
         "the base profile holds one already, in the stub", ["--any-repeat"]),
        ("two .cmdline", ["--stub", stub, *kernel, "--section", ".cmdline=a", "--section", ".cmdline=b"],
         "section .cmdline is given twice in the base profile", ["--any-repeat"]),
    ]
    for what, cmd, expect, lift in cases:
        r = subprocess.run([mvimage, *cmd, "--out", out], capture_output=True, text=True)
        if r.returncode == 0 or expect not in r.stderr or os.path.exists(out):
            raise Failure(f"{what}: exit {r.returncode}, output left: {os.path.exists(out)}, message {r.stderr!r}")
        if lift:
            run(mvimage, *cmd, *lift, "--out", out)
            os.unlink(out)
    check_outputs(mvimage, stub, tovak, tmp)
    for cmd in ([], ["addon"], ["hwids"], ["efifw"]):
        r = subprocess.run([mvimage, *cmd, "--help"], capture_output=True, text=True)
        if r.returncode != 0 or "--any-tovak" not in r.stdout:
            raise Failure(f"mvimage {' '.join(cmd)} --help: exit {r.returncode}, {r.stdout!r}")


def check_outputs(mvimage, stub, tovak, tmp):
    """An output over a file the build reads, or over something that is not a regular file,
    is refused and leaves it as it was; an output that is a link is written where it points."""
    cmdline = os.path.join(tmp, "cmdline.txt")
    open(cmdline, "w").write("quiet")
    pipe = os.path.join(tmp, "out.pipe")
    os.mkfifo(pipe)
    kernel = ["--section", f".tovak=@{tovak}"]
    cases = [
        ("over the stub", ["--stub", stub, *kernel, "--out", os.path.join(tmp, ".", os.path.relpath(stub, tmp))],
         stub, "names a file the build reads (--stub"),
        ("over a section's file", ["--stub", stub, *kernel, "--section", f".cmdline=@{cmdline}", "--out", cmdline],
         cmdline, "names a file the build reads (--section"),
        ("over a pipe", ["--stub", stub, *kernel, "--out", pipe], None, "is there and not a regular file"),
    ]
    for what, cmd, kept, expect in cases:
        before = open(kept, "rb").read() if kept else None
        r = subprocess.run([mvimage, *cmd], capture_output=True, text=True)
        if r.returncode == 0 or expect not in r.stderr or (kept and open(kept, "rb").read() != before):
            raise Failure(f"output {what}: exit {r.returncode}, message {r.stderr!r}")
    if not stat.S_ISFIFO(os.stat(pipe).st_mode):
        raise Failure("the pipe given as output was replaced")
    link, target = os.path.join(tmp, "link.efi"), os.path.join(tmp, "target.efi")
    os.symlink("target.efi", link)
    run(mvimage, "--stub", stub, *kernel, "--out", link)
    if not os.path.islink(link) or not os.path.isfile(target):
        raise Failure("an output that is a link was not written where it points")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    mvimage = os.path.join(args.build, "tools", "mvimage")
    stub = os.path.join(args.build, "mirvane-stub.efi")
    with tempfile.TemporaryDirectory(prefix="mvimage-check.") as tmp:
        def put(name, content):
            p = os.path.join(tmp, name)
            open(p, "wb").write(content)
            return p

        key = os.path.join(tmp, "snakeoil.key")
        run("openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "env:MVIMAGE_KEYPASS", "-out", key,
            env=dict(os.environ, MVIMAGE_KEYPASS=SNAKEOIL_PASSWORD))

        initrd = os.urandom(10000)
        osrel = b'ID=mirvane\nPRETTY_NAME="Mirvane test"\n'
        tovak = open(os.path.join(args.build, "tovak.efi"), "rb").read()
        few = [(".osrel", osrel), (".cmdline", b"quiet splash"), (".initrd", initrd), (".tovak", tovak),
               (".profile", b""), (".cmdline", b"debug")]
        desc = put("hwids.txt", b"[device]\nname = Test board\ncompatible = test,board\nmanufacturer = QEMU\n"
                                b"family = virt\n[device]\ntype = uefi-fw\nfwid = test-fw\nmanufacturer = QEMU\nfamily = virt\n")
        hwids, efifw = os.path.join(tmp, "hwids.bin"), os.path.join(tmp, "efifw.bin")
        listing = run(mvimage, "hwids", "--in", desc, "--out", hwids, "--list")
        if listing.count("\n") != 2 or "test,board" not in listing:
            raise Failure(f"unexpected hwids listing:\n{listing}")
        run(mvimage, "efifw", "--id", "test-fw", "--payload", put("fw.bin", b"\x01" * 300), "--out", efifw)
        # Enough headers to outgrow the stub's SizeOfHeaders, so its section data has to move.
        many = few + [(".hwids", open(hwids, "rb").read()), (".efifw", open(efifw, "rb").read())]
        many += [(".dtbauto", bytes([i]) * (100 + i)) for i in range(20)]

        def section_args(sections):
            out = []
            for i, (name, content) in enumerate(sections):
                if name == ".cmdline":
                    out += ["--section", f"{name}={content.decode()}"]
                else:
                    out += ["--section", f"{name}=@{put(f's{i}', content)}"]
            return out

        small = os.path.join(tmp, "small.efi")
        run(mvimage, "--stub", stub, "--out", small, *section_args(few))
        check_image(small, few, stub)
        signed = sign_and_verify(key, small, tmp)

        large = os.path.join(tmp, "large.efi")
        run(mvimage, "--stub", stub, "--out", large, *section_args(many))
        check_image(large, many, stub)
        if readobj(large)[1][0]["rawptr"] == readobj(stub)[1][0]["rawptr"]:
            raise Failure("the large image was meant to move the stub's section data but did not")
        sign_and_verify(key, large, tmp)

        # Building on a signed image drops its signature; the result signs again.
        rebuilt = os.path.join(tmp, "rebuilt.efi")
        run(mvimage, "--stub", signed, "--out", rebuilt, "--section", ".uname=6.1.5")
        check_image(rebuilt, [(".uname", b"6.1.5")], small)
        if "No signature table present" not in run("sbverify", "--list", rebuilt):
            raise Failure("rebuilt image still carries a signature")
        sign_and_verify(key, rebuilt, tmp)

        check_refusals(mvimage, stub, os.path.join(args.build, "tovak.efi"), tmp)

        addon = os.path.join(tmp, "extra.addon.efi")
        addon_sections = [(".cmdline", b"console=ttyAMA0"), (".initrd", initrd)]
        run(mvimage, "addon", "--out", addon, *section_args(addon_sections))
        check_image(addon, addon_sections, None)
        sign_and_verify(key, addon, tmp)
    print("mvimage images parse with llvm-readobj-14 and verify after sbsign; images that cannot boot are refused")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
