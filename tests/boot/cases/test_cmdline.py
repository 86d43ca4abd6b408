"""The kernel command line on the whole road (firmware, launcher, unified image, tovak,
probe): the load options become the kernel's "bootargs" and are measured into PCR 12,
"@1" selects profile 1 and its .cmdline (also as the first shell argument), Secure Boot keeps the image's own .cmdline,
a NUL ends the embedded .cmdline, and a single VirtIO console adds console= options."""
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402
from lib import tpm  # noqa: E402
from kernel_view import bootargs, pcr_events  # noqa: E402

EV_IPL = 0xD
PCR_KERNEL_CONFIG = 12


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def unified_image(tools, name, sections, osrel=True):
    workdir = tools.tmpdir() / name
    workdir.mkdir(parents=True, exist_ok=True)
    out = workdir / "uki.efi"
    args = [str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(out),
            "--section", f".tovak=@{tools.build / 'tovak-probe.efi'}"]
    if osrel:
        args += ["--section", ".osrel=ID=cmdline-test\n"]
    for section, text in sections:
        args += ["--section", f"{section}={text}"]
    subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out


def pcr12_events(r):
    return pcr_events(r, PCR_KERNEL_CONFIG)


def command_line_events(events):
    return [e for e in events if e.type == EV_IPL]


@boot.scenario
def load_options_become_bootargs_and_are_measured(tools):
    uki = unified_image(tools, "given", [(".cmdline", "embedded=1")])
    r = boot.run(esp={"uki.efi": uki}, launch="\\uki.efi", load_options="  quiet  root=/dev/vda ", tools=tools,
                 tpm=True, timeout=120)
    given = "quiet  root=/dev/vda"
    boot.check(bootargs(r) == given, f"bootargs {bootargs(r)!r} are not the sanitized load options", r)
    events = pcr12_events(r)
    ipl = command_line_events(events)
    want = utf16z(given)
    boot.check(len(ipl) == 1 and ipl[0].data == want
               and ipl[0].digests[tpm.TPM_ALG_SHA256] == hashlib.sha256(want).digest(),
               f"no single PCR 12 event of the command line: {ipl}", r)
    boot.check(r.pcrs is not None, "no PCRs read from the TPM", r)
    expected = tpm.replay(events, pcrs=[PCR_KERNEL_CONFIG])[PCR_KERNEL_CONFIG]
    boot.check(r.pcrs[PCR_KERNEL_CONFIG] == expected,
               f"PCR 12 {r.pcrs[PCR_KERNEL_CONFIG].hex()} != replay {expected.hex()}", r)


PROFILES = [(".cmdline", "base"), (".profile", "ID=zero"), (".cmdline", "profile zero"),
            (".profile", "ID=one"), (".cmdline", "profile one")]


@boot.scenario
def profile_argument_selects_the_profile(tools):
    uki = unified_image(tools, "profiles", PROFILES)
    for options, want in (("@1", "profile one"), ("@1 given", "given"), (None, "profile zero")):
        r = boot.run(esp={"uki.efi": uki}, launch="\\uki.efi", load_options=options, tools=tools, timeout=120)
        boot.check(bootargs(r) == want, f"{options!r}: bootargs {bootargs(r)!r}, not {want!r}", r)


@boot.scenario
def shell_arguments_give_profile_and_command_line(tools):
    # Without \EFI\BOOT\BOOTAA64.EFI the firmware's shell starts and runs startup.nsh.
    uki = unified_image(tools, "shell", PROFILES)
    script = "fs0:\r\n\\uki.efi @1 from  the shell\r\n"
    r = boot.run(esp={"uki.efi": uki, "startup.nsh": script.encode()}, timeout=120)
    boot.check(bootargs(r) == "from the shell", f"bootargs {bootargs(r)!r}", r)


@boot.scenario
def secure_boot_keeps_the_embedded_command_line(tools):
    uki = unified_image(tools, "secure", [(".cmdline", "root=/dev/vda ro")])
    signed_uki = tools.sign(uki, uki.with_name("uki.signed.efi"))
    launcher = tools.sign(tools.efi("launcher"), uki.with_name("launcher.signed.efi"))
    esp = {"EFI/BOOT/BOOTAA64.EFI": launcher, "uki.efi": signed_uki,
           "launch.txt": boot.launch_text("\\uki.efi", "debug")}
    r = boot.run(esp=esp, secure_boot=True, tpm=True, timeout=120)
    boot.check(r.fields("LAUNCH").get("secure-boot") == "0x1", "Secure Boot is not enabled", r)
    boot.check(bootargs(r) == "root=/dev/vda ro", f"bootargs {bootargs(r)!r}: the load options won", r)
    ipl = command_line_events(pcr12_events(r))
    boot.check(not ipl, f"the dropped load options were measured: {ipl}", r)


PLANTED_INITRD = b"an initrd planted on the ESP\n"
INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"


def secure_boot_with_options(tools, name, options):
    """A signed image with neither .cmdline nor .osrel nor .initrd (so the stub serves no
    initrd of its own), started under Secure Boot with these load options as they are."""
    uki = unified_image(tools, name, [], osrel=False)
    signed_uki = tools.sign(uki, uki.with_name("uki.signed.efi"))
    launcher = tools.sign(tools.efi("launcher"), uki.with_name("launcher.signed.efi"))
    esp = {"EFI/BOOT/BOOTAA64.EFI": launcher, "uki.efi": signed_uki, "launch.txt": boot.launch_text("\\uki.efi", None),
           "launch-options.bin": utf16z(options), "planted.img": PLANTED_INITRD}
    r = boot.run(esp=esp, secure_boot=True, tpm=True, timeout=120)
    boot.check(r.fields("LAUNCH").get("secure-boot") == "0x1", f"{name}: Secure Boot is not enabled", r)
    boot.check(r.probe is not None and r.probe.complete, f"{name}: the probe did not run", r)
    return r


@boot.scenario
def options_the_stub_refuses_reach_nothing_under_secure_boot(tools):
    for name, options in (("tab first", "\tquiet init=/bin/sh"), ("0x01 first", "\x01quiet init=/bin/sh"),
                          ("line feed inside", "quiet\ninit=/bin/sh"),
                          ("initrd= after a tab", "\tinitrd=\\planted.img init=/bin/sh")):
        r = secure_boot_with_options(tools, name.replace(" ", "-"), options)
        boot.check("bootargs" not in r.probe.chosen, f"{name}: the kernel got a command line: {r.probe.chosen}", r)
        initrd = r.probe.tables.get(INITRD_TABLE)
        boot.check(initrd is None or bytes.fromhex(initrd.get("data", "")) != PLANTED_INITRD,
                   f"{name}: the planted initrd reached the kernel", r)
        boot.check(not pcr12_events(r) and r.pcrs is not None and r.pcrs[PCR_KERNEL_CONFIG] == bytes(32),
                   f"{name}: something went into PCR 12: {pcr12_events(r)}", r)


@boot.scenario
def text_options_still_arrive_and_are_measured_under_secure_boot(tools):
    given = "quiet initrd=\\planted.img"
    r = secure_boot_with_options(tools, "text", given)
    boot.check(bootargs(r) == given, f"bootargs {bootargs(r)!r}, not the load options", r)
    ipl = command_line_events(pcr12_events(r))
    boot.check(len(ipl) == 1 and ipl[0].data == utf16z(given), f"the load options were not measured: {ipl}", r)
    initrd = r.probe.tables.get(INITRD_TABLE)
    boot.check(initrd is not None and bytes.fromhex(initrd.get("data", "")) == PLANTED_INITRD,
               "the settled initrd= file did not reach the kernel", r)


@boot.scenario
def nul_ends_the_embedded_command_line_even_inside_a_utf8_sequence(tools):
    for name, raw in (("two-byte", b"ab\xc3\x00rest"), ("three-byte", b"ab\xe2\x82\x00rest")):
        text = tools.tmpdir() / f"cmdline-{name}.bin"
        text.write_bytes(raw)
        uki = unified_image(tools, f"nul-{name}", [(".cmdline", f"@{text}")])
        r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": uki}, timeout=120)
        boot.check(bootargs(r) == "ab", f"{name} sequence cut by a NUL: bootargs {bootargs(r)!r}, not 'ab'", r)


@boot.scenario
def single_virtio_console_adds_console_options(tools):
    uki = unified_image(tools, "console", [(".cmdline", "quiet")])
    cases = (
        ("one console", ["-device", "virtio-serial-pci"], None, "quiet console=hvc0"),
        ("one console and a screen", ["-device", "virtio-serial-pci"], "ramfb", "quiet console=hvc0 console=tty0"),
        ("two consoles", ["-device", "virtio-serial-pci", "-device", "virtio-serial-pci"], None, "quiet"),
    )
    for name, extra, gop, want in cases:
        r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": uki}, extra=extra, gop=gop, timeout=120)
        boot.check(bootargs(r) == want, f"{name}: bootargs {bootargs(r)!r}, not {want!r}", r)


if __name__ == "__main__":
    boot.main()
