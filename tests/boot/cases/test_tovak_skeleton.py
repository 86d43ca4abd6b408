"""The whole road: the firmware starts the unified image (mirvane-stub carrying tovak,
which carries the probe kernel), mirvane-stub serves the initrd through LoadFile2 and
starts tovak, tovak pulls the initrd (no load options name a file, so LoadFile2 is the
only source), measures it into PCR 9, publishes it with its other tables and enters the
probe."""
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402
from lib import tpm  # noqa: E402
from tovak_log import EVENT_LOG_TABLE, FINAL_EVENTS_TABLE, TAG_INITRD, final_events, tagged  # noqa: E402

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
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": image}, rng=True, tpm=True, timeout=120)
    report = r.probe
    boot.check(report is not None and report.complete, "the probe did not run", r)
    boot.check(report.chosen.get("bootargs") == CMDLINE.encode() + b"\0", "the kernel did not get .cmdline", r)
    initrd = report.tables.get(INITRD_TABLE)
    boot.check(initrd is not None, "no initrd table", r)
    data = bytes.fromhex(initrd.get("data", ""))
    boot.check(INITRD in data, "the published initrd does not hold the image's .initrd", r)
    boot.check(MEMORY_MAP_TABLE in report.tables, "no memory-map table", r)
    boot.check("tovak,uefi-mmap-start" in report.chosen, "no memory-map properties in /chosen", r)

    # PCR 9 holds tovak's events only: those in the copied log and the later final events.
    log = report.tables.get(EVENT_LOG_TABLE)
    boot.check(log is not None and FINAL_EVENTS_TABLE in report.tables, "no event-log tables", r)
    copied = [e for e in tpm.parse_event_log(bytes.fromhex(log["log"])) if e.pcr == 9]
    later = [e for e in final_events(report.tables[FINAL_EVENTS_TABLE], int(log["final-events-preboot-size"], 0))
             if e.pcr == 9]
    initrd_events = [e for e in later if tagged(e)[0] == TAG_INITRD]
    boot.check(len(initrd_events) == 1
               and initrd_events[0].digests[tpm.TPM_ALG_SHA256] == hashlib.sha256(data).digest(),
               f"no initrd event with the published initrd's digest: {later}", r)
    boot.check(r.pcrs is not None, "no PCRs read from the TPM", r)
    expected = tpm.replay(copied + later, pcrs=[9])[9]
    boot.check(r.pcrs[9] == expected, f"PCR 9 {r.pcrs[9].hex()} != replay {expected.hex()}", r)


if __name__ == "__main__":
    boot.main()
