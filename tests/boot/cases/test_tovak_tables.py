"""tovak started by the firmware (through the launcher, with load options) publishes what
the kernel reads: /chosen with the command line, the system table and the final memory
map; the initrd named by "initrd=", the random seed, an empty memory-reservation list,
the TPM event log and the memory map as configuration tables; its PCR 9 events for the
load options and the initrd replay to the TPM's PCR 9. The firmware's own device tree is
the source when it has one; its kaslr-seed is replaced by a fresh one, or removed under
"nokaslr" or without an RNG. SetVirtualAddressMap is called on a processor the quirk
names."""
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402
from lib import fdt, tpm  # noqa: E402
from tovak_log import (EV_EVENT_TAG, EVENT_LOG_TABLE, FINAL_EVENTS_TABLE, TAG_INITRD,  # noqa: E402
                       TAG_LOAD_OPTIONS, final_events, tagged)

INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"
RANDOM_SEED_TABLE = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
MEMRESERVE_TABLE = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
MEMORY_MAP_TABLE = "800f683f-d08b-423a-a293-965c3c6fe2b4"
EFI_MEMORY_RUNTIME = 1 << 63
RUNTIME_VIRTUAL_BASE = 0x20000000
SECURE_BOOT_DISABLED = 2

INITRD = bytes((i * 37 + 11) & 0xFF for i in range(3000))


def boot_tovak(tools, options, **kw):
    esp = {"tovak.efi": tools.build / "tovak-probe.efi", "boot/initrd.img": INITRD}
    r = boot.run(esp=esp, launch="\\tovak.efi", load_options=options, tools=tools, timeout=120, **kw)
    report = r.probe
    boot.check(report is not None and report.complete, "no complete probe report", r)
    return r, report


def table(report, guid, r):
    boot.check(guid in report.tables, f"no configuration table {guid}", r)
    return report.tables[guid]


def descriptors(mm):
    """(type, physical, virtual, pages, attribute) of each descriptor of the published map."""
    raw = bytes.fromhex(mm["descriptors"])
    size = int(mm["descriptor-size"], 0)
    return [struct.unpack_from("<IxxxxQQQQ", raw, off) for off in range(0, len(raw) - size + 1, size)]


@boot.scenario
def firmware_to_tovak_publishes_the_tables(tools):
    options = "initrd=\\boot\\initrd.img console=ttyAMA0 efi=debug"
    r, report = boot_tovak(tools, options, tpm=True, rng=True)

    chosen = report.chosen
    boot.check(report.dt_string("/chosen", "bootargs") == options, "bootargs differ from the load options", r)
    boot.check(report.dt_u32("/", "#address-cells") == 2 and report.dt_u32("/", "#size-cells") == 2,
               "the generated tree lacks its cell sizes", r)
    boot.check(report.dt_u64("/chosen", "tovak,uefi-system-table") == report.int("system-table"),
               "system-table property", r)
    boot.check(len(chosen.get("kaslr-seed", b"")) == 8, "no 8-byte kaslr-seed", r)
    boot.check(report.dt_u32("/chosen", "secure-boot-mode") == SECURE_BOOT_DISABLED, "secure-boot-mode", r)

    mm = table(report, MEMORY_MAP_TABLE, r)
    boot.check(report.dt_u64("/chosen", "tovak,uefi-mmap-start") == int(mm["address"], 0) + 40,
               "uefi-mmap-start does not point at the published map", r)
    boot.check(report.dt_u32("/chosen", "tovak,uefi-mmap-size") == int(mm["memory-map-size"], 0), "mmap-size", r)
    boot.check(report.dt_u32("/chosen", "tovak,uefi-mmap-desc-size") == int(mm["descriptor-size"], 0),
               "mmap-desc-size", r)
    boot.check(report.dt_u32("/chosen", "tovak,uefi-mmap-desc-ver") == int(mm["descriptor-version"], 0),
               "mmap-desc-ver", r)
    runtime = [d for d in descriptors(mm) if d[4] & EFI_MEMORY_RUNTIME]
    boot.check(runtime and all(d[2] == d[1] for d in runtime),
               "without the quirk the runtime regions stay identity-mapped", r)

    initrd = table(report, INITRD_TABLE, r)
    boot.check(int(initrd["size"], 0) == len(INITRD) and bytes.fromhex(initrd["data"]) == INITRD,
               "the initrd table does not describe the initrd= file", r)
    boot.check("EFI stub: Loaded initrd from command line option" in r.serial, "no initrd notice", r)
    seed = table(report, RANDOM_SEED_TABLE, r)
    boot.check(int(seed["size"], 0) == 32, f"random seed of {seed.get('size')} bytes", r)
    reserve = table(report, MEMRESERVE_TABLE, r)
    boot.check(all(int(reserve[k], 0) == 0 for k in ("size", "count", "next")), "memreserve entry not empty", r)

    log = table(report, EVENT_LOG_TABLE, r)
    boot.check(int(log["version"], 0) == 2, "event log is not crypto-agile", r)
    events = tpm.parse_event_log(bytes.fromhex(log["log"]))
    ours = [e for e in events if e.pcr == 9]
    raw_options = options.encode("utf-16-le") + b"\0\0"
    boot.check(len(ours) == 1 and ours[0].type == EV_EVENT_TAG
               and tagged(ours[0]) == (TAG_LOAD_OPTIONS, b"LOADED_IMAGE::LoadOptions\0")
               and ours[0].digests[tpm.TPM_ALG_SHA256] == hashlib.sha256(raw_options).digest(),
               f"the load-options event is not the log's PCR 9 entry: {ours}", r)
    later = final_events(table(report, FINAL_EVENTS_TABLE, r), int(log["final-events-preboot-size"], 0))
    initrd_events = [e for e in later if e.pcr == 9]
    boot.check(len(initrd_events) == 1 and tagged(initrd_events[0]) == (TAG_INITRD, b"Tovak initrd\0")
               and initrd_events[0].digests[tpm.TPM_ALG_SHA256] == hashlib.sha256(INITRD).digest(),
               f"the initrd event is not among the final events: {initrd_events}", r)

    boot.check(r.pcrs is not None, "no PCRs read from the TPM", r)
    expected = tpm.replay(ours + initrd_events, pcrs=[9])[9]
    boot.check(r.pcrs[9] == expected, f"PCR 9 {r.pcrs[9].hex()} != replay {expected.hex()}", r)


def boot_on_firmware_tree(tools, options, rng):
    """A boot whose source tree is the firmware's, to which QEMU gave a kaslr-seed of its
    own; returns the run, the report and the kernel's kaslr-seed (None without one)."""
    workdir = tools.tmpdir() / f"qemu-tree-{options}-{rng}".replace(" ", "-")
    workdir.mkdir(exist_ok=True)
    qemu_tree = fdt.parse(boot.machine_dtb(workdir))
    boot.check("kaslr-seed" in qemu_tree["/chosen"], "QEMU's tree carries no kaslr-seed")
    r, report = boot_tovak(tools, options, acpi=False, rng=rng)
    boot.check("EFI stub: Using DTB from configuration table" in r.serial, "the firmware tree was not used", r)
    return r, report, report.chosen.get("kaslr-seed")


@boot.scenario
def firmware_device_tree_is_the_source(tools):
    r, report, seed = boot_on_firmware_tree(tools, "efi=debug", rng=False)
    boot.check(any(p.startswith("/pl011@") for p in report.dt), "the firmware's UART node is gone", r)
    boot.check(any(p.startswith("/memory@") for p in report.dt), "the firmware's memory node is gone", r)
    boot.check(report.dt_string("/chosen", "bootargs") == "efi=debug", "bootargs", r)
    boot.check("tovak,uefi-mmap-start" in report.chosen, "no memory-map properties", r)
    boot.check(seed is None, f"the firmware's kaslr-seed {seed} reached the kernel without an RNG", r)


@boot.scenario
def firmware_kaslr_seed_goes_with_nokaslr_and_is_replaced_with_rng(tools):
    r, _, seed = boot_on_firmware_tree(tools, "nokaslr efi=debug", rng=True)
    boot.check("EFI stub: KASLR disabled on kernel command line" in r.serial, "no nokaslr notice", r)
    boot.check(seed is None, f"the firmware's kaslr-seed {seed} reached the kernel under nokaslr", r)
    r, _, seed = boot_on_firmware_tree(tools, "efi=debug", rng=True)
    boot.check(seed is not None and len(seed) == 8, f"no 8-byte kaslr-seed: {seed}", r)


@boot.scenario
def processor_quirk_sets_the_virtual_map(tools):
    r, report = boot_tovak(tools, "efi=debug", smbios=["type=4,version=eMAG 8180"])
    boot.check("EFI stub: WARNING: Working around broken SetVirtualAddressMap()" in r.serial,
               "no quirk warning", r)
    runtime = [d for d in descriptors(table(report, MEMORY_MAP_TABLE, r)) if d[4] & EFI_MEMORY_RUNTIME]
    boot.check(runtime, "no runtime regions in the published map", r)
    for _, phys, virt, pages, _ in runtime:
        boot.check(virt >= RUNTIME_VIRTUAL_BASE and virt != phys and virt % 0x10000 == phys % 0x10000,
                   f"runtime region {phys:#x} has virtual address {virt:#x}", r)


if __name__ == "__main__":
    boot.main()
