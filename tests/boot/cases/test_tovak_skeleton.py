"""The whole road: the firmware starts the unified image (mirvane-stub carrying tovak,
which carries the probe kernel), mirvane-stub serves the initrd through LoadFile2 and
starts tovak, tovak pulls the initrd (no load options name a file, so LoadFile2 is the
only source), publishes it with its other tables and enters the probe."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"
CMDLINE = "console=ttyAMA0"
MEMORY_MAP_TABLE = "800f683f-d08b-423a-a293-965c3c6fe2b4"
INITRD = bytes((i * 13 + 5) & 0xFF for i in range(5000))


def unified_image(tools, workdir):
    initrd = workdir / "initrd.img"
    initrd.write_bytes(INITRD)
    out = workdir / "unified.efi"
    subprocess.run([str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(out),
                    "--section", ".osrel=ID=demo\n", "--section", f".cmdline={CMDLINE}",
                    "--section", f".initrd=@{initrd}",
                    "--section", f".tovak=@{tools.build / 'tovak-probe.efi'}"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out


@boot.scenario
def firmware_stub_tovak_probe(tools):
    workdir = tools.tmpdir() / "skeleton"
    workdir.mkdir(parents=True, exist_ok=True)
    image = unified_image(tools, workdir)
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": image}, rng=True, timeout=120)
    report = r.probe
    boot.check(report is not None and report.complete, "the probe did not run", r)
    initrd = report.tables.get(INITRD_TABLE)
    boot.check(initrd is not None, "no initrd table", r)
    data = bytes.fromhex(initrd.get("data", ""))
    boot.check(INITRD in data, "the published initrd does not hold the image's .initrd", r)
    boot.check(MEMORY_MAP_TABLE in report.tables, "no memory-map table", r)
    boot.check("tovak,uefi-mmap-start" in report.chosen, "no memory-map properties in /chosen", r)


if __name__ == "__main__":
    boot.main()
