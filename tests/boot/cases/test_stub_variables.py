"""The stub's variables on the whole road: the firmware starts the unified image from the
ESP, mirvane-stub exports its Loader* and Stub* variables, measures the SMBIOS structures
into PCR 1 and starts tovak, which enters the probe; the probe reads the variables back
through the runtime services and reports the event log tovak handed over."""
import os
import re
import struct
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402
from lib import tpm  # noqa: E402
from tovak_log import EV_EVENT_TAG, EVENT_LOG_TABLE, FINAL_EVENTS_TABLE, final_events, tagged  # noqa: E402

LOADER_VENDOR = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
VOLATILE = 0x6  # boot-service and runtime access
NON_VOLATILE = 0x1
IMAGE_PATH = "EFI/BOOT/BOOTAA64.EFI"
SMBIOS = ["type=1,manufacturer=Mirvane Test,product=Variables Board", "type=2,manufacturer=Board Maker",
          "type=11,value=io.mirvane.test=one", "type=11,value=io.mirvane.test=two"]
SMBIOS_PCR = 1
SMBIOS_TAGS = {0xd5cb7cbc: "smbios:type1", 0xe0d47bc8: "smbios:type2", 0xc0b3bd23: "smbios:type11"}
RANDOM_SEED_TABLE = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"
GUID_TEXT = re.compile(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")


def text(value):
    return value.encode("utf-16-le") + b"\0\0"


def unified_image(tools, workdir):
    out = workdir / "unified.efi"
    subprocess.run([str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(out),
                    "--section", ".osrel=ID=variables\n", "--section", ".cmdline=console=ttyAMA0",
                    "--section", f".tovak=@{tools.build / 'tovak-probe.efi'}"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out


def boot_image(tools, name, **options):
    workdir = tools.tmpdir() / name
    workdir.mkdir(parents=True, exist_ok=True)
    disk = boot.build_disk(workdir / "disk.img", esp={IMAGE_PATH: unified_image(tools, workdir)})
    r = boot.run(disk=disk, smbios=SMBIOS, timeout=120, **options)
    boot.check(r.probe is not None and r.probe.complete, "the probe did not run", r)
    return r, esp_partition_uuid(disk)


def esp_partition_uuid(disk):
    info = subprocess.run(["sgdisk", "-i", "1", str(disk)], check=True, capture_output=True, text=True).stdout
    return re.search(r"Partition unique GUID: (\S+)", info).group(1).upper()


def variables(r):
    """{name: (attributes, bytes)} of the LOADER_VENDOR_GUID variables the probe read."""
    return {name: value for (guid, name), value in r.probe.variables.items() if guid == LOADER_VENDOR}


def expect_text(r, found, name, want):
    boot.check(name in found, f"no {name}: {sorted(found)}", r)
    attributes, data = found[name]
    boot.check(attributes == VOLATILE, f"{name} has attributes {attributes}", r)
    if isinstance(want, re.Pattern):
        boot.check(data[-2:] == b"\0\0" and want.fullmatch(data[:-2].decode("utf-16-le")),
                   f"{name} is {data!r}, not {want.pattern}", r)
    else:
        boot.check(data == text(want), f"{name} is {data!r}, not {want!r}", r)


def expect_stub_description(r, found, esp_uuid):
    expect_text(r, found, "StubInfo", "mirvane-stub 262.1-1.bv46")
    boot.check(found.get("StubFeatures") == (VOLATILE, bytes.fromhex("ff1f000000000000")),
               f"StubFeatures is {found.get('StubFeatures')}", r)
    expect_text(r, found, "StubProfile", "0")
    for family in ("Loader", "Stub"):
        expect_text(r, found, family + "DevicePartUUID", esp_uuid)
        expect_text(r, found, family + "ImageIdentifier", re.compile(r"\\EFI\\BOOT\\BOOTAA64\.EFI", re.I))
        boot.check(family + "DeviceURL" not in found, f"{family}DeviceURL on a disk boot", r)
    expect_text(r, found, "LoaderFirmwareInfo", re.compile(r"EDK II \d+\.\d\d"))
    expect_text(r, found, "LoaderFirmwareType", "UEFI 2.70")


def smbios_events(r):
    """Our PCR 1 events (tagged), in log order, and PCR 1's replay over the whole log."""
    log = r.probe.tables.get(EVENT_LOG_TABLE)
    boot.check(log is not None and FINAL_EVENTS_TABLE in r.probe.tables, "no event-log tables", r)
    events = tpm.parse_event_log(bytes.fromhex(log["log"]))
    events += final_events(r.probe.tables[FINAL_EVENTS_TABLE], int(log["final-events-preboot-size"], 0))
    ours = [tagged(e) for e in events if e.pcr == SMBIOS_PCR and e.type == EV_EVENT_TAG]
    return ours, tpm.replay(events, pcrs=[SMBIOS_PCR])[SMBIOS_PCR]


@boot.scenario
def with_a_tpm_the_probe_sees_every_variable_and_the_smbios_events(tools):
    r, esp_uuid = boot_image(tools, "tpm", tpm=True, rng=True)
    found = variables(r)
    expect_stub_description(r, found, esp_uuid)
    expect_text(r, found, "LoaderTpm2ActivePcrBanks", re.compile(r"0x[0-9a-f]{8}"))
    banks = int(found["LoaderTpm2ActivePcrBanks"][1][:-2].decode("utf-16-le"), 16)
    boot.check(banks & 0x2 and banks != 0xFFFFFFFF, f"SHA-256 bank not among the active ones: {banks:#x}", r)
    expect_text(r, found, "LoaderPcrSMBIOS", "1")
    expect_text(r, found, "StubPcrKernelImage", "11")
    for name in ("StubPcrInitRDSysExts", "StubPcrInitRDConfExts"):
        boot.check(name not in found, f"{name} without any such archive measured", r)

    ours, replayed = smbios_events(r)
    descriptions = [SMBIOS_TAGS.get(tag) for tag, _ in ours]
    boot.check(descriptions.count("smbios:type1") == 1 and descriptions.count("smbios:type2") == 1
               and descriptions.count("smbios:type11") >= 1 and None not in descriptions,
               f"PCR 1 tagged events: {ours}", r)
    for tag, description in ours:
        boot.check(description == text(SMBIOS_TAGS[tag]), f"event {tag:#x} described as {description!r}", r)
    boot.check(r.pcrs is not None and r.pcrs[SMBIOS_PCR] == replayed,
               f"PCR 1 {r.pcrs[SMBIOS_PCR].hex() if r.pcrs else None} != replay {replayed.hex()}", r)


@boot.scenario
def without_a_tpm_no_measurement_variable_is_written(tools):
    r, esp_uuid = boot_image(tools, "no-tpm", extra=["-device", "qemu-xhci", "-device", "usb-kbd"])
    found = variables(r)
    expect_stub_description(r, found, esp_uuid)
    expect_text(r, found, "LoaderTpm2ActivePcrBanks", "0x00000000")
    expect_text(r, found, "LoaderKeyboardLayout", re.compile(r"[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*"))
    for name in ("LoaderPcrSMBIOS", "StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts",
                 "StubPcrInitRDConfExts"):
        boot.check(name not in found, f"{name} written on a machine without TPM", r)


@boot.scenario
def values_set_before_the_stub_are_kept(tools):
    # Without \EFI\BOOT\BOOTAA64.EFI the firmware's shell starts and runs startup.nsh,
    # which sets three variables as a boot manager would before it starts the image.
    workdir = tools.tmpdir() / "preset"
    workdir.mkdir(parents=True, exist_ok=True)
    preset = ("LoaderFirmwareInfo", "LoaderImageIdentifier", "LoaderPcrSMBIOS")
    script = "".join(f'setvar {name} -guid {LOADER_VENDOR} -bs -rt =L"set by the shell"\r\n' for name in preset)
    script += "fs0:\r\n\\uki.efi\r\n"
    r = boot.run(esp={"uki.efi": unified_image(tools, workdir), "startup.nsh": script.encode()}, smbios=SMBIOS,
                 tpm=True, timeout=120)
    boot.check(r.probe is not None and r.probe.complete, "the probe did not run", r)
    found = variables(r)
    for name in preset:
        boot.check(name in found and found[name][1].decode("utf-16-le").rstrip("\0") == "set by the shell",
                   f"{name} is {found.get(name)}, not the shell's value", r)
    expect_text(r, found, "StubImageIdentifier", re.compile(r"\\uki\.efi", re.I))
    expect_text(r, found, "LoaderFirmwareType", "UEFI 2.70")
    ours, _ = smbios_events(r)
    boot.check(not ours, f"SMBIOS measured again after an earlier stage did: {ours}", r)


@boot.scenario
def non_volatile_values_planted_before_the_boot_do_not_survive_it(tools):
    # As the running OS could before a reboot: the shell plants four of the stub's
    # variables non-volatile, then starts the image. This boot measures no command line
    # and no system extension, so neither of those StubPcr* variables may be there.
    workdir = tools.tmpdir() / "planted"
    workdir.mkdir(parents=True, exist_ok=True)
    planted = {"StubPcrKernelParameters": "12", "StubPcrKernelImage": "99", "StubPcrInitRDSysExts": "13",
               "StubImageIdentifier": "\\EFI\\evil.efi", "PlantedMarker": "not the stub's"}
    script = "".join(f'setvar {name} -guid {LOADER_VENDOR} -nv -bs -rt =L"{value}"\r\n'
                     for name, value in planted.items())
    script += "fs0:\r\n\\uki.efi\r\n"
    r = boot.run(esp={"uki.efi": unified_image(tools, workdir), "startup.nsh": script.encode()}, tpm=True,
                 timeout=120)
    boot.check(r.probe is not None and r.probe.complete, "the probe did not run", r)
    found = variables(r)
    boot.check(found.get("PlantedMarker", (0,))[0] == VOLATILE | NON_VOLATILE,
               f"the shell planted nothing non-volatile: {found.get('PlantedMarker')}", r)
    expect_text(r, found, "StubPcrKernelImage", "11")
    expect_text(r, found, "StubImageIdentifier", re.compile(r"\\uki\.efi", re.I))
    for name in ("StubPcrKernelParameters", "StubPcrInitRDSysExts"):
        boot.check(name not in found, f"{name} planted before the boot survived it: {found.get(name)}", r)


# What the running OS could leave before a reboot to mislead the next one: another disk's
# partition, an image and a device this boot never had, no PCR banks, and marks that would
# make the stub skip the SMBIOS measurement and the seed refresh.
LOADER_PLANTS = {
    "LoaderDevicePartUUID": text("0BADC0DE-1234-4321-ABCD-0123456789AB"),
    "LoaderImageIdentifier": text("\\EFI\\evil\\evil.efi"),
    "LoaderDeviceURL": text("http://evil.example/root.img"),
    "LoaderTpm2ActivePcrBanks": text("0x00000000"),
    "LoaderFirmwareInfo": text("planted"),
    "LoaderFirmwareType": text("planted"),
    "LoaderKeyboardLayout": text("xx-XX"),
    "LoaderPcrSMBIOS": text("1"),
    "LoaderFeatures": bytes.fromhex("4000000000000000"),
}


def launcher_variables(values, attributes):
    """The launcher's \\launch-variables.bin: each value under LOADER_VENDOR_GUID."""
    out = b""
    for name, data in values.items():
        raw_name = text(name)
        out += uuid.UUID(LOADER_VENDOR).bytes_le + struct.pack("<III", attributes, len(raw_name), len(data))
        out += raw_name + data
    return out


def secure_boot_with_loader_plants(tools, name, attributes):
    """The signed launcher sets LOADER_PLANTS with these attributes, then starts the signed
    image from the ESP under Secure Boot with a TPM and an RNG."""
    workdir = tools.tmpdir() / name
    workdir.mkdir(parents=True, exist_ok=True)
    uki = unified_image(tools, workdir)
    esp = {"EFI/BOOT/BOOTAA64.EFI": tools.sign(tools.efi("launcher"), workdir / "launcher.signed.efi"),
           "uki.efi": tools.sign(uki, workdir / "uki.signed.efi"), "launch.txt": boot.launch_text("\\uki.efi", None),
           "launch-variables.bin": launcher_variables(LOADER_PLANTS, attributes)}
    disk = boot.build_disk(workdir / "disk.img", esp=esp)
    r = boot.run(disk=disk, secure_boot=True, tpm=True, rng=True, smbios=SMBIOS, timeout=120)
    boot.check(r.fields("LAUNCH").get("secure-boot") == "0x1", f"{name}: Secure Boot is not enabled", r)
    sets = r.serial.count("@@LAUNCH set-variable 0x0")
    boot.check(sets == len(LOADER_PLANTS), f"{name}: the launcher set {sets} of {len(LOADER_PLANTS)} variables", r)
    boot.check(r.probe is not None and r.probe.complete, f"{name}: the probe did not run", r)
    return r, esp_partition_uuid(disk)


def seed_and_secret(r):
    """The seed bytes tovak handed on, and whether the initrd carries a boot secret."""
    table = r.probe.tables.get(RANDOM_SEED_TABLE)
    seed = bytes.fromhex(table.get("seed", "")) if table else b""
    initrd = r.probe.tables.get(INITRD_TABLE) or {}
    return seed, b".extra/boot-secret\0" in bytes.fromhex(initrd.get("data", ""))


@boot.scenario
def loader_values_planted_before_the_boot_do_not_survive_it_under_secure_boot(tools):
    r, esp_uuid = secure_boot_with_loader_plants(tools, "loader-planted", VOLATILE | NON_VOLATILE)
    found = variables(r)
    expect_text(r, found, "LoaderDevicePartUUID", esp_uuid)
    expect_text(r, found, "LoaderImageIdentifier", re.compile(r"\\uki\.efi", re.I))
    boot.check("LoaderDeviceURL" not in found, f"LoaderDeviceURL on a disk boot: {found.get('LoaderDeviceURL')}", r)
    expect_text(r, found, "LoaderTpm2ActivePcrBanks", re.compile(r"0x[0-9a-f]{8}"))
    banks = int(found["LoaderTpm2ActivePcrBanks"][1][:-2].decode("utf-16-le"), 16)
    boot.check(banks & 0x2 and banks != 0xFFFFFFFF, f"SHA-256 bank not among the active ones: {banks:#x}", r)
    expect_text(r, found, "LoaderFirmwareInfo", re.compile(r"EDK II \d+\.\d\d"))
    expect_text(r, found, "LoaderFirmwareType", "UEFI 2.70")
    boot.check("LoaderKeyboardLayout" not in found, "LoaderKeyboardLayout without a keyboard layout", r)
    expect_text(r, found, "LoaderPcrSMBIOS", "1")
    boot.check(found.get("LoaderFeatures") == (VOLATILE | NON_VOLATILE, LOADER_PLANTS["LoaderFeatures"]),
               f"the planted LoaderFeatures was not left as it was: {found.get('LoaderFeatures')}", r)
    ours, replayed = smbios_events(r)
    kinds = sorted(set(SMBIOS_TAGS.get(tag) for tag, _ in ours))
    boot.check(kinds == ["smbios:type1", "smbios:type11", "smbios:type2"], f"PCR 1 lacks the SMBIOS events: {ours}", r)
    boot.check(r.pcrs is not None and r.pcrs[SMBIOS_PCR] == replayed, "PCR 1 differs from the replay", r)
    seed, secret = seed_and_secret(r)
    boot.check(len(seed) == 64, f"the kernel's seed lacks the stub's 32 bytes: {len(seed)} bytes", r)
    boot.check(secret, "the initrd carries no boot secret", r)


@boot.scenario
def loader_values_an_earlier_stage_of_this_boot_set_are_kept_under_secure_boot(tools):
    r, _ = secure_boot_with_loader_plants(tools, "loader-earlier-stage", VOLATILE)
    found = variables(r)
    for name, data in LOADER_PLANTS.items():
        boot.check(found.get(name) == (VOLATILE, data), f"{name} is {found.get(name)}, not the earlier stage's", r)
    ours, _ = smbios_events(r)
    boot.check(not ours, f"SMBIOS measured again after an earlier stage did: {ours}", r)
    seed, secret = seed_and_secret(r)
    boot.check(len(seed) == 32, f"the seed was refreshed after an earlier stage did: {len(seed)} bytes", r)
    boot.check(not secret, "a boot secret was packed without the stub's seed", r)


if __name__ == "__main__":
    boot.main()
