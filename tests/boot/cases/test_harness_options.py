"""The runner's machine options reach the firmware: RNG, GOP, TPM, ACPI or a device
tree, SMBIOS strings, extra disks, and files on both partitions of the built disk."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

ACPI_20_TABLE = "8868e871-e4f1-11d3-bc22-0080c73c8881"
DTB_TABLE = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
SMBIOS3_TABLE = "f2fd1544-9794-4a2c-992e-e5bbcf20e394"
MARKER = "dir/sub/marker.txt"


class Firmware:
    def __init__(self, result):
        self.protocols, self.tables, self.smbios, self.files = {}, set(), [], []
        for line in result.framed("FW"):
            kind, _, rest = line.partition(" ")
            if kind == "protocol":
                name, value = rest.split(" ")
                self.protocols[name] = int(value, 0)
            elif kind == "table":
                self.tables.add(rest.strip())
            elif kind == "smbios":
                kind_type, _, text = rest.partition(" ")
                self.smbios.append((int(kind_type), text))
            elif kind == "file":
                self.files.append(rest.partition(" ")[2])


def report(tools, **options):
    esp = {"EFI/BOOT/BOOTAA64.EFI": tools.efi("firmware-report"), MARKER: b"on the esp\n"}
    r = boot.run(esp=esp, data={MARKER: b"on the data partition\n"}, timeout=90, **options)
    boot.check(r.framed("FW-END"), "the report did not finish", r)
    return r, Firmware(r)


@boot.scenario
def default_machine_has_acpi_no_rng_gop_or_tpm(tools):
    r, fw = report(tools)
    for name in ("rng", "gop", "tcg2"):
        boot.check(fw.protocols.get(name) == 0, f"{name} present without being asked for", r)
    boot.check(ACPI_20_TABLE in fw.tables and DTB_TABLE not in fw.tables, "ACPI, not a device tree, by default", r)
    boot.check(fw.protocols.get("simple-file-system") == 2, "the disk's two FAT partitions", r)
    boot.check(sorted(fw.files) == ["on the data partition", "on the esp"], "files on both partitions", r)


@boot.scenario
def every_option_takes_effect(tools):
    extra = boot.build_disk(tools.tmpdir() / "extra.img", esp={MARKER: b"on the extra disk\n"}, data={},
                            esp_mib=34, data_mib=8)
    r, fw = report(tools, rng=True, gop="ramfb", tpm=True, acpi=False, disks=[extra],
                   smbios=["type=1,manufacturer=Mirvane Labs,product=Probe Box",
                           "type=11,value=io.mirvane.test=1"])
    for name in ("rng", "gop", "tcg2"):
        boot.check(fw.protocols.get(name, 0) >= 1, f"{name} missing although asked for", r)
    boot.check(DTB_TABLE in fw.tables and ACPI_20_TABLE not in fw.tables, "acpi=False gives a device tree only", r)
    boot.check(SMBIOS3_TABLE in fw.tables, "no SMBIOS 3 table", r)
    for want in ((1, "Mirvane Labs"), (1, "Probe Box"), (11, "io.mirvane.test=1")):
        boot.check(want in fw.smbios, f"SMBIOS string {want} missing", r)
    boot.check(fw.protocols.get("simple-file-system") == 4, "the extra disk's file systems", r)
    boot.check("on the extra disk" in fw.files, "the file on the extra disk", r)
    boot.check(r.pcrs is not None, "no PCRs read with tpm=True", r)


if __name__ == "__main__":
    boot.main()
