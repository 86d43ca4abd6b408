"""The road of a user's own kernel, taken by the demo: `zimg-pack pack` puts tovak around
the kernel (an EFI application goes into .tovak as it is), mvimage builds the unified
image, the firmware boots it with swtpm and an RNG while the console is shown live, and
the summary reports the kernel's view, the variables as text or hex (secrets never), and
the PCRs against the image's prediction and the event log's replay. The last line is the
verdict: an exception, an error returned to the firmware, the stub's failure to start the
kernel image or the time running out ends the run at once with a failed one, and so does a
kernel's panic line even when the guest resets after it; a kernel the packer refuses, a
missing or empty input file and a bad option end it before any boot (the files and options
before the build), and an unexpected error ends it with its message, never a traceback.
The plain demo (no options) reports the same way, its verdict included."""
import gzip
import os
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import demo  # noqa: E402
import lib as boot  # noqa: E402

ALL_REPLAYED = "PCRs against the replay of the TPM event log: PCR 9 matches, PCR 11 matches, " \
               "PCR 12 matches, PCR 13 matches"
PREDICTED = "PCR 11 against the value predicted from the image's own bytes: matches"
PSCI_SYSTEM_RESET = 0x84000009
UDF = struct.pack("<I", 0)      # permanently undefined: the firmware's handler reports it
LOOP = struct.pack("<I", 0x14000000)  # b .
PANIC_STOPS = struct.pack("<I", 1)  # the word at offset 4 of tiny/panic.S: stop after the panic


def run_demo(tools, *args, timeout=300, env=None):
    cmd = [sys.executable, str(tools.source / "tests" / "boot" / "demo.py"), "--build", str(tools.build),
           "--source", str(tools.source), *[str(a) for a in args]]
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout, env=env)


def psci_kernel(function):
    """A kernel that calls one PSCI function over HVC: movz w0, movk w0 lsl 16, hvc #0, b ."""
    movz = 0x52800000 | ((function & 0xFFFF) << 5)
    movk = 0x72A00000 | ((function >> 16) << 5)
    return struct.pack("<4I", movz, movk, 0xD4000002, 0x14000000)


def summary_of(out, r):
    boot.check("--- end of the console" in out, "the console was not closed", r)
    return out.split("--- end of the console", 1)[1]


def verdict_of(out):
    lines = out.rstrip("\n").splitlines()
    return lines[-1] if lines else ""


def kernel_file(tools, name, data):
    path = tools.tmpdir() / name
    path.write_bytes(data)
    return path


def efi_kernel(tools, name, app="handoff-kernel"):
    """A test EFI application of ours (efi/<app>.cpp; by default the test kernel) with its
    sections laid out as a kernel image's are."""
    return kernel_file(tools, name, boot.uki.own_loader_layout(tools.efi(app).read_bytes()))


@boot.scenario
def own_kernel_is_packed_built_booted_and_reported(tools):
    tmp = tools.tmpdir()
    initrd = tmp / "user-initrd.img"
    initrd.write_bytes(b"an initrd of the user's own\n" * 20)
    r = run_demo(tools, "--kernel", tools.probe, "--initrd", initrd, "--cmdline", "console=ttyAMA0 user-road=1",
                 "--timeout", 240)
    out = r.stdout
    boot.check(r.returncode == 0, "the demo failed", out)
    console = out.split("--- the guest's serial console ---", 1)[-1].split("--- end of the console", 1)[0]
    boot.check("@@PROBE-BEGIN" in console and "@@PROBE-END" in console, "the console was not shown", out)
    summary = summary_of(out, out)
    for want in ['bootargs                       "console=ttyAMA0 user-road=1"', "the image's .initrd inside",
                 PREDICTED, ALL_REPLAYED]:
        boot.check(want in summary, f"the summary lacks {want!r}", out)
    boot.check(re.search(r'^    StubInfo +"mirvane-stub [^"]+"$', summary, re.M), "StubInfo is not text", out)
    boot.check(re.search(r'^    StubPcrKernelImage +"11"$', summary, re.M), "StubPcrKernelImage is not text", out)
    boot.check(re.search(r"^    StubFeatures +ff1f000000000000$", summary, re.M), "StubFeatures is not hex", out)
    boot.check(re.search(r"^    kaslr-seed +\(8 random bytes, not shown\)$", summary, re.M),
               "the kaslr-seed is shown", out)
    boot.check(verdict_of(out).startswith("verdict: OK: "), "no good verdict", out)


@boot.scenario
def efi_application_goes_into_tovak_as_it_is(tools):
    initrd = kernel_file(tools, "efi-initrd.img", b"the initrd for an EFI application\n" * 4)
    cmdline = "console=ttyAMA0 efi-road=1"
    r = run_demo(tools, "--kernel", efi_kernel(tools, "efi-road.efi"), "--initrd", initrd, "--cmdline", cmdline,
                 "--acpi", "--timeout", 200)
    out = r.stdout
    boot.check(r.returncode == 0 and verdict_of(out) == "verdict: OK: the guest powered off", "no clean end", out)
    boot.check("goes into .tovak as it is" in out and "zimg-pack" not in out, "the application was packed", out)
    k = dict(re.findall(r"^@@KERNEL (\S+) (.*)$", out, re.M))
    options = bytes.fromhex(k.get("load-options", "")).decode("utf-16-le", "replace")
    boot.check(options == cmdline + "\0", f"load options {options!r}", out)
    boot.check(k.get("initrd-status") == "0x0" and bytes.fromhex(k.get("initrd", "")).startswith(
        initrd.read_bytes()[:128]), "the initrd did not come through LoadFile2", out)
    boot.check(k.get("acpi-table", "0x0") != "0x0" and k.get("device-tree-table") == "0x0",
               "--acpi did not give ACPI tables instead of a device tree", out)


def corrupt_tovak(tools):
    """tovak with the probe kernel, one byte in the middle of its zstd payload flipped: the
    image loads, and its decompression fails."""
    image = bytearray((tools.build / "tovak-probe.efi").read_bytes())
    offset, size = struct.unpack_from("<II", image, 8)
    image[offset + size // 2] ^= 0xFF
    return bytes(image)


@boot.scenario
def failing_kernels_end_at_once_with_a_failed_verdict(tools):
    panic = (tools.build / "tests" / "boot" / "panic.bin").read_bytes()
    panicked = re.escape('the kernel panicked: "Kernel panic - not syncing: VFS: Unable to mount root fs on '
                         'unknown-block(0,0)"')
    # (what, the demo's arguments after --kernel, the verdict's text, a line the summary holds)
    cases = [("an EFI application returning an error",
              [efi_kernel(tools, "efi-fails.efi"), "--cmdline", "fail-start"],
              re.escape('the stub could not start the kernel image: "Error starting kernel image: Aborted"'), None),
             ("an EFI application returning a warning", [efi_kernel(tools, "efi-stale.efi", "echo-options")],
              re.escape('the stub could not start the kernel image: "Error starting kernel image: Stale data"'), None),
             ("a raw kernel that panics, then resets", [kernel_file(tools, "panic.bin", panic)], panicked, PREDICTED),
             ("a raw kernel that panics, then stops", [kernel_file(tools, "panic-stop.bin", panic[:4] + PANIC_STOPS +
                                                                   panic[8:]), "--timeout", 60], panicked, None),
             ("an EFI application the stub's own loader refuses",
              [kernel_file(tools, "efi-refused.efi", tools.efi("echo-options").read_bytes())],
              re.escape('the image returned to the firmware with an error: Load Error; the stub said last: '
                        '"Invalid PE section, raw data size is greater than virtual size"'), None),
             ("a tovak image whose payload is corrupt", [kernel_file(tools, "corrupt.efi", corrupt_tovak(tools))],
              re.escape('the stub could not start the kernel image: "Error starting kernel image: Load error"; the '
                        'kernel image said last: "ZSTD-decompression failed with status ') + r"\d+\"", None),
             ("a raw kernel that faults", [kernel_file(tools, "udf.bin", UDF + LOOP)],
              r'the firmware reported "Synchronous Exception at 0x[0-9A-F]+"', None),
             ("a raw kernel that never ends", [kernel_file(tools, "loop.bin", LOOP), "--timeout", 15],
              re.escape("the time limit of 15 s ran out"), PREDICTED),
             ("a time limit that ends the run before the stub", [kernel_file(tools, "early.bin", LOOP),
                                                                 "--timeout", 0.2],
              re.escape("the time limit of 0.2 s ran out"), "PCR 11 holds no measurement of the image")]
    for name, args, want, line in cases:
        start = time.monotonic()
        r = run_demo(tools, "--kernel", *args)
        m = re.fullmatch(f"verdict: FAILED: ({want})", verdict_of(r.stdout))
        boot.check(r.returncode == 1 and m, f"{name}: {verdict_of(r.stdout)!r}", r.stdout)
        limit = args[args.index("--timeout") + 1] if "--timeout" in args else demo.KERNEL_TIMEOUT
        boot.check("time limit" in m.group(1) or time.monotonic() - start < limit, f"{name}: waited out the time",
                   r.stdout)
        summary = summary_of(r.stdout, r.stdout)
        boot.check(summary.startswith(f": {m.group(1)} ---"), f"{name}: the console did not end there", r.stdout)
        boot.check(line is None or line in summary, f"{name}: the summary lacks {line!r}", r.stdout)


@boot.scenario
def own_kernel_that_resets_ends_the_run(tools):
    kernel = tools.tmpdir() / "reset.bin"
    kernel.write_bytes(psci_kernel(PSCI_SYSTEM_RESET))
    r = run_demo(tools, "--kernel", kernel, "--timeout", 200)
    summary = summary_of(r.stdout, r.stdout)
    boot.check(r.returncode == 0 and summary.startswith(": the guest reset ---"), "the reset did not end it", r.stdout)
    boot.check(verdict_of(r.stdout) == "verdict: OK: the guest reset", "no good verdict", r.stdout)
    boot.check(PREDICTED in summary, "PCR 11 is not compared with the prediction", r.stdout)
    boot.check("no event log was reported by the kernel" in summary, "a replay without an event log", r.stdout)


@boot.scenario
def kernels_the_packer_refuses_end_the_demo_before_any_boot(tools):
    header = bytearray(4096)  # an AArch64 image header asking for 3 MiB
    header[0x38:0x3C] = b"ARM\x64"
    struct.pack_into("<Q", header, 16, 0x300000)
    cases = [("a gzip-compressed kernel", [kernel_file(tools, "reset.bin.gz", gzip.compress(LOOP))], "gzip"),
             ("--alloc-size below the image header's size",
              [kernel_file(tools, "header.bin", bytes(header)), "--alloc-size", "0x10000"], "0x300000")]
    for name, args, named in cases:
        r = run_demo(tools, "--kernel", *args, timeout=60)
        out = r.stdout
        boot.check(r.returncode == 1 and verdict_of(out) == "verdict: FAILED: the image could not be built",
                   f"{name}: not refused", out)
        boot.check(re.search(r"cannot build the image: zimg-pack pack failed: .*" + named, out)
                   and "serial console" not in out, f"{name}: the packer's refusal is not shown", out)


@boot.scenario
def bad_inputs_are_refused_before_the_build(tools):
    # scripts/demo.sh with a build directory that cannot be made: the refusal must come
    # before the dependency fetch and the build, which would fail on it.
    blocker = kernel_file(tools, "not-a-directory", b"")
    env = dict(os.environ, MIRVANE_BUILD=str(blocker / "build"))
    kernel = kernel_file(tools, "demo-sh-kernel.bin", psci_kernel(PSCI_SYSTEM_RESET))
    absent = tools.tmpdir() / "absent.img"
    empty = kernel_file(tools, "empty.img", b"")
    pipe = tools.tmpdir() / "kernel.pipe"
    if not pipe.exists():
        os.mkfifo(pipe)
    tovak = tools.build / "tovak-probe.efi"
    failed = "verdict: FAILED: "
    cases = [("a missing kernel", ["--kernel", absent], 1,
              f"{failed}cannot read the kernel {absent}: No such file or directory"),
             ("a missing initrd", ["--kernel", kernel, "--initrd", absent], 1,
              f"{failed}cannot read the initrd {absent}: No such file or directory"),
             ("an empty kernel", ["--kernel", empty], 1, f"{failed}the kernel {empty} is empty"),
             ("an empty initrd", ["--kernel", kernel, "--initrd", empty], 1, f"{failed}the initrd {empty} is empty"),
             ("a pipe as the kernel", ["--kernel", pipe], 1, f"{failed}the kernel {pipe} is not a regular file"),
             ("a time limit of 0", ["--kernel", kernel, "--timeout", 0], 2,
              "scripts/demo.sh: error: argument --timeout: '0' is not a positive number of seconds"),
             ("a tovak image to be sized", ["--kernel", tovak, "--alloc-size", "0x100000"], 1,
              f"{failed}--alloc-size and --code-size size a packed kernel, but {tovak} is a tovak image (packed "
              "already): it goes into .tovak as it is")]
    for name, args, status, want in cases:
        r = subprocess.run([str(tools.source / "scripts" / "demo.sh"), *[str(a) for a in args]], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        boot.check((r.returncode, verdict_of(r.stdout)) == (status, want) and "Traceback" not in r.stdout,
                   f"{name} was not refused first", r.stdout)


@boot.scenario
def an_unexpected_error_ends_with_its_message_as_the_verdict(tools):
    # A machine without the disk and QEMU tools: the boot cannot even start.
    r = run_demo(tools, "--kernel", efi_kernel(tools, "no-tools.efi"), env=dict(os.environ, PATH="/nonexistent"))
    boot.check(r.returncode == 1 and "Traceback" not in r.stdout and
               verdict_of(r.stdout).startswith("verdict: FAILED: [Errno 2] No such file or directory: "),
               "no failed verdict with the error's message", r.stdout)


@boot.scenario
def plain_demo_reports_the_same_way(tools):
    r = run_demo(tools)
    boot.check(r.returncode == 0 and "== road 'unified'" in r.stdout and "probe kernel ran" in r.stdout,
               "the plain demo did not take the unified road", r.stdout)
    for want in [PREDICTED, ALL_REPLAYED]:
        boot.check(want in r.stdout, f"the report lacks {want!r}", r.stdout)
    boot.check(verdict_of(r.stdout) == "verdict: OK: the probe kernel reported what it received on road 'unified'",
               "no good verdict", r.stdout)


@boot.scenario
def empty_command_line_leaves_the_image_without_cmdline(tools):
    r = run_demo(tools, "--kernel", tools.probe, "--cmdline", "", "--timeout", 240)
    summary = summary_of(r.stdout, r.stdout)
    for want in ["command line     none   (the image has no .cmdline)", PREDICTED, ALL_REPLAYED]:
        boot.check(want in summary, f"the summary lacks {want!r}", r.stdout)
    boot.check(r.returncode == 0 and verdict_of(r.stdout).startswith("verdict: OK: "), "no good verdict", r.stdout)


@boot.scenario
def variables_show_as_text_hex_or_not_at_all(tools):
    text = "mirvane-stub 1".encode("utf-16-le") + b"\0\0"
    cases = [("StubInfo", text, '"mirvane-stub 1"'),
             ("StubPcrKernelImage", "11".encode("utf-16-le") + b"\0\0", '"11"'),
             ("StubFeatures", b"\xff\x1f" + bytes(6), "ff1f000000000000"),
             ("LoaderFeatures", "A".encode("utf-16-le") + b"\0\0", "41000000"),
             ("SecureBoot", b"\x01", "01"),
             ("SomethingOdd", b"\x00\xd8\x00\x00", "00d80000"),
             ("LoaderSystemToken", b"\x11" * 32, "(secret, 32 bytes, not shown)"),
             ("LoaderBootSecret", text, "(secret, 30 bytes, not shown)")]
    for name, data, want in cases:
        got = demo.variable_value(name, data)
        boot.check(got == want, f"{name}: {got!r}, want {want!r}")


if __name__ == "__main__":
    boot.main()
