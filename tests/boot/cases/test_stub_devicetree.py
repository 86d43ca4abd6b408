"""Device trees on the whole road: the firmware starts the unified image, mirvane-stub
picks and installs a device tree, tovak builds the kernel's tree from the installed one
and the probe reports what it got.

- With the firmware's own tree (-M virt,acpi=off) the .dtbauto whose root "compatible"
  equals the firmware tree's is installed, in preference to .dtb.
- Without one (ACPI), the .hwids records matched through the CHIDs of the SMBIOS system
  strings choose the .dtbauto: the most specific CHID type decides between boards that
  share less specific ones, and a machine known only by a shared one gets the first
  record of it.
- A plain .dtb is installed when no .dtbauto is chosen.
- A panel's EDID (offered by a test launcher, AAVMF has none) joins the CHIDs: a record
  of the manufacturer, SKU and panel wins over one of the system strings alone.
- With a firmware fixup protocol (installed by a test launcher, AAVMF has none) the tree
  is offered to it, moved once into the larger pages it asks for, and its fixed-up copy
  is what the kernel gets.
"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

CMDLINE = "console=ttyAMA0"


def dtb(compatible, model):
    """A flattened device tree (version 17): a root with the cells, "compatible" (a
    string list), "model" and an empty /chosen."""
    strings = bytearray()
    offsets = {}

    def name(n):
        if n not in offsets:
            offsets[n] = len(strings)
            strings.extend(n.encode() + b"\0")
        return offsets[n]

    def pad(b):
        return b + b"\0" * (-len(b) % 4)

    def prop(n, value):
        return struct.pack(">III", 3, len(value), name(n)) + pad(value)

    def node(n, body):
        return struct.pack(">I", 1) + pad(n.encode() + b"\0") + body + struct.pack(">I", 2)

    root = (prop("#address-cells", struct.pack(">I", 2)) + prop("#size-cells", struct.pack(">I", 2))
            + prop("compatible", b"".join(c.encode() + b"\0" for c in compatible))
            + prop("model", model.encode() + b"\0") + node("chosen", b""))
    structure = node("", root) + struct.pack(">I", 9)
    rsvmap = bytes(16)
    off_rsv = 40
    off_struct = off_rsv + len(rsvmap)
    off_strings = off_struct + len(structure)
    total = off_strings + len(strings)
    header = struct.pack(">10I", 0xd00dfeed, total, off_struct, off_strings, off_rsv, 17, 16, 0,
                         len(strings), len(structure))
    return header + rsvmap + structure + bytes(strings)


def unified_image(tools, workdir, sections):
    """mirvane-stub with tovak carrying the probe, .cmdline, then `sections`: a list of
    (name, bytes) written to files."""
    args = [str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(workdir / "unified.efi"),
            "--section", f".cmdline={CMDLINE}", "--section", f".tovak=@{tools.build / 'tovak-probe.efi'}"]
    for i, (section, data) in enumerate(sections):
        path = workdir / f"section-{i}.bin"
        path.write_bytes(data)
        args += ["--section", f"{section}=@{path}"]
    subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return workdir / "unified.efi"


def hwids(tools, workdir, description):
    desc = workdir / "hwids.txt"
    desc.write_text(description)
    out = workdir / "hwids.bin"
    subprocess.run([str(tools.tool("mvimage")), "hwids", "--in", str(desc), "--out", str(out)], check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out.read_bytes()


def boot_report(tools, name, sections, **options):
    workdir = tools.tmpdir() / name
    workdir.mkdir(parents=True, exist_ok=True)
    image = unified_image(tools, workdir, sections)
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": image}, timeout=120, **options)
    boot.check(r.probe is not None and r.probe.complete, f"{name}: the probe did not run", r)
    boot.check("/" in r.probe.dt, f"{name}: the kernel got no device tree", r)
    return r, r.probe


def root_of(report):
    return report.dt_string("/", "compatible"), report.dt_string("/", "model")


@boot.scenario
def firmware_tree_chooses_the_dtbauto_of_its_compatible(tools):
    work = tools.tmpdir() / "virt-compatible"
    work.mkdir(parents=True, exist_ok=True)
    virt = boot.machine_compatible(work)  # the root "compatible" of QEMU's own tree
    r, report = boot_report(tools, "firmware-compatible", [
        (".dtb", dtb(["vendor,plain"], "plain")),
        (".dtbauto", dtb(["vendor,other-board", virt], "other")),
        (".dtbauto", dtb([virt], "chosen by the firmware tree")),
    ], acpi=False)
    boot.check(root_of(report) == (virt, "chosen by the firmware tree"),
               f"the kernel got {root_of(report)}", r)
    boot.check(report.chosen.get("bootargs") == CMDLINE.encode() + b"\0", "/chosen was not built on it", r)


BOARDS = """
[device]
name = ACME Frob 2
compatible = acme,frob2
manufacturer = ACME
family = Frob
product-name = Frob 2

[device]
name = ACME Frob 3
compatible = acme,frob3
manufacturer = ACME
family = Frob
product-name = Frob 3
"""


@boot.scenario
def hardware_ids_choose_the_dtbauto_without_a_firmware_tree(tools):
    # The two boards share the manufacturer-and-family CHID, which the first record
    # carries; the product-name types, tried earlier, tell them apart.
    work = tools.tmpdir() / "hwids-desc"
    work.mkdir(parents=True, exist_ok=True)
    table = hwids(tools, work, BOARDS)
    sections = [
        (".hwids", table),
        (".dtbauto", dtb(["acme,frob2"], "frob 2")),
        (".dtbauto", dtb(["acme,frob3", "acme,frob"], "frob 3")),
        (".dtb", dtb(["vendor,plain"], "plain")),
    ]
    # An unknown product of the family matches only the shared CHID, first carried by
    # Frob 2's records; another manufacturer matches nothing and gets the .dtb.
    for tag, system, want in (
            ("frob3", "manufacturer=ACME,family=Frob,product=Frob 3", ("acme,frob3", "frob 3")),
            ("frob2", "manufacturer=ACME,family=Frob,product=Frob 2", ("acme,frob2", "frob 2")),
            ("frob9", "manufacturer=ACME,family=Frob,product=Frob 9", ("acme,frob2", "frob 2")),
            ("other", "manufacturer=Other,family=Frob,product=Frob 3", ("vendor,plain", "plain"))):
        r, report = boot_report(tools, f"hwids-{tag}", sections, smbios=[f"type=1,{system}"])
        boot.check(root_of(report) == want, f"{system}: the kernel got {root_of(report)}, not {want}", r)


@boot.scenario
def plain_dtb_is_installed_for_the_kernel(tools):
    r, report = boot_report(tools, "plain", [(".dtb", dtb(["vendor,plain"], "plain"))])
    boot.check(root_of(report) == ("vendor,plain", "plain"), f"the kernel got {root_of(report)}", r)


@boot.scenario
def fixed_up_tree_is_installed_after_the_move_to_larger_pages(tools):
    tree = dtb(["vendor,plain"], "model-unfixed")
    workdir = tools.tmpdir() / "fixup"
    workdir.mkdir(parents=True, exist_ok=True)
    image = unified_image(tools, workdir, [(".dtb", tree)])
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": tools.efi("dt-fixup-launcher"), "uki.efi": image}, timeout=120)
    boot.check(r.probe is not None and r.probe.complete, "the probe did not run", r)
    calls = [(int(size, 16), int(flags, 16), int(addr, 16))
             for size, flags, addr in re.findall(r"@@DTFIXUP call 0x([0-9a-fA-F]+) 0x([0-9a-fA-F]+) "
                                                 r"0x([0-9a-fA-F]+)", r.serial)]
    answers = re.findall(r"@@DTFIXUP answer 0x([0-9a-fA-F]+)", r.serial)
    need = len(tree) + 8192
    pages = -(-need // 4096)
    boot.check(len(calls) == 2 and calls[0][:2] == (4096, 3) and calls[1][:2] == (pages * 4096, 3),
               f"fixup calls {calls}, expected one page then {pages}, flags 3", r)
    boot.check(calls[0][2] != calls[1][2], "the tree did not move to new pages", r)
    boot.check(len(answers) == 2 and int(answers[0], 16) == 0x8000000000000005 and int(answers[1], 16) == 0,
               f"fixup answers {answers}", r)
    boot.check(root_of(r.probe) == ("vendor,plain", "model-fixedup"), f"the kernel got {root_of(r.probe)}", r)


PANEL_BOARDS = """
[device]
compatible = acme,frob3
manufacturer = ACME
family = Frob
product-name = Frob 3

[device]
compatible = acme,frob3-panel
manufacturer = ACME
sku = F3-01
edid-panel = ABC0a1b
chid-types = 17
"""


@boot.scenario
def panel_edid_chooses_among_hardware_ids(tools):
    work = tools.tmpdir() / "panel-desc"
    work.mkdir(parents=True, exist_ok=True)
    sections = [(".hwids", hwids(tools, work, PANEL_BOARDS)),
                (".dtbauto", dtb(["acme,frob3"], "frob 3")),
                (".dtbauto", dtb(["acme,frob3-panel"], "frob 3 with its panel"))]
    smbios = ["type=1,manufacturer=ACME,family=Frob,product=Frob 3,sku=F3-01"]
    for with_panel, want in ((True, ("acme,frob3-panel", "frob 3 with its panel")), (False, ("acme,frob3", "frob 3"))):
        workdir = tools.tmpdir() / f"panel-{with_panel}"
        workdir.mkdir(parents=True, exist_ok=True)
        image = unified_image(tools, workdir, sections)
        esp = {"EFI/BOOT/BOOTAA64.EFI": tools.efi("edid-launcher"), "uki.efi": image} if with_panel \
            else {"EFI/BOOT/BOOTAA64.EFI": image}
        r = boot.run(esp=esp, smbios=smbios, timeout=120)
        boot.check(r.probe is not None and r.probe.complete, f"panel {with_panel}: the probe did not run", r)
        boot.check(root_of(r.probe) == want, f"panel {with_panel}: the kernel got {root_of(r.probe)}, not {want}", r)


if __name__ == "__main__":
    boot.main()
