"""The road of a user's own kernel, taken by the demo: `zimg-pack pack` puts tovak around
the kernel, mvimage builds the unified image, the firmware boots it with swtpm and an RNG
while the console is shown live, and the summary reports the kernel's view, the variables
as text or hex (secrets never), and the PCRs against the image's prediction and the event
log's replay. The plain demo (no options) reports the same way."""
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


@boot.scenario
def own_kernel_that_resets_ends_the_run(tools):
    kernel = tools.tmpdir() / "reset.bin"
    kernel.write_bytes(psci_kernel(PSCI_SYSTEM_RESET))
    r = run_demo(tools, "--kernel", kernel, "--timeout", 200)
    summary = summary_of(r.stdout, r.stdout)
    boot.check(r.returncode == 0 and summary.startswith(": the guest reset ---"), "the reset did not end it", r.stdout)
    boot.check(PREDICTED in summary, "PCR 11 is not compared with the prediction", r.stdout)
    boot.check("no event log was reported by the kernel" in summary, "a replay without an event log", r.stdout)


@boot.scenario
def missing_kernel_is_refused_before_any_boot(tools):
    r = run_demo(tools, "--kernel", tools.tmpdir() / "absent.bin", timeout=60)
    boot.check(r.returncode == 1 and "cannot read" in r.stdout and "serial console" not in r.stdout,
               "a missing kernel was not refused clearly", r.stdout)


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
