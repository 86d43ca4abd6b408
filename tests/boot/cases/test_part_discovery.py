"""The support library's partition discovery, volumes and files on AAVMF: a test
application linked with mirvane-stub's own sources (part-report.efi), started by the
launcher from the ESP, reports its partition's GUID, the ESP and basic-data partitions
it finds beside it through the GPT, files on both, a directory listing and its drop-in
directory name; then its copy on the basic-data partition reports the same from there
(the ESP found from another partition of the disk). Booted from a hybrid ISO through its
El Torito entry, it finds the GUID of the ESP the entry points at. The GUIDs are checked
against the images' own partition tables."""
import os
import re
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

SECTOR = 512
IMAGE = "\\EFI\\Images\\part-report+3-1.efi"
EFI_WARN_STALE_DATA = 5
EFI_NOT_FOUND = 0x800000000000000E
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"


def partition_entries(disk):
    """(type GUID, unique GUID) of the used entries of the primary GPT (512-byte sectors),
    upper-case text, in slot order."""
    with open(disk, "rb") as f:
        f.seek(SECTOR)
        header = f.read(92)
        entry_lba = int.from_bytes(header[72:80], "little")
        count = int.from_bytes(header[80:84], "little")
        size = int.from_bytes(header[84:88], "little")
        f.seek(entry_lba * SECTOR)
        array = f.read(count * size)
    guids = []
    for i in range(count):
        entry = array[i * size:(i + 1) * size]
        if entry[:16] == bytes(16):
            continue
        guids.append((str(uuid.UUID(bytes_le=entry[:16])).upper(), str(uuid.UUID(bytes_le=entry[16:32])).upper()))
    return guids


@boot.scenario
def finds_its_partitions_and_files(tools):
    tmp = tools.tmpdir() / "part-discovery"
    tmp.mkdir(exist_ok=True)
    esp = {
        "EFI/BOOT/BOOTAA64.EFI": tools.efi("launcher"),
        "launch.txt": boot.launch_text(IMAGE, None),
        IMAGE: tools.efi("part-report"),
        "probe/esp.txt": b"on the esp",
        "loader/credentials/a.cred": b"12345",
        "loader/credentials/b.cred": b"x" * 3000,
    }
    data = {"probe/data.txt": b"on the data partition", "probe/part-report.efi": tools.efi("part-report")}
    disk = boot.build_disk(tmp / "disk.img", esp=esp, data=data)
    (_, esp_guid), (_, data_guid) = partition_entries(disk)[:2]

    r = boot.run(disk=disk, tools=tools, timeout=120)
    part = r.fields("PART")
    boot.check(part.get("done") == "1", "the report did not run to its end", r)
    boot.check(int(r.fields("LAUNCH").get("exit", "-1"), 0) == EFI_WARN_STALE_DATA, "exit status", r)

    boot.check(part.get("uuid") == esp_guid, f"own partition GUID {part.get('uuid')} != {esp_guid}", r)
    esp_path = part.get("esp", "")
    boot.check(re.search(r"HD\(1,GPT," + esp_guid + r",0x800,0x20000\)$", esp_path, re.I),
               f"ESP path {esp_path!r}: not the first partition, or a file node left over", r)
    boot.check(esp_path == part.get("device"), "the ESP found is not the device the image came from", r)
    boot.check(part.get("esp-file") == "on the esp", "file on the ESP", r)
    boot.check(part.get("data-file") == "on the data partition", "file on the basic-data partition", r)

    entries = {line.split(" ")[1]: int(line.split(" ")[2]) for line in r.framed("PART") if line.startswith("entry ")}
    boot.check(entries.get("a.cred") == 5 and entries.get("b.cred") == 3000,
               f"directory listing {entries}", r)
    boot.check(part.get("loaded") == "on the esp", "file read through a built device path", r)
    boot.check(part.get("loaded-path", "").endswith("\\probe\\esp.txt"), "built device path text", r)
    boot.check(part.get("extra-dir") == "\\EFI\\Images\\part-report.efi.extra.d",
               f"drop-in directory {part.get('extra-dir')!r}", r)

    nested = r.fields("PART-DATA")
    boot.check(nested.get("done") == "1", "the copy on the data partition did not run to its end", r)
    boot.check(int(part.get("nested-exit", "-1"), 0) == EFI_WARN_STALE_DATA, "the copy's exit status", r)
    boot.check(nested.get("uuid") == data_guid, f"data partition GUID {nested.get('uuid')} != {data_guid}", r)
    boot.check(nested.get("esp") == esp_path, f"ESP from the data partition {nested.get('esp')!r}", r)
    boot.check(re.search(r"HD\(2,GPT," + data_guid + ",", nested.get("device", ""), re.I),
               "the copy's device is not the data partition", r)
    boot.check(nested.get("esp-file") == "on the esp", "ESP file from the data partition", r)
    boot.check(nested.get("data-file") == "on the data partition", "own partition's file from there", r)
    boot.check(nested.get("extra-dir") == "\\probe\\part-report.efi.extra.d", "the copy's drop-in directory", r)


def build_hybrid_iso(tmp, tools):
    """An ISO 9660 image whose El Torito boot image is an ESP (FAT) appended as partition
    2 of a GPT in 512-byte sectors, as hybrid installer images are laid out."""
    esp = boot.make_fat(tmp / "esp.img", 8, {
        "EFI/BOOT/BOOTAA64.EFI": tools.efi("part-report"),
        "probe/esp.txt": b"on the esp",
    })
    root = tmp / "iso-root"
    root.mkdir(exist_ok=True)
    (root / "readme.txt").write_bytes(b"hybrid image\n")
    iso = tmp / "hybrid.iso"
    subprocess.run(["xorriso", "-as", "mkisofs", "-o", str(iso), "-R", "-V", "MIRVANE",
                    "-append_partition", "2", "0xef", str(esp), "-appended_part_as_gpt",
                    "-e", "--interval:appended_partition_2:all::", "-no-emul-boot", str(root)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return iso


@boot.scenario
def finds_the_esp_behind_el_torito(tools):
    tmp = tools.tmpdir() / "el-torito"
    tmp.mkdir(exist_ok=True)
    iso = build_hybrid_iso(tmp, tools)
    esp_guids = [unique for kind, unique in partition_entries(iso) if kind == ESP_TYPE]
    boot.check(len(esp_guids) == 1, f"the hybrid image's GPT has no single ESP: {partition_entries(iso)}")

    # The CD (2048-byte blocks) after the harness's disk, whose ESP has nothing to boot.
    cd = ["-device", "virtio-scsi-pci",
          "-drive", f"if=none,id=cd,format=raw,media=cdrom,readonly=on,file={iso}",
          "-device", "scsi-cd,drive=cd,bootindex=1"]
    r = boot.run(extra=cd, until=r"^@@PART done 1$", timeout=90)
    part = r.fields("PART")
    boot.check(r.matched, "the report did not run to its end", r)
    boot.check("CDROM(" in part.get("device", ""), "not started through the El Torito entry", r)
    boot.check(part.get("uuid") == esp_guids[0], f"El Torito ESP GUID {part.get('uuid')} != {esp_guids[0]}", r)
    boot.check(part.get("loaded") == "on the esp", "file read through a built device path", r)
    boot.check(part.get("extra-dir") == "\\EFI\\BOOT\\BOOTAA64.EFI.extra.d", "drop-in directory", r)
    boot.check(int(part.get("esp-error", "0"), 0) == EFI_NOT_FOUND, "a path without a hard-drive node", r)


if __name__ == "__main__":
    boot.main()
