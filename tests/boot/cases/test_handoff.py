"""The kernel hand-off on AAVMF: a unified image whose .tovak is the test kernel
(tests/boot/efi/handoff-kernel.cpp) boots through the stub's own loader, from the right
profile's sections, with its initrd served through LoadFile2; a kernel with base
relocations is refused; under Secure Boot with a first-stage loader offering the shim
lock protocol the firmware loads the unsigned kernel because the stub vouches for it;
and with a recording memory attribute protocol the kernel's code is made read-only and
executable, and made writable and non-executable again when the start fails."""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

EFI_LOAD_ERROR = 0x8000000000000001
EFI_ABORTED = 0x8000000000000015
EFI_ACCESS_DENIED = 0x800000000000000F
EFI_SECURITY_VIOLATION = 0x800000000000001A
EFI_MEMORY_XP = 0x4000
EFI_MEMORY_RO = 0x20000

KERNEL_DONE = r"^@@KERNEL-END |^@@LAUNCH-END |^@@MEMATTR-END |^@@SHIM-END "


def utf16(text):
    return text.encode("utf-16-le") + b"\0\0"


def test_kernel(tools):
    """The test kernel laid out as the kernel image is (lib.uki.own_loader_layout)."""
    return boot.uki.own_loader_layout(tools.efi("handoff-kernel").read_bytes())


def unified_image(tools, name, sections, kernel=None):
    """mirvane-stub.efi with .tovak (the test kernel unless given) and the sections
    [(name, bytes)], in order."""
    tmp = tools.tmpdir()
    kernel_path = tmp / f"{name}.kernel.efi"
    kernel_path.write_bytes(kernel if kernel is not None else test_kernel(tools))
    args = [str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(tmp / f"{name}.efi"),
            "--section", f".tovak=@{kernel_path}"]
    for i, (section, data) in enumerate(sections):
        path = tmp / f"{name}.{i}.bin"
        path.write_bytes(data)
        args += ["--section", f"{section}=@{path}"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return tmp / f"{name}.efi"


def kernel_report(r):
    k = r.fields("KERNEL")
    boot.check("image-base" in k, "the test kernel did not run", r)
    return k


def hex_bytes(value):
    return bytes.fromhex(value) if value else b""


@boot.scenario
def own_loader_starts_the_kernel_as_the_stub_image(tools):
    initrd = b"initrd bytes for the kernel\n" * 3
    uki = unified_image(tools, "own", [(".initrd", initrd)])
    r = boot.run(esp={"uki.efi": uki}, launch="\\uki.efi", load_options="hello kernel", tools=tools,
                 until=KERNEL_DONE, timeout=120)
    k = kernel_report(r)
    base, size, entry = int(k["image-base"], 16), int(k["image-size"], 16), int(k["entry"], 16)
    boot.check(base % 4096 == 0, "the kernel's pages are not page aligned", r)
    boot.check(base <= entry < base + size, "the kernel does not run from its own loaded image", r)
    # Memory-mapped node over the kernel bytes inside the stub (type 1/3, length 24,
    # EfiLoaderData), then the end node.
    path = hex_bytes(k["file-path"])
    boot.check(len(path) == 28 and path[:8] == bytes([1, 3, 24, 0, 2, 0, 0, 0]) and path[24:] == b"\x7f\xff\x04\x00",
               "the kernel's file path is not the memory-mapped path", r)
    start, end = struct.unpack_from("<QQ", path, 8)
    kernel_size = len(tools.efi("handoff-kernel").read_bytes())
    boot.check(end - start + 1 >= kernel_size, "the memory-mapped path does not cover the kernel", r)
    boot.check(hex_bytes(k.get("load-options")) == utf16("hello kernel"), "the kernel lost the command line", r)
    boot.check(int(k.get("initrd-status", "1"), 16) == 0, "the kernel could not pull its initrd", r)
    boot.check(hex_bytes(k.get("initrd")) == initrd, "the kernel got another initrd", r)
    boot.check(r.framed("KERNEL-END") == ["shutdown"], "the kernel did not finish", r)


PROFILES = [
    (".initrd", b"base initrd"),
    (".profile", b"ID=zero"), (".initrd", b"initrd of profile zero"),
    (".profile", b"ID=one"), (".initrd", b"initrd of profile one"),
]


@boot.scenario
def profile_zero_boots_from_its_own_sections(tools):
    uki = unified_image(tools, "profiles", PROFILES)
    r = boot.run(esp={"uki.efi": uki}, launch="\\uki.efi", load_options="x", tools=tools,
                 until=KERNEL_DONE, timeout=120)
    k = kernel_report(r)
    # The profile's embedded initrd comes first; generated archives may follow it.
    got = hex_bytes(k.get("initrd"))
    boot.check(got.startswith(b"initrd of profile zero") and b"profile one" not in got,
               "not profile 0's initrd", r)


@boot.scenario
def requested_profile_boots_or_ends_the_boot(tools):
    uki = unified_image(tools, "profile-arg", PROFILES)
    r = boot.run(esp={"uki.efi": uki}, launch="\\uki.efi", load_options="@1 x", tools=tools,
                 until=KERNEL_DONE, timeout=120)
    k = kernel_report(r)
    got = hex_bytes(k.get("initrd"))
    boot.check(got.startswith(b"initrd of profile one") and b"profile zero" not in got,
               "not profile 1's initrd", r)

    r = boot.run(esp={"uki.efi": uki}, launch="\\uki.efi", load_options="@2 x", tools=tools,
                 until=r"^@@LAUNCH-END ", timeout=120)
    boot.check(re.search(r"\.\./src/boot/stub:\d+@find_sections: Unable to locate embedded per-profile PE "
                         r"sections: ", r.serial), "no message for the missing profile", r)
    boot.check(not r.framed("KERNEL-BEGIN"), "a kernel ran without its profile", r)


def with_base_relocations(pe):
    """The image with a non-empty base relocation directory (data directory 5)."""
    b = bytearray(pe)
    lfanew = struct.unpack_from("<I", b, 0x3C)[0]
    magic = struct.unpack_from("<H", b, lfanew + 24)[0]
    struct.pack_into("<I", b, lfanew + (180 if magic == 0x20B else 164), 12)
    return bytes(b)


@boot.scenario
def kernel_with_base_relocations_is_refused(tools):
    kernel = with_base_relocations(test_kernel(tools))
    uki = unified_image(tools, "reloc", [], kernel=kernel)
    r = boot.run(esp={"uki.efi": uki}, launch="\\uki.efi", load_options="x", tools=tools,
                 until=r"^@@LAUNCH-END ", timeout=120)
    boot.check(re.search(r"\.\./src/boot/pe:\d+@pe_kernel_check_no_relocation: Inner kernel image contains base "
                         r"relocations, which we do not support\.", r.serial), "no refusal message", r)
    boot.check(not r.framed("KERNEL-BEGIN"), "the kernel ran", r)
    boot.check(int(r.fields("LAUNCH-END").get("status", "0"), 16) == EFI_LOAD_ERROR, "the stub did not fail the start", r)


@boot.scenario
def secure_boot_with_shim_lock_loads_the_kernel_through_the_firmware(tools):
    uki = tools.sign(unified_image(tools, "sb", [(".initrd", b"secure initrd")]), tools.tmpdir() / "sb.signed.efi")
    loader = tools.sign(tools.efi("shim-lock-loader"), tools.tmpdir() / "shim-lock-loader.signed.efi")
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": loader, "uki.efi": uki}, secure_boot=True,
                 until=KERNEL_DONE, timeout=120)
    boot.check(int(r.fields("SHIM").get("load-image", "1"), 16) == 0, "the firmware refused the signed image", r)
    k = kernel_report(r)
    # Loaded by the firmware: an image of its own whose parent is the unified image, not
    # the unified image's patched record.
    stub = r.fields("SHIM")["image-handle"]
    boot.check(k["image-handle"] != stub and k["parent-handle"] == stub, "the firmware did not load the kernel", r)
    boot.check(hex_bytes(k.get("initrd")) == b"secure initrd", "the kernel got another initrd", r)
    boot.check(not r.framed("SHIM verify"), "the stub asked shim to verify the kernel", r)


@boot.scenario
def secure_boot_with_shim_lock_hands_refused_options_to_nobody(tools):
    # Options the stub refuses as not text, on the way through the firmware's loader:
    # the kernel gets no load options at all.
    uki = tools.sign(unified_image(tools, "sb-refused", []), tools.tmpdir() / "sb-refused.signed.efi")
    loader = tools.sign(tools.efi("shim-lock-loader"), tools.tmpdir() / "shim-refused.signed.efi")
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": loader, "uki.efi": uki, "options.txt": b"\tquiet init=/bin/sh\n"},
                 secure_boot=True, until=KERNEL_DONE, timeout=120)
    k = kernel_report(r)
    boot.check(k["parent-handle"] == r.fields("SHIM")["image-handle"], "the firmware did not load the kernel", r)
    boot.check(int(k["load-options-size"], 16) == 0 and not k.get("load-options"),
               f"the kernel got load options: {k.get('load-options')!r}", r)


@boot.scenario
def secure_boot_firmware_alone_refuses_the_kernel(tools):
    launcher = tools.sign(tools.efi("launcher"), tools.tmpdir() / "launcher.signed.efi")
    esp = {"EFI/BOOT/BOOTAA64.EFI": launcher, "kernel.efi": tools.efi("handoff-kernel"),
           "launch.txt": boot.launch_text("\\kernel.efi", "x")}
    r = boot.run(esp=esp, secure_boot=True, until=r"^@@LAUNCH-END ", timeout=120)
    status = int(r.fields("LAUNCH").get("load-image", "0"), 16)
    boot.check(status in (EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION), "the firmware let the kernel in", r)
    boot.check(not r.framed("KERNEL-BEGIN"), "the kernel ran", r)


def memattr_calls(lines):
    out = []
    for line in lines:
        kind, base, length, attributes = line.split()
        out.append((kind, int(base, 16), int(length, 16), int(attributes, 16)))
    return out


def code_range(calls, entry):
    """The (base, length) marked read-only that holds the entry point."""
    for kind, base, length, attributes in calls:
        if kind == "set" and attributes == EFI_MEMORY_RO and base <= entry < base + length:
            return base, length
    return None


@boot.scenario
def kernel_code_is_marked_while_it_runs(tools):
    uki = unified_image(tools, "nx", [(".initrd", b"nx")])
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": tools.efi("memattr-launcher"), "uki.efi": uki},
                 until=r"^@@KERNEL-END ", timeout=120)
    k = kernel_report(r)
    boot.check(k["image-handle"] == r.fields("MEMATTR")["image-handle"], "not started by the own loader", r)
    calls = memattr_calls(r.framed("KMEMATTR"))
    code = code_range(calls, int(k["entry"], 16))
    boot.check(code is not None, "the kernel's code was not made read-only", r)
    marks = [c for c in calls if c[1:3] == code]
    boot.check(marks == [("set", *code, EFI_MEMORY_RO), ("clear", *code, EFI_MEMORY_XP)],
               f"the code is not read-only and executable while the kernel runs: {marks}", r)


@boot.scenario
def marking_is_undone_after_a_failed_start(tools):
    uki = unified_image(tools, "nxfail", [])
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": tools.efi("memattr-launcher"), "uki.efi": uki,
                      "options.txt": b"fail-start\n"},
                 until=r"^@@MEMATTR-END ", timeout=120)
    k = kernel_report(r)
    boot.check(r.framed("KERNEL-END") == ["return"], "the kernel did not return", r)
    boot.check(re.search(r"\.\./src/boot/tovak:\d+@tovak_exec: Error starting kernel image: ", r.serial),
               "no message for the failed start", r)
    calls = memattr_calls([line for line in r.framed("MEMATTR") if line.split()[0] in ("set", "clear")])
    code = code_range(calls, int(k["entry"], 16))
    boot.check(code is not None, "the kernel's code was not marked", r)
    marks = [c for c in calls if c[1:3] == code]
    boot.check(marks == [("set", *code, EFI_MEMORY_RO), ("clear", *code, EFI_MEMORY_XP),
                         ("set", *code, EFI_MEMORY_XP), ("clear", *code, EFI_MEMORY_RO)],
               f"marking and its undoing differ: {marks}", r)
    boot.check(int(r.fields("MEMATTR-END").get("status", "0"), 16) == EFI_ABORTED, "the kernel's status was lost", r)


if __name__ == "__main__":
    boot.main()
