"""tovak, packed around the probe kernel and started by the firmware through the launcher,
decompresses the probe into a placed buffer and enters it: 2 MiB aligned with "nokaslr",
64 KiB aligned and different from boot to boot with an RNG. Without an RNG, a kernel that
needs a single 64 KiB slot (the tiny kernel, and the idle kernel of tovak.efi) gets the
highest slot, which this firmware keeps back although its memory map shows it free: the
kernel is placed in the next lower slot and entered, alone and inside a unified image."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

MiB = 1 << 20
TINY_ENTERED = re.compile(r"^@@TINY entered (0x[0-9a-f]+) (0x[0-9a-f]+)$", re.M)


def boot_tovak(tools, options, rng=False):
    esp = {"tovak.efi": tools.build / "tovak-probe.efi"}
    r = boot.run(esp=esp, launch="\\tovak.efi", load_options=options, tools=tools, rng=rng,
                 acpi=False, timeout=90)
    report = r.probe
    boot.check(report is not None and report.complete, "no complete probe report", r)
    return r, report


@boot.scenario
def nokaslr_places_the_kernel_2mib_aligned(tools):
    r, report = boot_tovak(tools, "nokaslr")
    address = report.int("load-address")
    boot.check(address % (2 * MiB) == 0, f"load address {address:#x} is not 2 MiB aligned", r)
    boot.check(report.dt_string("/chosen", "bootargs") == "nokaslr", "bootargs differ from the options", r)


@boot.scenario
def rng_places_the_kernel_at_random_64kib_slots(tools):
    addresses = set()
    for _ in range(2):
        r, report = boot_tovak(tools, "console=ttyAMA0", rng=True)
        address = report.int("load-address")
        boot.check(address % (64 * 1024) == 0, f"load address {address:#x} is not 64 KiB aligned", r)
        addresses.add(address)
    boot.check(len(addresses) == 2, f"two boots with an RNG landed at the same address {addresses}")


@boot.scenario
def missing_rng_is_no_failure(tools):
    r, report = boot_tovak(tools, "efi=debug")
    boot.check("EFI stub: EFI_RNG_PROTOCOL unavailable" in r.serial, "no notice of the missing RNG", r)
    boot.check("EFI stub: Decompressing Tovak Kernel..." in r.serial, "no decompression notice", r)
    boot.check(report.int("load-address") % (64 * 1024) == 0, "not 64 KiB aligned", r)


def tiny_load_address(r):
    """Where the tiny kernel says it was entered; it must have been, with a device tree."""
    m = TINY_ENTERED.search(r.serial)
    boot.check(m is not None, "the tiny kernel was not entered", r)
    boot.check("Failed to allocate memory" not in r.serial, "an allocation failure was reported", r)
    boot.check(int(m.group(2), 16) != 0, "no device tree in x0", r)
    return int(m.group(1), 16)


def boot_tiny_alone(tools, options):
    esp = {"tovak.efi": tools.build / "tovak-tiny.efi"}
    return boot.run(esp=esp, launch="\\tovak.efi", load_options=options, tools=tools, timeout=90)


@boot.scenario
def tiny_kernel_without_rng_is_placed_and_entered(tools):
    r = boot_tiny_alone(tools, "efi=debug")
    boot.check("EFI stub: EFI_RNG_PROTOCOL unavailable" in r.serial, "no notice of the missing RNG", r)
    address = tiny_load_address(r)
    boot.check(address % (64 * 1024) == 0, f"load address {address:#x} is not 64 KiB aligned", r)


@boot.scenario
def tiny_kernel_with_nokaslr_is_placed_and_entered(tools):
    r = boot_tiny_alone(tools, "nokaslr")
    address = tiny_load_address(r)
    boot.check(address % (2 * MiB) == 0, f"load address {address:#x} is not 2 MiB aligned", r)


@boot.scenario
def idle_kernel_without_rng_reaches_the_exit(tools):
    """tovak.efi itself: its kernel only waits, so the run ends once boot services are left."""
    esp = {"tovak.efi": tools.tovak}
    r = boot.run(esp=esp, launch="\\tovak.efi", load_options="efi=debug", tools=tools, timeout=90,
                 until=r"Exiting boot services\.\.\.|ERROR|@@LAUNCH-END")
    boot.check("EFI stub: Exiting boot services..." in r.serial, "tovak.efi did not reach the exit", r)
    boot.check("ERROR" not in r.serial, "tovak.efi reported an error", r)


@boot.scenario
def unified_image_without_rng_enters_the_tiny_kernel(tools):
    out = tools.tmpdir() / "tiny-unified.efi"
    subprocess.run([str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(out),
                    "--section", ".osrel=ID=demo\n", "--section", ".cmdline=console=ttyAMA0 efi=debug",
                    "--section", f".tovak=@{tools.build / 'tovak-tiny.efi'}"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": out}, timeout=90)
    boot.check("EFI stub: EFI_RNG_PROTOCOL unavailable" in r.serial, "no notice of the missing RNG", r)
    address = tiny_load_address(r)
    boot.check(address % (64 * 1024) == 0, f"load address {address:#x} is not 64 KiB aligned", r)


if __name__ == "__main__":
    boot.main()
