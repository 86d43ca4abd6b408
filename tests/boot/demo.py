"""The demo: builds the demo unified image, boots it in QEMU and prints what the kernel
(the probe kernel) received.

Roads, tried in order; the first one that reaches the probe is shown:
  1. unified   firmware -> mirvane-stub unified image (.tovak = tovak around the probe)
               -> tovak -> probe kernel
  2. loader    firmware -> test loader -> probe kernel (no mirvane-stub, no tovak)
A road that cannot be built or does not reach the probe is reported with its reason,
so the output always says which road the kernel's view came from.

    python3 tests/boot/demo.py --build <builddir> --source <srcdir> [--road unified|loader]
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib as boot  # noqa: E402

CMDLINE = "console=ttyAMA0 quiet demo=1"
OSREL = "ID=mirvane-demo\nNAME=\"Mirvane demo\"\nVERSION_ID=1\n"
INITRD = b"mirvane demo initrd\n" * 64
INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"
RANDOM_SEED_TABLE = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
DTB_TABLE = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
KNOWN_TABLES = {INITRD_TABLE: "initrd", RANDOM_SEED_TABLE: "random seed", DTB_TABLE: "device tree",
                "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2": "memory reservations",
                "b7799cb0-eca2-4943-9667-1fae07b747fa": "TPM event log",
                "800f683f-d08b-423a-a293-965c3c6fe2b4": "boot memory map",
                "1e2ed096-30e2-4254-bd89-863bbef82325": "TCG2 final events",
                "f2fd1544-9794-4a2c-992e-e5bbcf20e394": "SMBIOS 3 entry point",
                "dcfa911d-26eb-469f-a220-38b7dc461220": "memory attributes"}


class Unavailable(Exception):
    """A road cannot be built from what exists."""


def road_unified(tools, workdir):
    """The full road: the unified image carries tovak, which carries the probe."""
    kernel = tools.build / "tovak-probe.efi"
    for need in (tools.mirvane_stub, kernel, tools.tool("mvimage")):
        if not need.is_file():
            raise Unavailable(f"{need} is not built")
    initrd = workdir / "initrd.img"
    initrd.write_bytes(INITRD)
    image = workdir / "demo.efi"
    build = subprocess.run([str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(image),
                            "--section", f".osrel={OSREL}", "--section", f".cmdline={CMDLINE}",
                            "--section", f".initrd=@{initrd}", "--section", f".tovak=@{kernel}"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if build.returncode != 0:
        raise Unavailable(f"mvimage failed: {build.stdout.strip()}")
    return {"EFI/BOOT/BOOTAA64.EFI": image}, dict(acpi=False, rng=True, tpm=True)


def road_loader(tools, workdir):
    """The test loader enters the probe directly with the firmware's device tree, to which
    it adds the system table's address as a kernel stub would."""
    for need in (tools.efi("probe-loader"), tools.probe):
        if not need.is_file():
            raise Unavailable(f"{need} is not built")
    return ({"EFI/BOOT/BOOTAA64.EFI": tools.efi("probe-loader"), "probe.bin": tools.probe,
             "with-system-table": b""},
            dict(acpi=False, rng=True, tpm=True))


ROADS = [
    ("unified", "firmware -> mirvane-stub unified image -> tovak -> probe kernel", road_unified),
    ("loader", "firmware -> test loader -> probe kernel (mirvane-stub and tovak not on this road)", road_loader),
]


def printable(raw):
    """A device-tree property as text when it is a NUL-terminated string list, else hex."""
    if raw and raw.endswith(b"\0") and all(32 <= c < 127 or c == 0 for c in raw[:-1]):
        return ", ".join(f'"{s.decode()}"' for s in raw[:-1].split(b"\0"))
    if len(raw) in (4, 8):
        return f"<0x{int.from_bytes(raw, 'big'):x}>"
    return raw.hex() if len(raw) <= 48 else f"{raw[:24].hex()}... ({len(raw)} bytes)"


def show(report, result, road):
    print("\nWhat the kernel received:")
    print(f"  loaded at        {report.values.get('load-address')}")
    print(f"  x0 (device tree) {report.values.get('x0')}   x1 {report.values.get('x1')}   "
          f"x2 {report.values.get('x2')}   x3 {report.values.get('x3')}")
    print(f"  exception level  EL{report.values.get('current-el', '?').replace('0x', '')}")
    if report.dt:
        root = report.dt.get("/", {})
        print(f"  device tree      {report.values.get('dt-size')} bytes, {len(report.dt)} nodes, "
              f"root compatible {printable(root['compatible']) if 'compatible' in root else 'none'}")
        print("  /chosen:")
        for prop, raw in sorted(report.chosen.items()):
            print(f"    {prop:30} {printable(raw)}")
    else:
        print("  device tree      none")
    bootargs = report.chosen.get("bootargs")
    text = f'"{bootargs.rstrip(bytes(1)).decode(errors="replace")}"' if bootargs is not None else "none"
    if road == "unified":
        text += f'   (the image\'s .cmdline: "{CMDLINE}")'
    print(f"  command line     {text}")
    print(f"  system table     {report.values.get('system-table', 'none')}")
    for guid, fields in report.tables.items():
        name = KNOWN_TABLES.get(guid, "")
        extra = ""
        if guid == INITRD_TABLE and "data" in fields:
            data = bytes.fromhex(fields["data"])
            extra = f" size {fields.get('size')}, the image's .initrd {'inside' if INITRD in data else 'MISSING'}"
        elif guid == RANDOM_SEED_TABLE:
            extra = f" size {fields.get('size')}"
        print(f"    table {guid} {name}{extra}".rstrip())
    for (guid, name), (attributes, data) in sorted(report.variables.items()):
        shown = data.hex() if attributes is not None else f"error 0x{data:x}"
        print(f"    variable {name} ({guid}) {shown}")
    if result.pcrs:
        print("  TPM PCRs (SHA-256), non-zero, read from the TPM after the boot:")
        for pcr, value in sorted(result.pcrs.items()):
            if any(value) and value != b"\xff" * 32:
                print(f"    PCR {pcr:2} {value.hex()}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--road", choices=[name for name, _, _ in ROADS])
    args = p.parse_args()
    tools = boot.Tools(args.build, args.source)
    roads = [r for r in ROADS if not args.road or r[0] == args.road]
    with tempfile.TemporaryDirectory(prefix="mirvane-demo-") as tmp:
        for name, description, build in roads:
            workdir = pathlib.Path(tmp) / name
            workdir.mkdir()
            print(f"== road '{name}': {description}")
            try:
                esp, options = build(tools, workdir)
            except Unavailable as e:
                print(f"   not available: {e}")
                continue
            result = boot.run(esp=esp, timeout=120, until=boot.FIRMWARE_FELL_BACK, **options)
            report = result.probe
            if report is None or not report.complete:
                lines = [l for l in boot.plain(result.serial).splitlines() if l.strip()]
                started = [i for i, l in enumerate(lines) if l.startswith("BdsDxe: starting Boot0001")]
                shown = lines[started[0] + 1:] if started else lines[-12:]
                ends = [i for i, l in enumerate(shown) if re.search(boot.FIRMWARE_FELL_BACK, l)]
                shown = shown[:ends[0] + 1] if ends else shown[:12]
                print(f"   did not reach the probe kernel (timed out: {result.timed_out}); the console said:")
                for line in shown:
                    print(f"     {line}")
                continue
            print(f"   the probe kernel ran and ended QEMU with status {result.exit_code}")
            if name != ROADS[0][0]:
                print(f"   NOTE: the full road ('{ROADS[0][0]}') is not complete yet; shown is road '{name}'.")
            show(report, result, name)
            return 0
    print("no road reached the probe kernel")
    return 1


if __name__ == "__main__":
    sys.exit(main())
