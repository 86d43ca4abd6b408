"""Addons on the whole road (firmware, unified image, tovak, probe): the .cmdline texts of
the addons in "\\loader\\addons" and in the image's own ".extra.d" directory follow the
image's .cmdline in the kernel's "bootargs", global ones first and each directory in name
order, and their joined text is measured into PCR 12; an addon's .dtb becomes the
kernel's tree and its .ucode and .initrd go into the published initrd; under Secure Boot
the firmware refuses an unsigned addon, which is left out while a signed one is taken."""
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402
from lib import tpm  # noqa: E402
from kernel_view import bootargs, pcr_events  # noqa: E402

PCR_KERNEL_CONFIG = 12
EMBEDDED = "console=ttyAMA0"
OWN_DIR = "EFI/BOOT/BOOTAA64.EFI.extra.d"


def workdir(tools, name):
    d = tools.tmpdir() / name
    d.mkdir(parents=True, exist_ok=True)
    return d


def unified_image(tools, d):
    out = d / "uki.efi"
    subprocess.run([str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(out),
                    "--section", ".osrel=ID=addons\n", "--section", f".cmdline={EMBEDDED}",
                    "--section", f".tovak=@{tools.build / 'tovak-probe.efi'}"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out


def addon(tools, d, name, cmdline=None, sections=()):
    """An addon with a .cmdline text and further (name, bytes) sections."""
    out = d / name
    args = [str(tools.tool("mvimage")), "addon", "--out", str(out)]
    if cmdline is not None:
        args += ["--section", f".cmdline={cmdline}"]
    for i, (section, data) in enumerate(sections):
        path = d / f"{name}-{i}.bin"
        path.write_bytes(data)
        args += ["--section", f"{section}=@{path}"]
    subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out


@boot.scenario
def addon_texts_follow_the_embedded_command_line(tools):
    d = workdir(tools, "plain")
    esp = {"EFI/BOOT/BOOTAA64.EFI": unified_image(tools, d),
           "loader/addons/b.addon.efi": addon(tools, d, "b.addon.efi", "splash"),
           "loader/addons/a.addon.efi": addon(tools, d, "a.addon.efi", "quiet"),
           "loader/addons/c.addon.efi.bak": addon(tools, d, "c.addon.efi.bak", "backup"),
           f"{OWN_DIR}/own.addon.efi": addon(tools, d, "own.addon.efi", "debug")}
    r = boot.run(esp=esp, tpm=True, timeout=120)
    want = "quiet splash debug"
    boot.check(bootargs(r) == f"{EMBEDDED} {want}", f"bootargs {bootargs(r)!r}", r)

    text = want.encode("utf-16-le") + b"\0\0"
    events = pcr_events(r, PCR_KERNEL_CONFIG)
    boot.check(any(e.data == text and e.digests[tpm.TPM_ALG_SHA256] == hashlib.sha256(text).digest()
                   for e in events), f"the addons' text was not measured into PCR 12: {events}", r)
    expected = tpm.replay(events, pcrs=[PCR_KERNEL_CONFIG])[PCR_KERNEL_CONFIG]
    boot.check(r.pcrs is not None and r.pcrs[PCR_KERNEL_CONFIG] == expected, "PCR 12 does not replay", r)


INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"
UCODE = b"UCODE-ADDON" + bytes(range(64))
INITRD = b"INITRD-ADDON" + bytes(range(64, 200))


@boot.scenario
def addon_tree_initrd_and_microcode_reach_the_kernel(tools):
    d = workdir(tools, "pieces")
    virt = boot.machine_dtb(d)
    esp = {"EFI/BOOT/BOOTAA64.EFI": unified_image(tools, d),
           "loader/addons/dt.addon.efi": addon(tools, d, "dt.addon.efi", sections=[(".dtb", virt)]),
           "loader/addons/initrd.addon.efi": addon(tools, d, "initrd.addon.efi", sections=[(".initrd", INITRD)]),
           f"{OWN_DIR}/ucode.addon.efi": addon(tools, d, "ucode.addon.efi", sections=[(".ucode", UCODE)])}
    r = boot.run(esp=esp, timeout=120)
    boot.check(bootargs(r) == EMBEDDED, f"bootargs {bootargs(r)!r}", r)
    compatible = r.probe.dt_string("/", "compatible")
    boot.check(compatible == boot.machine_compatible(d),
               f"the addon's tree was not installed: {compatible!r}", r)
    table = r.probe.tables.get(INITRD_TABLE)
    boot.check(table is not None, "no initrd table", r)
    data = bytes.fromhex(table.get("data", ""))
    # Microcode comes first, the initrd addons after the image's own pieces.
    boot.check(data.startswith(UCODE) and data.find(INITRD) > len(UCODE),
               "the initrd does not start with the microcode and hold the addon initrd after it", r)


@boot.scenario
def secure_boot_leaves_out_the_unsigned_addon(tools):
    d = workdir(tools, "secure")
    uki = tools.sign(unified_image(tools, d), d / "uki.signed.efi")
    signed = tools.sign(addon(tools, d, "signed.efi", "signed-addon"), d / "a.addon.efi")
    unsigned = addon(tools, d, "b.addon.efi", "unsigned-addon")
    esp = {"EFI/BOOT/BOOTAA64.EFI": uki, "loader/addons/a.addon.efi": signed,
           "loader/addons/b.addon.efi": unsigned}
    r = boot.run(esp=esp, secure_boot=True, timeout=120)
    boot.check(bootargs(r) == f"{EMBEDDED} signed-addon", f"bootargs {bootargs(r)!r}", r)
    boot.check(r.search(r"\.\./src/boot/stub:\d+@load_addons: Failed to read 'b\.addon\.efi' from "
                        r"'\\loader\\addons\\b\.addon\.efi', ignoring: "),
               "no message for the refused addon", r)


if __name__ == "__main__":
    boot.main()
