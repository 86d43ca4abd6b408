"""Boot-test harness: QEMU (AArch64 virt, AAVMF) runs of the real deliverables.

A case is tests/boot/cases/test_<name>.py; ctest runs it as
`python3 <case> --build <builddir> --source <srcdir>`. A case looks like:

    import os, sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import lib as boot

    @boot.scenario
    def stub_prints(tools):
        r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": tools.mirvane_stub}, until=r"mirvane", timeout=60)
        boot.check(r.matched, "no output from the stub", r)

    if __name__ == "__main__":
        boot.main()

boot.main() runs every @boot.scenario of the file in parallel (each boot in its own temp
dir), prints one PASS/FAIL line each and exits non-zero when any failed. A scenario
fails by raising; boot.check(cond, message, result) raises with the serial text attached.

tools (boot.Tools, built from --build/--source):
    tools.build, tools.source          the two directories (pathlib.Path)
    tools.mirvane_stub, tools.tovak    build/mirvane-stub.efi, build/tovak.efi
    tools.efi(name)                    build/tests/boot/<name>.efi (tests/boot/efi/<name>.cpp)
    tools.probe                        build/tests/boot/probe.bin (the probe kernel)
    tools.tool(name)                   build/tools/<name> (host tools)
    tools.snakeoil_key()               (key, cert) paths, the key decrypted into a temp dir
    tools.sign(src, dst)               sbsign with the snakeoil key; returns dst

boot.run(...) -> boot.Result; every option is keyword-only in practice:
    esp={path: bytes|Path}       files on the ESP (partition 1 of a fresh GPT disk)
    data={path: ...}             files on the second FAT partition of that disk
    disk=Path                    use this disk image instead of building one
    disks=[Path, ...]            further raw disk images (virtio-blk, each with a boot
                                 index so that the firmware connects it)
    launch="\\x.efi", load_options="text", tools=tools
                                 boot the test launcher, which starts \\x.efi from the ESP
                                 with the given load options (UTF-8 in, UTF-16 to the image);
                                 a file "launch-options.bin" on the ESP instead gives the
                                 options' UTF-16 bytes exactly (line feeds, control units)
    secure_boot=True             AAVMF's snakeoil code/vars pair: Secure Boot enforced,
                                 db holds the snakeoil certificate
    acpi=False                   -M virt,acpi=off: the firmware installs its device tree
    tpm=True                     swtpm attached (TPM 2.0, tpm-tis-device); result.pcrs
                                 holds the SHA-256 PCRs read from the TPM after the run
                                 (QEMU then runs with -no-shutdown and a QMP socket: a
                                 guest power-off is seen there and QEMU is killed, so the
                                 TPM is never shut down before it is read); a run that
                                 ended before the firmware started the TPM has no PCRs
                                 and result.tpm_started False
    pcr_banks=(tpm.TPM_ALG_SHA256, tpm.TPM_ALG_SHA1)
                                 the banks read into result.pcr_banks {alg: {pcr: bytes}}
    rng=True                     virtio-rng-pci (EFI_RNG_PROTOCOL)
    gop="ramfb" | "virtio"       a display device (GOP)
    smbios=["type=11,value=..."] -smbios arguments
    until=regex                  end the run (SIGKILL) once the serial text matches
    timeout=seconds              hard limit; QEMU and swtpm are always killed
    extra=[...]                  further QEMU arguments
    keep=True                    keep the work dir (also MIRVANE_KEEP_BOOT=1)
    vars_store=Path              the firmware's variable store: made from the template
                                 when missing, then kept, so variables persist across runs
    console=callable             called with the serial text as it arrives (escape
                                 sequences removed), to show the guest's console live

boot.Result: .serial (text), .exit_code (the probe's semihosting exit status; None when
killed), .shutdown_reason (with tpm=True, QEMU's reason when the guest shut down, such as
"guest-shutdown" or "guest-reset"), .timed_out, .matched, .pcrs, .pcr_banks, .probe
(probe.Report, see lib/probe.py),
.search(regex) (a match in the serial text), .framed(tag) (values of "@@<tag> <value>"
lines), .fields(tag) ({key: value} of "@@<tag> <key> <value>" lines, first wins),
.event_log(), .qemu_output, .command.

Patterns for until=/checks: boot.STUB_OUTPUT (anything mirvane-stub prints),
boot.FIRMWARE_REFUSED (the boot manager refused the ESP's image), boot.FIRMWARE_GAVE_UP,
boot.FIRMWARE_FELL_BACK (the ESP's image returned: shell or menu starts; a good until=
for boots that should never return, so a failure ends in seconds, not at the timeout).

After a run on disk=Path, lib.disk.read_file(path, "dir/file") reads a file back from its
ESP (partition="data": the second partition), e.g. what the image wrote there.

Without until=, a run ends when QEMU exits (the probe's semihosting SYS_EXIT, or a reset:
QEMU runs with -no-reboot) or at the timeout. Helpers: lib.disk.build_disk,
lib.tpm (Swtpm, parse_event_log, replay, extend), lib.uki (a unified image's sections as
loaded, predicted_pcr11), lib.probe.parse, lib.fdt (parse a DTB),
boot.plain(text) (serial text without terminal escapes), boot.machine_compatible(dir) (its root "compatible"), boot.machine_dtb(dir) (the tree
QEMU generates for the virt machine, before the firmware).

The probe is booted without tovak by the test loader: esp={"EFI/BOOT/BOOTAA64.EFI":
tools.efi("probe-loader"), "probe.bin": tools.probe}; it reports "@@LOADER <key> <value>"
lines (probe-address, device-tree, measure) and, with a TPM, the event log as "@@EVLOG" hex
lines (result.event_log() parses them into lib.tpm.Event records). A file
"with-system-table" on the ESP makes it hand over a copy of the tree whose /chosen carries
"tovak,uefi-system-table", so the probe also reports the configuration tables and the
variables. Other helpers: tools.efi("launcher") (see launch=), tools.efi("echo-options")
(prints its LoadOptions as "@@ECHO load-options <hex>", returns EFI_WARN_STALE_DATA),
tools.efi("firmware-report") (protocols, tables, SMBIOS strings, marker files; "@@FW").
"""
from .case import (FIRMWARE_FELL_BACK, FIRMWARE_GAVE_UP, FIRMWARE_REFUSED, STUB_OUTPUT, Tools, check, main,
                   scenario)
from .disk import build_disk, make_fat
from .probe import parse as parse_probe
from .qemu import Result, launch_text, machine_compatible, machine_dtb, plain, run
from . import fdt, tpm, uki

__all__ = ["FIRMWARE_FELL_BACK", "FIRMWARE_GAVE_UP", "FIRMWARE_REFUSED", "STUB_OUTPUT", "Tools", "check", "main",
           "scenario", "build_disk", "make_fat", "parse_probe", "Result", "launch_text", "machine_compatible", "machine_dtb", "plain",
           "run", "fdt", "tpm", "uki"]
