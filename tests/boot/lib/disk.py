"""GPT disk images with an EFI System Partition and a FAT data partition.

    build_disk(path, esp={"EFI/BOOT/BOOTAA64.EFI": Path(...) or b"..."},
               data={"dir/file": b"..."}, esp_mib=64, data_mib=16)
    read_file(path, "loader/random-seed", partition="esp")  # bytes, or None when missing

File keys are paths inside the partition, with "/" or "\\" separators; the parent
directories are created. Values are bytes (the contents) or a pathlib.Path (a file to
copy); a str is refused, since it could be meant either way.
Partition 1 is the ESP (type EF00), partition 2 a basic-data FAT partition (type 0700).
The FAT file systems are made with mkfs.vfat and filled with mtools, then written into
the disk at their partition offsets; the partition table is written by sgdisk.
"""
import os
import pathlib
import subprocess

SECTOR = 512
ALIGN = 2048  # partitions start on 1 MiB boundaries
ESP_TYPE = "ef00"
DATA_TYPE = "0700"


def _run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _parts(key):
    return [p for p in key.replace("\\", "/").split("/") if p]


def _content(value, scratch):
    if isinstance(value, (bytes, bytearray)):
        scratch.write_bytes(bytes(value))
        return scratch
    if isinstance(value, str):
        raise TypeError("file values are bytes (contents) or pathlib.Path (a file to copy), not str")
    path = pathlib.Path(value)
    if not path.is_file():
        raise FileNotFoundError(f"{path}: no such file (is the tree built?)")
    return path


def make_fat(path, size_mib, files, label="VOLUME"):
    """Creates a FAT image of size_mib MiB at path holding files (see module doc)."""
    path = pathlib.Path(path)
    if path.exists():
        path.unlink()
    _run(["mkfs.vfat", "-C", "-n", label, str(path), str(size_mib * 1024)])
    made = set()
    scratch = path.with_suffix(".tmp")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    for key, value in (files or {}).items():
        parts = _parts(key)
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            if d not in made:
                subprocess.run(["mmd", "-i", str(path), "::/" + d], check=True, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                made.add(d)
        src = _content(value, scratch)
        subprocess.run(["mcopy", "-o", "-i", str(path), str(src), "::/" + "/".join(parts)],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if scratch.exists():
        scratch.unlink()
    return path


def build_disk(path, esp=None, data=None, esp_mib=64, data_mib=16):
    """Writes a GPT disk image at path; returns the path."""
    path = pathlib.Path(path)
    esp_start = ALIGN
    esp_sectors = esp_mib * 1024 * 1024 // SECTOR
    data_start = esp_start + esp_sectors
    data_sectors = data_mib * 1024 * 1024 // SECTOR
    total = data_start + data_sectors + ALIGN  # room for the backup GPT
    with open(path, "wb") as f:
        f.truncate(total * SECTOR)
    _run(["sgdisk", "-o",
          "-n", f"1:{esp_start}:{esp_start + esp_sectors - 1}", "-t", f"1:{ESP_TYPE}", "-c", "1:ESP",
          "-n", f"2:{data_start}:{data_start + data_sectors - 1}", "-t", f"2:{DATA_TYPE}", "-c", "2:DATA",
          str(path)])
    for start, mib, files, label, name in ((esp_start, esp_mib, esp, "ESP", "esp"),
                                           (data_start, data_mib, data, "DATA", "data")):
        fat = make_fat(path.with_name(path.name + f".{name}.fat"), mib, files, label)
        with open(path, "r+b") as out, open(fat, "rb") as src:
            out.seek(start * SECTOR)
            while True:
                chunk = src.read(1 << 20)
                if not chunk:
                    break
                if chunk.count(0) == len(chunk):
                    out.seek(len(chunk), os.SEEK_CUR)  # the disk is sparse: leave holes
                else:
                    out.write(chunk)
        fat.unlink()
    return path


def read_file(path, key, partition="esp"):
    """The contents of key on the disk's ESP (or "data" partition) after a run, or None
    when there is no such file. The disk must have been made by build_disk with the
    default partition sizes."""
    start = ALIGN if partition == "esp" else ALIGN + 64 * 1024 * 1024 // SECTOR
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    out = subprocess.run(["mtype", "-i", f"{path}@@{start * SECTOR}", "::/" + "/".join(_parts(key))],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return out.stdout if out.returncode == 0 else None
