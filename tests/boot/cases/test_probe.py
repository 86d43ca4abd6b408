"""The probe kernel, started by the test loader after ExitBootServices, reports the
registers and the firmware's device tree it was entered with."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402


EFI_GLOBAL_VARIABLE = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
DTB_TABLE = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
RUNTIME_ACCESS = 0x4


def boot_probe(tools, loader=None, esp_extra=None, **options):
    esp = {"EFI/BOOT/BOOTAA64.EFI": loader or tools.efi("probe-loader"), "probe.bin": tools.probe}
    esp.update(esp_extra or {})
    r = boot.run(esp=esp, timeout=90, **options)
    report = r.probe
    boot.check(report is not None and report.complete, "no complete probe report", r)
    boot.check(r.exit_code == 0, "QEMU did not end through the probe's exit call", r)
    return r, report


@boot.scenario
def probe_gets_firmware_device_tree_and_zero_registers(tools):
    r, report = boot_probe(tools, acpi=False)
    loader = r.fields("LOADER")
    dt = int(loader["device-tree"], 0)
    boot.check(dt != 0, "the firmware installed no device-tree table with acpi=off", r)
    boot.check(report.int("x0") == dt, "x0 is not the firmware's device tree", r)
    for reg in ("x1", "x2", "x3"):
        boot.check(report.int(reg) == 0, f"{reg} is not 0", r)
    boot.check(report.int("load-address") == int(loader["probe-address"], 0),
               "the probe ran elsewhere than where it was loaded", r)
    boot.check(report.int("current-el") in (1, 2), "unexpected exception level", r)
    boot.check(report.int("dt-size") > 0, "no device-tree size", r)

    qemu_tree = boot.fdt.parse(boot.machine_dtb(tools.tmpdir()))
    for path, prop in (("/", "compatible"), ("/", "#address-cells"), ("/pl011@9000000", "reg"),
                       ("/pl011@9000000", "compatible"), ("/cpus/cpu@0", "compatible")):
        boot.check(report.dt.get(path, {}).get(prop) == qemu_tree[path][prop],
                   f"{path}:{prop} differs from QEMU's own tree", r)
    boot.check(report.dt_string("/chosen", "stdout-path") == "/pl011@9000000", "/chosen stdout-path", r)
    boot.check(report.values.get("system-table") == "none",
               "a system table was reported although the loader passed none", r)


@boot.scenario
def probe_without_device_tree_reports_none(tools):
    r, report = boot_probe(tools, acpi=True)
    boot.check(r.fields("LOADER")["device-tree"] == "0x0", "the firmware installed a device tree with ACPI", r)
    boot.check(report.int("x0") == 0, "x0 is not 0 without a device tree", r)
    boot.check(report.values.get("device-tree") == "none", "the probe did not report the missing tree", r)
    boot.check(not report.dt, "device-tree properties reported without a tree", r)


@boot.scenario
def probe_reads_tables_and_variables_through_the_system_table(tools):
    for secure_boot in (False, True):
        loader = tools.sign(tools.efi("probe-loader"), tools.tmpdir() / "probe-loader.signed.efi") \
            if secure_boot else None
        r, report = boot_probe(tools, loader=loader, esp_extra={"with-system-table": b""}, acpi=False,
                               secure_boot=secure_boot)
        name = "secure boot" if secure_boot else "setup mode"
        boot.check(report.chosen.get("tovak,uefi-system-table") is not None, f"{name}: no system table in /chosen", r)
        boot.check(report.int("system-table") == report.dt_u64("/chosen", "tovak,uefi-system-table"),
                   f"{name}: system table address", r)
        dtb = report.tables.get(DTB_TABLE)
        boot.check(dtb is not None and int(dtb["dt-size"], 0) > 0, f"{name}: the device-tree table", r)
        boot.check(report.int("config-table-count") == len(report.tables), f"{name}: table count", r)
        want = {"SecureBoot": b"\x01" if secure_boot else b"\x00", "SetupMode": b"\x00" if secure_boot else b"\x01"}
        for var, value in want.items():
            attributes, data = report.variables.get((EFI_GLOBAL_VARIABLE, var), (None, None))
            boot.check(data == value and attributes & RUNTIME_ACCESS, f"{name}: {var} = {data!r}", r)
        boot.check(report.int("variables") > 2, f"{name}: the variable walk stopped early", r)


if __name__ == "__main__":
    boot.main()
