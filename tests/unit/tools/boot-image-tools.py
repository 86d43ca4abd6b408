#!/usr/bin/env python3
"""The firmware (AAVMF under QEMU) loads what mvimage builds: a unified image made from the
real mirvane-stub.efi with enough sections that its section data had to move, and an addon
(never started: it has no code). Under Secure Boot the signed images load and an unsigned
addon is refused."""
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "boot"))
import lib as boot  # noqa: E402
from lib import qemu  # noqa: E402

LOADED = "0x0"
UNTIL = r"@@LAUNCH (start|error\S*)|@@LAUNCH load-image 0x8\w+"


def build(tools, tmp):
    mvimage = str(tools.tool("mvimage"))
    uki, addon = tmp / "uki.efi", tmp / "extra.addon.efi"
    sections = ["--section", ".cmdline=console=ttyAMA0", "--section", f".tovak=@{tools.tovak}", "--section", ".profile="]
    sections += [arg for i in range(20) for arg in ("--section", f".dtbauto=dtb {i}")]
    subprocess.run([mvimage, "--stub", str(tools.mirvane_stub), "--out", str(uki), *sections],
                   check=True, capture_output=True)
    subprocess.run([mvimage, "addon", "--out", str(addon), "--section", ".cmdline=quiet", "--section", ".profile="],
                   check=True, capture_output=True)
    return uki, addon


def load(tools, image, secure_boot=False, launcher=None):
    """Starts the launcher, which loads image; returns its LoadImage status text."""
    esp = {"x.efi": image, "launch.txt": qemu.launch_text("\\x.efi", ""),
           "EFI/BOOT/BOOTAA64.EFI": launcher or tools.efi("launcher")}
    r = boot.run(esp=esp, secure_boot=secure_boot, until=UNTIL, timeout=90)
    status = r.fields("LAUNCH").get("load-image")
    boot.check(status is not None, f"{image.name}: the launcher reported no LoadImage status", r)
    return status, r


@boot.scenario
def built_images_load(tools):
    with tempfile.TemporaryDirectory(prefix="mvimage-boot.") as tmp:
        uki, addon = build(tools, pathlib.Path(tmp))
        for image in (uki, addon):
            status, r = load(tools, image)
            boot.check(status == LOADED, f"{image.name}: LoadImage returned {status}", r)


@boot.scenario
def signed_images_load_under_secure_boot(tools):
    with tempfile.TemporaryDirectory(prefix="mvimage-boot.") as name:
        tmp = pathlib.Path(name)
        uki, addon = build(tools, tmp)
        launcher = tools.sign(tools.efi("launcher"), tmp / "launcher.efi")
        for image in (uki, addon):
            status, r = load(tools, tools.sign(image, tmp / ("signed-" + image.name)), True, launcher)
            boot.check(status == LOADED, f"signed {image.name}: LoadImage returned {status}", r)
        status, r = load(tools, addon, True, launcher)
        boot.check(status != LOADED, "an unsigned addon was loaded under Secure Boot", r)


if __name__ == "__main__":
    boot.main()
