"""The road of a user's own kernel, taken by the demo: `zimg-pack pack` puts tovak around
the kernel (an EFI application goes into .tovak as it is), mvimage builds the unified
image, the firmware boots it with swtpm and an RNG while the console is shown live, and
the summary reports the kernel's view, the variables as text or hex (secrets never), and
the PCRs against the image's prediction and the event log's replay. The last line is the
verdict: an exception, an error returned to the firmware or the time running out ends the
run at once with a failed one, as does a kernel the packer refuses or a missing input file,
which is found before the build. The plain demo (no options) reports the same way."""
import gzip
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import demo  # noqa: E402
import lib as boot  # noqa: E402

ALL_REPLAYED = "PCRs against the replay of the TPM event log: PCR 9 matches, PCR 11 matches, " \
               "PCR 12 matches, PCR 13 matches"
PREDICTED = "PCR 11 against the value predicted from the image's own bytes: matches"
PSCI_SYSTEM_RESET = 0x84000009
UDF = struct.pack("<I", 0)      # permanently undefined: the firmware's handler reports it
LOOP = struct.pack("<I", 0x14000000)  # b .


def run_demo(tools, *args, timeout=300):
    cmd = [sys.executable, str(tools.source / "tests" / "boot" / "demo.py"), "--build", str(tools.build),
           "--source", str(tools.source), *[str(a) for a in args]]
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)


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


def efi_kernel(tools, name):
    """The test kernel (efi/handoff-kernel.cpp), an EFI application of ours with its
    sections laid out as a kernel image's are."""
    return kernel_file(tools, name, boot.uki.own_loader_layout(tools.efi("handoff-kernel").read_bytes()))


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


@boot.scenario
def failing_kernels_end_at_once_with_a_failed_verdict(tools):
    cases = [("an EFI application returning an error",
              [efi_kernel(tools, "efi-fails.efi"), "--cmdline", "fail-start"],
              re.escape("the image returned to the firmware with an error: Aborted")),
             ("a raw kernel that faults", [kernel_file(tools, "udf.bin", UDF + LOOP)],
              r'the firmware reported "Synchronous Exception at 0x[0-9A-F]+"'),
             ("a raw kernel that never ends", [kernel_file(tools, "loop.bin", LOOP), "--timeout", 15],
              re.escape("the time limit of 15 s ran out"))]
    for name, args, want in cases:
        r = run_demo(tools, "--kernel", *args)
        m = re.fullmatch(f"verdict: FAILED: ({want})", verdict_of(r.stdout))
        boot.check(r.returncode == 1 and m, f"{name}: {verdict_of(r.stdout)!r}", r.stdout)
        boot.check(summary_of(r.stdout, r.stdout).startswith(f": {m.group(1)} ---"),
                   f"{name}: the console did not end there", r.stdout)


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
def missing_input_files_are_refused_before_the_build(tools):
    # scripts/demo.sh with a build directory that cannot be made: the refusal must come
    # before the dependency fetch and the build, which would fail on it.
    blocker = kernel_file(tools, "not-a-directory", b"")
    env = dict(os.environ, MIRVANE_BUILD=str(blocker / "build"))
    kernel = kernel_file(tools, "demo-sh-kernel.bin", psci_kernel(PSCI_SYSTEM_RESET))
    absent = tools.tmpdir() / "absent.img"
    for what, args in [("kernel", ["--kernel", absent]), ("initrd", ["--kernel", kernel, "--initrd", absent])]:
        r = subprocess.run([str(tools.source / "scripts" / "demo.sh"), *[str(a) for a in args]], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        want = f"verdict: FAILED: cannot read the {what} {absent}: No such file or directory"
        boot.check(r.returncode == 1 and verdict_of(r.stdout) == want, f"a missing {what} was not refused first",
                   r.stdout)


@boot.scenario
def plain_demo_reports_the_same_way(tools):
    r = run_demo(tools)
    boot.check(r.returncode == 0 and "== road 'unified'" in r.stdout and "probe kernel ran" in r.stdout,
               "the plain demo did not take the unified road", r.stdout)
    for want in [PREDICTED, ALL_REPLAYED]:
        boot.check(want in r.stdout, f"the report lacks {want!r}", r.stdout)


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
