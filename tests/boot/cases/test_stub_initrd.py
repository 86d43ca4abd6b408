"""The initrd the kernel receives, on the whole road (firmware -> mirvane-stub -> tovak ->
probe): the image's own .initrd first, then the cpio archives of the credentials and
extensions found next to the image and in the loader directories, and of .osrel, each
piece starting at a multiple of 4; the drop-in archives are measured into PCR 12 (credentials,
configuration extensions) and PCR 13 (system extensions); the boot secret ends them. The
microcode addons lead the whole initrd, last loaded first, and the initrd addons end it,
each measured into PCR 12. A lone .initrd goes to the kernel as it is, unpadded."""
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402
from lib import tpm  # noqa: E402
from tovak_log import EVENT_LOG_TABLE, FINAL_EVENTS_TABLE, final_events, tagged  # noqa: E402

INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"
EV_EVENT_TAG = 6
TAG_UCODE_ADDON = 0xDAC08E1A
TAG_INITRD_ADDON = 0x49DFFE0F
# An odd size, so the next piece needs padding.
INITRD = bytes((i * 29 + 3) & 0xFF for i in range(5001))
OSREL = b"ID=initrd-test\n"
OWN = "EFI/BOOT/BOOTAA64.EFI.extra.d/"
DROPINS = {
    OWN + "own.cred": b"own credential",
    "loader/credentials/global.cred": b"global credential\n",
    OWN + "own.raw": b"system extension image",
    OWN + "notes.txt": b"not packed",
    "loader/extensions/conf.confext.raw": b"configuration extension image",
}


def unified_image(tools, workdir, sections):
    out = workdir / "unified.efi"
    args = [str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(out)]
    for name, value in sections:
        args += ["--section", f"{name}={value}"]
    args += ["--section", f".tovak=@{tools.build / 'tovak-probe.efi'}"]
    subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out


def boot_image(tools, name, sections, files=None, rng=True):
    workdir = tools.tmpdir() / name
    workdir.mkdir(parents=True, exist_ok=True)
    initrd = workdir / "initrd.img"
    initrd.write_bytes(INITRD)
    image = unified_image(tools, workdir, [(".initrd", f"@{initrd}"), *sections])
    esp = {"EFI/BOOT/BOOTAA64.EFI": image, **(files or {})}
    r = boot.run(esp=esp, rng=rng, tpm=True, timeout=120)
    boot.check(r.probe is not None and r.probe.complete, "the probe did not run", r)
    table = r.probe.tables.get(INITRD_TABLE)
    boot.check(table is not None and "data" in table, "no initrd table with its bytes", r)
    return r, bytes.fromhex(table["data"])


def read_archive(data, at):
    """One newc archive from `at`: its (name, mode, contents) records before the trailer
    and the offset after it."""
    records = []
    while True:
        assert data[at:at + 6] == b"070701", f"no cpio header at {at}"
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, file_size, name_size = fields[1], fields[6], fields[11]
        name_end = at + 110 + name_size
        name = data[at + 110:name_end - 1].decode()
        start = (name_end + 3) & ~3
        at = (start + file_size + 3) & ~3
        if name == "TRAILER!!!":
            return records, at
        records.append((name, mode, data[start:start + file_size]))


def pieces(data, start):
    """The archives that follow the first piece, each as (offset, size, records)."""
    out = []
    at = start
    while at < len(data):
        records, end = read_archive(data, at)
        out.append((at, end - at, records))
        at = end
    return out


@boot.scenario
def embedded_initrd_and_generated_archives(tools):
    r, data = boot_image(tools, "all-pieces", [(".osrel", OSREL.decode())], DROPINS)
    boot.check(data[:len(INITRD)] == INITRD, "the combined initrd does not begin with .initrd", r)
    boot.check(data[len(INITRD):len(INITRD) + 3] == b"\0\0\0", "no zero padding after .initrd", r)
    archives = pieces(data, len(INITRD) + 3)
    files = [[(name, mode & 0o7777, contents) for name, mode, contents in records if mode >> 12 == 0o10]
             for _, _, records in archives]
    want = [
        [(".extra/credentials/own.cred", 0o400, DROPINS[OWN + "own.cred"])],
        [(".extra/global_credentials/global.cred", 0o400, DROPINS["loader/credentials/global.cred"])],
        [(".extra/sysext/own.raw", 0o444, DROPINS[OWN + "own.raw"])],
        [(".extra/global_confext/conf.confext.raw", 0o444, DROPINS["loader/extensions/conf.confext.raw"])],
        [(".extra/os-release", 0o444, OSREL)],
    ]
    boot.check(files[:-1] == want, f"archives {files}", r)
    # The boot secret derived from the seed comes last, readable by its owner only.
    secret = files[-1]
    boot.check(len(secret) == 1 and secret[0][:2] == (".extra/boot-secret", 0o400) and len(secret[0][2]) == 32
               and any(secret[0][2]), f"no boot-secret archive at the end: {secret}", r)
    boot.check(len(data) % 4 == 0, "the combined size is not padded to 4", r)

    # The drop-in archives were measured as the kernel got them.
    log = r.probe.tables.get(EVENT_LOG_TABLE)
    boot.check(log is not None, "no event-log table", r)
    events = tpm.parse_event_log(bytes.fromhex(log["log"]))
    measured = {(e.pcr, e.digests.get(tpm.TPM_ALG_SHA256)) for e in events}
    for (at, size, records), pcr in zip(archives[:4], (12, 12, 13, 12)):
        digest = hashlib.sha256(data[at:at + size]).digest()
        boot.check((pcr, digest) in measured, f"archive of {records[-1][0]} not measured into PCR {pcr}", r)
    boot.check(r.pcrs is not None, "no PCRs read from the TPM", r)
    for pcr in (12, 13):
        expected = tpm.replay(events, pcrs=[pcr])[pcr]
        boot.check(r.pcrs[pcr] == expected, f"PCR {pcr} {r.pcrs[pcr].hex()} != replay {expected.hex()}", r)


def padded(piece):
    return piece + b"\0" * (-len(piece) % 4)


def addon(tools, workdir, name, sections):
    out = workdir / name
    args = [str(tools.tool("mvimage")), "addon", "--out", str(out)]
    for section, value in sections:
        args += ["--section", f"{section}={value}"]
    subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out


@boot.scenario
def addons_wrap_the_pieces_microcode_first_in_reverse(tools):
    workdir = tools.tmpdir() / "addons"
    workdir.mkdir(parents=True, exist_ok=True)
    # Load order: the global addons a and b, then the image's own c.
    files = {
        "loader/addons/a.addon.efi": addon(tools, workdir, "a.addon.efi", [(".ucode", "ucode a")]),
        "loader/addons/b.addon.efi": addon(tools, workdir, "b.addon.efi",
                                           [(".ucode", "ucode of b"), (".initrd", "initrd of b")]),
        OWN + "c.addon.efi": addon(tools, workdir, "c.addon.efi", [(".ucode", "ucode c!"), (".initrd", "initrd c")]),
    }
    r, data = boot_image(tools, "addons-image", [(".ucode", "embedded microcode"), (".osrel", OSREL.decode())], files)
    head = b"".join(padded(p) for p in (b"ucode c!", b"ucode of b", b"ucode a", b"embedded microcode", INITRD))
    tail = padded(b"initrd of b") + padded(b"initrd c")
    boot.check(data.startswith(head), "microcode addons (last first), .ucode and .initrd do not lead", r)
    boot.check(data.endswith(tail), "the initrd addons do not end the initrd in load order", r)
    names = [name for _, _, records in pieces(data[:len(data) - len(tail)], len(head)) for name, _, _ in records]
    boot.check(names[:2] == [".extra", ".extra/os-release"] and set(names[2:]) <= {".extra", ".extra/boot-secret"},
               f"archives between them: {names}", r)

    log = r.probe.tables.get(EVENT_LOG_TABLE)
    boot.check(log is not None and FINAL_EVENTS_TABLE in r.probe.tables, "no event-log tables", r)
    events = tpm.parse_event_log(bytes.fromhex(log["log"]))
    events += final_events(r.probe.tables[FINAL_EVENTS_TABLE], int(log["final-events-preboot-size"], 0))
    tags = {TAG_UCODE_ADDON: "ucode", TAG_INITRD_ADDON: "initrd"}
    addon_events = [(tags[tagged(e)[0]], e.digests[tpm.TPM_ALG_SHA256]) for e in events
                    if e.pcr == 12 and e.type == EV_EVENT_TAG and tagged(e)[0] in tags]
    want = [("ucode", hashlib.sha256(b).digest()) for b in (b"ucode c!", b"ucode of b", b"ucode a")]
    want += [("initrd", hashlib.sha256(b).digest()) for b in (b"initrd of b", b"initrd c")]
    boot.check(addon_events == want, "addons not measured into PCR 12 in the order they were joined", r)


@boot.scenario
def lone_initrd_goes_unpadded(tools):
    # Without an entropy source a fresh disk gives no seed and so no boot secret.
    r, data = boot_image(tools, "lone-initrd", [], rng=False)
    boot.check(data == INITRD, f"the kernel got {len(data)} bytes, not the .initrd alone", r)

if __name__ == "__main__":
    boot.main()
