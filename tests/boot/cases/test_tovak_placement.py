"""tovak, packed around the probe kernel and started by the firmware through the launcher,
decompresses the probe into a placed buffer and enters it: 2 MiB aligned with "nokaslr",
64 KiB aligned and different from boot to boot with an RNG."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

MiB = 1 << 20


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


if __name__ == "__main__":
    boot.main()
