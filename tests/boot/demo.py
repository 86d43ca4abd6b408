"""The demo: builds a unified image, boots it in QEMU (AAVMF with swtpm and virtio-rng)
and prints what the kernel received, the TPM's PCRs and how they compare with the values
predicted from the image and replayed from the event log.

Without --kernel, roads are tried in order; the first one that reaches the probe kernel
is shown:
  1. unified   firmware -> mirvane-stub unified image (.tovak = tovak around the probe)
               -> tovak -> probe kernel
  2. loader    firmware -> test loader -> probe kernel (no mirvane-stub, no tovak)
A road that cannot be built or does not reach the probe is reported with its reason,
so the output always says which road the kernel's view came from.

With --kernel FILE, the road of a user's own kernel. Every input file is checked first.
A kernel that is itself a PE32+ AArch64 EFI application (it carries its own EFI stub) goes
into .tovak as it is; any other kernel, or any kernel with --pack, is packed first:
`zimg-pack pack` puts tovak around it (with --alloc-size and --code-size passed on). mvimage
builds the unified image (.osrel, .cmdline, .initrd from --initrd, .tovak), the firmware
boots it (with a device tree, or with --acpi ACPI tables instead) while the guest's serial
console is shown live, and QEMU ends when the guest powers off or resets, when the image
returns to the firmware, when the firmware reports an exception, or after --timeout
seconds. The summary follows; what only the kernel can see (its device tree, tables,
variables, the event log) is shown when the kernel reports it the way the probe kernel
does (build/tests/boot/probe.bin is such a kernel). The last line is the verdict, "verdict:
OK: ..." (exit 0: the guest powered off or reset, or the image returned without an error)
or "verdict: FAILED: ..." (exit 1: an input or the image build was refused, the kernel
panicked, the stub could not start the kernel image, the firmware reported an exception,
the image returned an error, or the time ran out). The roads without --kernel end with a
verdict too, and so does an unexpected error (with its message, never a traceback).

    python3 tests/boot/demo.py --build <builddir> --source <srcdir> [--road unified|loader]
    python3 tests/boot/demo.py --build <builddir> --source <srcdir> --kernel FILE
                               [--initrd FILE] [--cmdline TEXT] [--timeout SECONDS] [--acpi]
                               [--pack] [--alloc-size N] [--code-size N] [--check-only]

--help shows the options as scripts/demo.sh takes them (it gives --build and --source,
and runs --check-only before it builds).
"""
import argparse
import math
import os
import pathlib
import re
import struct
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "cases"))
import lib as boot  # noqa: E402
from lib import tpm, uki  # noqa: E402
from tovak_log import EVENT_LOG_TABLE, FINAL_EVENTS_TABLE, final_events  # noqa: E402

CMDLINE = "console=ttyAMA0 quiet demo=1"
KERNEL_CMDLINE = "console=ttyAMA0"
OSREL = "ID=mirvane-demo\nNAME=\"Mirvane demo\"\nVERSION_ID=1\n"
INITRD = b"mirvane demo initrd\n" * 64
KERNEL_TIMEOUT = 300
INTERRUPTED = 130  # the exit status of a run ended with Ctrl-C
INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"
RANDOM_SEED_TABLE = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
DISPLAY_INFO_TABLE = "e03fc20a-85dc-406e-b90e-4ab502371d95"
KNOWN_TABLES = {INITRD_TABLE: "initrd", RANDOM_SEED_TABLE: "random seed",
                "b1b621d5-f19c-41a5-830b-d9152c69aae0": "device tree",
                "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2": "memory reservations",
                EVENT_LOG_TABLE: "TPM event log",
                FINAL_EVENTS_TABLE: "TCG2 final events",
                "dd4a4648-2de7-4665-964d-21d9ef5fb446": "CC final events",
                "800f683f-d08b-423a-a293-965c3c6fe2b4": "boot memory map",
                DISPLAY_INFO_TABLE: "screen information",
                "eb66918a-7eef-402a-842e-931d21c38ae9": "runtime properties",
                "eb9d2d31-2d88-11d3-9a16-0090273fc14d": "SMBIOS entry point",
                "f2fd1544-9794-4a2c-992e-e5bbcf20e394": "SMBIOS 3 entry point",
                "dcfa911d-26eb-469f-a220-38b7dc461220": "memory attributes"}
LOADER_VENDOR = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
VENDOR_NAMES = {LOADER_VENDOR: "loader vendor", "8be4df61-93ca-11d2-aa0d-00e098032b8c": "EFI global"}
# Variables whose value is not text, and those whose value must never be shown.
BINARY_VARIABLES = {"StubFeatures", "LoaderFeatures"}
SECRET_VARIABLES = {"LoaderBootSecret", "LoaderSystemToken"}
# /chosen properties that carry seed material for the kernel's random generator.
SEED_PROPERTIES = {"kaslr-seed", "rng-seed"}
PCRS_REPLAYED = (9, 11, 12, 13)
# A kernel that brings its own EFI stub: the PE fields that make it a PE32+ AArch64 EFI
# application (offsets from the PE signature).
PE_SIGNATURE = b"PE\0\0"
PE_MACHINE, PE_MAGIC, PE_SUBSYSTEM = 4, 24, 24 + 68
MACHINE_AARCH64, MAGIC_PE32_PLUS, SUBSYSTEM_EFI_APPLICATION = 0xAA64, 0x20B, 10
# tovak's image header: "MZ", then the tag "zimg" at offset 4.
ZIMG_TAG, ZIMG_TAG_OFFSET = b"zimg", 4
# What ends a run of the user's kernel before it powers off: the firmware's exception
# handler, the stub's report that the kernel image could not be started (or returned),
# the boot manager reporting that the image failed (the error it returned), the boot
# manager moving on after the image returned without an error, or a kernel that stopped
# for good after its panic line (one that resets after a panic ends the run by its reset;
# the verdict looks for the panic line either way). The firmware starts its lines with
# terminal escapes, so they are not anchored.
FIRMWARE_EXCEPTION = r"(?:Synchronous|IRQ|FIQ|SError) Exception at 0x[0-9A-Fa-f]+"
START_FAILED = r"Error starting kernel image(?: with shim)?: .*"
IMAGE_FAILED = r'BdsDxe: failed to (?:load|start) Boot\d+ "[^"]*" from .*: (?P<error>.+)$'
KERNEL_PANIC = r"Kernel panic - not syncing: .*"
# A line the stub logged: its source, line and function, then the text; and an error that
# tovak (the kernel image) printed.
STUB_SAID = r"\.\./src/boot/[\w-]+:\d+@\w+: (.*)"
KERNEL_IMAGE_ERROR = r"EFI stub: ERROR: (.*)"
PANIC_STOPPED = r"---\[ end Kernel panic - not syncing: "
KERNEL_ENDS = (rf"(?P<exception>{FIRMWARE_EXCEPTION})|(?P<start_failed>{START_FAILED})|{IMAGE_FAILED}|"
               rf"(?P<returned>{boot.FIRMWARE_FELL_BACK})|{PANIC_STOPPED}")


class Unavailable(Exception):
    """A road cannot be built from what exists."""


class Road:
    """What a road boots: the ESP's files, the run's options, and for the summary the
    unified image (None when the road has none), its command line and its initrd."""

    def __init__(self, esp, options, image=None, cmdline=None, initrd=None):
        self.esp, self.options, self.image, self.cmdline, self.initrd = esp, options, image, cmdline, initrd


def tool_run(cmd, what):
    done = subprocess.run([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise Unavailable(f"{what} failed: {done.stdout.strip()}")


def unified_image(tools, workdir, tovak, cmdline, initrd):
    """The unified image: the stub with .osrel, .cmdline (when not empty), .initrd (when
    given) and .tovak."""
    for need in (tools.mirvane_stub, tools.tool("mvimage")):
        if not need.is_file():
            raise Unavailable(f"{need} is not built")
    image = workdir / "demo.efi"
    sections = [f".osrel={OSREL}"]
    if cmdline:
        sections.append(f".cmdline={cmdline}")
    if initrd is not None:
        sections.append(f".initrd=@{initrd}")
    sections.append(f".tovak=@{tovak}")
    tool_run([tools.tool("mvimage"), "--stub", tools.mirvane_stub, "--out", image,
              *[a for s in sections for a in ("--section", s)]], "mvimage")
    return image


def road_unified(tools, workdir, args):
    """The full road: the unified image carries tovak, which carries the probe."""
    kernel = tools.build / "tovak-probe.efi"
    if not kernel.is_file():
        raise Unavailable(f"{kernel} is not built")
    initrd = workdir / "initrd.img"
    initrd.write_bytes(INITRD)
    image = unified_image(tools, workdir, kernel, CMDLINE, initrd)
    return Road({"EFI/BOOT/BOOTAA64.EFI": image}, dict(acpi=False, rng=True, tpm=True, timeout=120),
                image.read_bytes(), CMDLINE, INITRD)


def road_loader(tools, workdir, args):
    """The test loader enters the probe directly with the firmware's device tree, to which
    it adds the system table's address as a kernel stub would."""
    for need in (tools.efi("probe-loader"), tools.probe):
        if not need.is_file():
            raise Unavailable(f"{need} is not built")
    return Road({"EFI/BOOT/BOOTAA64.EFI": tools.efi("probe-loader"), "probe.bin": tools.probe,
                 "with-system-table": b""},
                dict(acpi=False, rng=True, tpm=True, timeout=120))


def is_efi_application(path):
    """Whether the file is a PE32+ AArch64 EFI application: "MZ", the PE signature where
    e_lfanew points, Machine 0xAA64, the PE32+ magic and subsystem 10."""
    with open(path, "rb") as f:
        dos = f.read(0x40)
        if len(dos) < 0x40 or dos[:2] != b"MZ":
            return False
        f.seek(struct.unpack_from("<I", dos, 0x3C)[0])
        pe = f.read(PE_SUBSYSTEM + 2)
    if len(pe) < PE_SUBSYSTEM + 2 or pe[:4] != PE_SIGNATURE:
        return False
    fields = tuple(struct.unpack_from("<H", pe, at)[0] for at in (PE_MACHINE, PE_MAGIC, PE_SUBSYSTEM))
    return fields == (MACHINE_AARCH64, MAGIC_PE32_PLUS, SUBSYSTEM_EFI_APPLICATION)


def is_tovak_image(path):
    """Whether the file starts with tovak's own image header (zimg-pack's output)."""
    with open(path, "rb") as f:
        head = f.read(ZIMG_TAG_OFFSET + len(ZIMG_TAG))
    return head[:2] == b"MZ" and head[ZIMG_TAG_OFFSET:] == ZIMG_TAG


# What the demo does with a kernel: how the road names it, and what it is told about it.
KERNEL_KINDS = {
    "tovak": ("a tovak image, as .tovak", "is a tovak image (packed already): it goes into .tovak as it is"),
    "efi": ("its own EFI stub, as .tovak", "is a PE32+ AArch64 EFI application with its own EFI stub: it goes "
            "into .tovak as it is, not packed (--pack packs it)"),
}


def checked_kernel(args):
    """Checks every input file, and the options that depend on the kernel, before any work
    starts; returns what the kernel is: "tovak" or "efi" (it goes into .tovak as it is), or
    "packed" (zimg-pack puts tovak around it)."""
    for what, path in (("kernel", args.kernel), ("initrd", args.initrd)):
        if path is None:
            continue
        try:
            # A pipe or a device would block the read, or change under the build.
            if not stat.S_ISREG(os.stat(path).st_mode):
                raise Unavailable(f"the {what} {path} is not a regular file")
            with open(path, "rb") as f:
                empty = not f.read(1)
        except OSError as e:
            raise Unavailable(f"cannot read the {what} {path}: {e.strerror}") from None
        if empty:
            raise Unavailable(f"the {what} {path} is empty")
    if args.pack or not is_efi_application(args.kernel):
        return "packed"
    kind = "tovak" if is_tovak_image(args.kernel) else "efi"
    if args.alloc_size or args.code_size:
        raise Unavailable(f"--alloc-size and --code-size size a packed kernel, but {args.kernel} "
                          f"{KERNEL_KINDS[kind][1]}")
    return kind


def packed_kernel(tools, workdir, args):
    """The kernel packed into tovak by `zimg-pack pack`, whose refusal ends the road."""
    tovak = workdir / "tovak.efi"
    print(f"   packing {args.kernel} into tovak (zimg-pack pack), then building the unified image (mvimage)",
          flush=True)
    sizes = [a for option, value in (("--alloc-size", args.alloc_size), ("--code-size", args.code_size))
             if value is not None for a in (option, value)]
    tool_run([tools.tool("zimg-pack"), "pack", "--kernel", args.kernel, "--out", tovak, *sizes], "zimg-pack pack")
    return tovak


def road_kernel(tools, workdir, args, kind):
    """A user's own kernel, as it is or packed into tovak, built into a unified image,
    booted with its console shown as it runs."""
    if kind in KERNEL_KINDS:
        print(f"   {args.kernel} {KERNEL_KINDS[kind][1]}", flush=True)
        tovak = pathlib.Path(args.kernel)
    else:
        tovak = packed_kernel(tools, workdir, args)
    initrd = pathlib.Path(args.initrd) if args.initrd else None
    image = unified_image(tools, workdir, tovak, args.cmdline, initrd)
    console = lambda text: (sys.stdout.write(text), sys.stdout.flush())  # noqa: E731
    return Road({"EFI/BOOT/BOOTAA64.EFI": image},
                dict(acpi=args.acpi, rng=True, tpm=True, timeout=args.timeout, console=console),
                image.read_bytes(), args.cmdline, initrd.read_bytes() if initrd else None)


ROADS = [
    ("unified", "firmware -> mirvane-stub unified image -> tovak -> probe kernel", road_unified),
    ("loader", "firmware -> test loader -> probe kernel (mirvane-stub and tovak not on this road)", road_loader),
]


def printable(raw):
    """A device-tree property as text when it is a NUL-terminated string list, else hex."""
    if raw and raw.endswith(b"\0") and all(32 <= c < 127 or c == 0 for c in raw[:-1]):
        return ", ".join(f'"{s.decode()}"' for s in raw[:-1].split(b"\0"))
    if len(raw) in (4, 8):
        return f"<0x{int.from_bytes(raw, 'big'):x}>"
    return raw.hex() if len(raw) <= 48 else f"{raw[:24].hex()}... ({len(raw)} bytes)"


def utf16_text(data):
    """The text of a UCS-2 value with its terminating NUL, or None when it is not one."""
    if len(data) < 2 or len(data) % 2 or data[-2:] != b"\0\0":
        return None
    try:
        text = data[:-2].decode("utf-16-le")
    except UnicodeDecodeError:
        return None
    return text if text.isprintable() and "\0" not in text else None


def variable_value(name, data):
    if name in SECRET_VARIABLES:
        return f"(secret, {len(data)} bytes, not shown)"
    text = None if name in BINARY_VARIABLES else utf16_text(data)
    return f'"{text}"' if text is not None else data.hex()


def show_kernel_view(report, road):
    print("\nWhat the kernel received:")
    print(f"  loaded at        {report.values.get('load-address')}")
    print(f"  x0 (device tree) {report.values.get('x0')}   x1 {report.values.get('x1')}   "
          f"x2 {report.values.get('x2')}   x3 {report.values.get('x3')}")
    print(f"  exception level  EL{report.values.get('current-el', '?').replace('0x', '')}")
    if report.dt:
        root = report.dt.get("/", {})
        print(f"  device tree      {report.values.get('dt-size')} bytes, {len(report.dt)} nodes, "
              f"root compatible {printable(root['compatible']) if 'compatible' in root else 'none'}")
        print("  /chosen:")
        for prop, raw in sorted(report.chosen.items()):
            shown = f"({len(raw)} random bytes, not shown)" if prop in SEED_PROPERTIES else printable(raw)
            print(f"    {prop:30} {shown}")
    else:
        print("  device tree      none")
    bootargs = report.chosen.get("bootargs")
    text = f'"{bootargs.rstrip(bytes(1)).decode(errors="replace")}"' if bootargs is not None else "none"
    if road.cmdline:
        text += f'   (the image\'s .cmdline: "{road.cmdline}")'
    elif road.cmdline is not None:
        text += "   (the image has no .cmdline)"
    print(f"  command line     {text}")
    print(f"  system table     {report.values.get('system-table', 'none')}")
    print("  configuration tables:")
    for guid, fields in report.tables.items():
        name = KNOWN_TABLES.get(guid, "(the firmware's own)")
        extra = ""
        if guid == INITRD_TABLE and "data" in fields:
            data = bytes.fromhex(fields["data"])
            if road.initrd is not None:
                extra = f", the image's .initrd {'inside' if road.initrd in data else 'MISSING'}"
            extra = f" size {fields.get('size')}{extra}"
        elif guid == RANDOM_SEED_TABLE:
            extra = f" size {fields.get('size')}"
        print(f"    {guid} {name}{extra}")
    print(f"  variables (vendor {LOADER_VENDOR} unless named):")
    for (guid, name), (attributes, data) in sorted(report.variables.items()):
        shown = variable_value(name, data) if attributes is not None else f"error 0x{data:x}"
        label = name if guid == LOADER_VENDOR else f"{name} ({VENDOR_NAMES.get(guid, guid)})"
        print(f"    {label:36} {shown}")


def replayed_pcrs(report, result):
    """The PCRs replayed from the whole event log the kernel saw (the log tovak copied and
    the final events recorded after), or from the log the test loader printed; None when
    no log is known."""
    log = report.tables.get(EVENT_LOG_TABLE) if report else None
    if log is not None and "log" in log:
        events = tpm.parse_event_log(bytes.fromhex(log["log"]))
        final = report.tables.get(FINAL_EVENTS_TABLE)
        if final is not None and "events" in final:
            events += final_events(final, int(log.get("final-events-preboot-size", "0"), 0))
        return tpm.replay(events)
    events = result.event_log()
    return tpm.replay(events) if events else None


def show_pcrs(result, road, report):
    no_measurement = f"  PCR {uki.PCR_IMAGE_SECTIONS} holds no measurement of the image: nothing was extended into it"
    if not result.pcrs:
        if result.tpm_started is False:
            print("  TPM PCRs         none: the firmware had not started the TPM when the run ended")
            print(no_measurement)
        else:
            print("  TPM PCRs         none read (no TPM)")
        return
    print("  TPM PCRs (SHA-256), non-zero, read from the TPM after the boot:")
    for pcr, value in sorted(result.pcrs.items()):
        if any(value) and value != b"\xff" * 32:
            print(f"    PCR {pcr:2} {value.hex()}")
    word = lambda same: "matches" if same else "differs"  # noqa: E731
    pcr11 = uki.PCR_IMAGE_SECTIONS
    if road.image is not None and result.pcrs[pcr11] == bytes(32):
        print(no_measurement)
    elif road.image is not None:
        predicted = uki.predicted_pcr11(road.image)
        print(f"  PCR {pcr11} against the value predicted from the image's own bytes: "
              f"{word(result.pcrs[pcr11] == predicted)}")
    else:
        print(f"  PCR {pcr11} against the image's own bytes: no unified image on this road")
    replay = replayed_pcrs(report, result)
    if replay is None:
        print("  PCRs against the replay of the TPM event log: no event log was reported by the kernel")
        return
    words = ", ".join(f"PCR {p} {word(result.pcrs[p] == replay[p])}" for p in PCRS_REPLAYED)
    print(f"  PCRs against the replay of the TPM event log: {words}")


def how_it_ended(result, timeout):
    """(ok, what) of a run of the user's kernel: a guest that powered off, reset or ended
    QEMU with status 0, or an image that returned without an error, is a good end, unless
    the kernel panicked on the way."""
    panic = re.search(KERNEL_PANIC, boot.plain(result.serial))
    if panic:
        return False, f'the kernel panicked: "{panic.group(0).strip()}"'
    m = result.matched
    if m is not None and m.group("start_failed"):
        said = re.findall(KERNEL_IMAGE_ERROR, boot.plain(result.serial))
        why = f'; the kernel image said last: "{said[-1].strip()}"' if said else ""
        return False, (f'the stub could not start the kernel image: "{boot.plain(m.group("start_failed")).strip()}"'
                       f"{why}")
    if result.timed_out:
        return False, f"the time limit of {timeout:g} s ran out"
    if m is not None and m.group("exception"):
        return False, f'the firmware reported "{m.group("exception")}"'
    if m is not None and m.group("error"):
        said = re.findall(STUB_SAID, boot.plain(result.serial))
        why = f'; the stub said last: "{said[-1].strip()}"' if said else ""
        return False, f"the image returned to the firmware with an error: {boot.plain(m.group('error')).strip()}{why}"
    if m is not None:
        return True, "the image returned to the firmware without an error"
    if result.shutdown_reason == "guest-reset":
        return True, "the guest reset"
    if result.shutdown_reason:
        return True, "the guest powered off"
    return result.exit_code == 0, f"the guest ended QEMU with status {result.exit_code}"


def verdict(ok, what):
    """Prints the last line of a run of the user's kernel; returns the exit status."""
    print(f"verdict: {'OK' if ok else 'FAILED'}: {what}", flush=True)
    return 0 if ok else 1


def console_excerpt(result):
    """The console from the start of the image on, up to the firmware moving on."""
    lines = [l for l in boot.plain(result.serial).splitlines() if l.strip()]
    started = [i for i, l in enumerate(lines) if l.startswith("BdsDxe: starting Boot0001")]
    shown = lines[started[0] + 1:] if started else lines[-12:]
    ends = [i for i, l in enumerate(shown) if re.search(boot.FIRMWARE_FELL_BACK, l)]
    return shown[:ends[0] + 1] if ends else shown[:12]


def boot_road(road, until=boot.FIRMWARE_FELL_BACK):
    return boot.run(esp=road.esp, until=until, **road.options)


def run_kernel(tools, args, kind):
    with tempfile.TemporaryDirectory(prefix="mirvane-demo-") as tmp:
        inner = f"{args.kernel} ({KERNEL_KINDS[kind][0]})" if kind in KERNEL_KINDS else f"tovak -> {args.kernel}"
        print(f"== road 'kernel': firmware -> mirvane-stub unified image -> {inner}")
        try:
            road = road_kernel(tools, pathlib.Path(tmp), args, kind)
        except Unavailable as e:
            print(f"   cannot build the image: {e}")
            return verdict(False, "the image could not be built")
        tables = "ACPI tables and no device tree" if args.acpi else "a device tree and no ACPI tables"
        print(f"   booting on AAVMF with {tables}, swtpm and virtio-rng; at most {args.timeout:g} s")
        print("--- the guest's serial console ---", flush=True)
        try:
            result = boot_road(road, until=KERNEL_ENDS)
        except KeyboardInterrupt:
            print("\n--- interrupted: QEMU was ended ---")
            return INTERRUPTED
        ok, ending = how_it_ended(result, args.timeout)
        print(f"\n--- end of the console: {ending} ---")
        report = result.probe
        if report is not None and report.complete:
            show_kernel_view(report, road)
        else:
            report = None
            print("\nThe kernel did not report what it received (a kernel that prints the probe kernel's "
                  "report does);\nshown is what the host sees:")
        show_pcrs(result, road, report)
        return verdict(ok, ending)


def run_roads(tools, args):
    """Shows the first road that reaches the probe kernel; the verdict is good only when
    that is the first road asked for."""
    roads = [r for r in ROADS if not args.road or r[0] == args.road]
    with tempfile.TemporaryDirectory(prefix="mirvane-demo-") as tmp:
        for name, description, build in roads:
            workdir = pathlib.Path(tmp) / name
            workdir.mkdir()
            print(f"== road '{name}': {description}")
            try:
                road = build(tools, workdir, args)
            except Unavailable as e:
                print(f"   not available: {e}")
                continue
            result = boot_road(road)
            report = result.probe
            if report is None or not report.complete:
                print(f"   did not reach the probe kernel (timed out: {result.timed_out}); the console said:")
                for line in console_excerpt(result):
                    print(f"     {line}")
                continue
            print(f"   the probe kernel ran and ended QEMU with status {result.exit_code}")
            if name != roads[0][0]:
                print(f"   NOTE: the full road ('{roads[0][0]}') is not complete yet; shown is road '{name}'.")
            show_kernel_view(report, road)
            show_pcrs(result, road, report)
            if name != roads[0][0]:
                return verdict(False, f"road '{roads[0][0]}' did not reach the probe kernel; road '{name}' did")
            return verdict(True, f"the probe kernel reported what it received on road '{name}'")
    return verdict(False, "no road reached the probe kernel")


USAGE_DESCRIPTION = """\
Builds a unified image, boots it in QEMU (AAVMF with swtpm and virtio-rng) and prints what
the kernel received, the TPM's PCRs and how they compare with the value predicted from the
image and with the replay of the event log.

Without --kernel: the probe kernel of the tests, on the whole road (firmware -> mirvane-stub
unified image -> tovak -> probe kernel).
With --kernel FILE: a kernel of your own. One that is a PE32+ AArch64 EFI application (with
its own EFI stub, or a tovak image) goes into .tovak as it is; any other is packed into
tovak first (zimg-pack pack). The guest's serial console is shown as it runs."""
USAGE_EPILOG = """\
The last line is the verdict: "verdict: OK: ..." (exit 0) when the guest powered off or
reset, or the image returned without an error; "verdict: FAILED: ..." (exit 1) when an
input or the image build was refused, the kernel panicked, the stub could not start the
kernel image, the firmware reported an exception, the image returned an error, or the
time ran out. Every input is checked before anything is built."""


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number of seconds")
    return value


def parser():
    """The options as scripts/demo.sh takes them; --build and --source (demo.sh gives them)
    and --check-only (demo.sh's first pass) are not shown."""
    p = argparse.ArgumentParser(prog="scripts/demo.sh", description=USAGE_DESCRIPTION, epilog=USAGE_EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help=argparse.SUPPRESS)
    p.add_argument("--source", required=True, help=argparse.SUPPRESS)
    p.add_argument("--road", choices=[name for name, _, _ in ROADS],
                   help="without --kernel: only this road (by default the first that reaches the probe kernel)")
    p.add_argument("--kernel", metavar="FILE", help="boot this kernel image instead of the probe kernel: as it is "
                   "when it is an EFI application, else packed into tovak")
    p.add_argument("--initrd", metavar="FILE", help="with --kernel: the initrd (.initrd section)")
    p.add_argument("--cmdline", metavar="TEXT", default=KERNEL_CMDLINE,
                   help=f"with --kernel: the command line (.cmdline section; default {KERNEL_CMDLINE!r}, "
                   "none when empty)")
    p.add_argument("--timeout", metavar="SECONDS", type=positive_seconds, default=KERNEL_TIMEOUT,
                   help=f"with --kernel: seconds before QEMU is ended (default {KERNEL_TIMEOUT})")
    p.add_argument("--acpi", action="store_true",
                   help="with --kernel: firmware that offers ACPI tables instead of a device tree")
    p.add_argument("--pack", action="store_true",
                   help="with --kernel: pack the kernel into tovak even when it is an EFI application")
    p.add_argument("--alloc-size", metavar="N", help="with --kernel: passed to zimg-pack pack")
    p.add_argument("--code-size", metavar="N", help="with --kernel: passed to zimg-pack pack")
    p.add_argument("--check-only", action="store_true", help=argparse.SUPPRESS)
    return p


def run(argv):
    p = parser()
    args = p.parse_args(argv)
    kernel_options = (args.initrd, args.cmdline != KERNEL_CMDLINE, args.timeout != KERNEL_TIMEOUT, args.acpi,
                      args.pack, args.alloc_size, args.code_size)
    if args.kernel is None and any(kernel_options):
        p.error("--initrd, --cmdline, --timeout, --acpi, --pack, --alloc-size and --code-size go with --kernel")
    if args.kernel is not None and args.road:
        p.error("--road and --kernel exclude each other")
    if args.kernel is None:
        return 0 if args.check_only else run_roads(boot.Tools(args.build, args.source), args)
    try:
        kind = checked_kernel(args)
    except Unavailable as e:
        return verdict(False, str(e))
    return 0 if args.check_only else run_kernel(boot.Tools(args.build, args.source), args, kind)


def main(argv=None):
    """The demo; no error ends it with a traceback: an unexpected one gives the failed
    verdict with its message."""
    try:
        return run(sys.argv[1:] if argv is None else argv)
    except KeyboardInterrupt:
        print("\n--- interrupted ---")
        return INTERRUPTED
    except Exception as e:  # noqa: BLE001: the demo's last line is always a verdict
        return verdict(False, str(e) or type(e).__name__)


if __name__ == "__main__":
    sys.exit(main())
