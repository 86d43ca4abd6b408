"""Console mode on AAVMF with a recording console control protocol (the firmware has
none; the console-control launcher installs one in graphics mode): after a failed
kernel start mirvane-stub switches back to text mode, first pausing 2.5 s for the
message it printed, then hiding the cursor."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

MODE_TEXT, MODE_GRAPHICS = 0, 1
PAUSE_PER_MESSAGE_US = 2_500_000
EFI_LOAD_ERROR = 0x8000000000000001


def broken_kernel_image(tools):
    """A unified image whose .tovak is no PE image: the hand-off refuses it."""
    workdir = tools.tmpdir() / "console-mode"
    workdir.mkdir(parents=True, exist_ok=True)
    out = workdir / "uki.efi"
    subprocess.run([str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(out), "--any-tovak",
                    "--section", ".tovak=MZ not a kernel"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return out


def calls(r):
    """The recorded calls as (name, value) in order."""
    out = []
    for line in r.framed("CONCTL"):
        name, _, value = line.partition(" ")
        if name in ("get-mode", "set-mode", "stall", "enable-cursor"):
            out.append((name, int(value, 16)))
    return out


@boot.scenario
def failed_start_switches_back_to_text_after_the_pause(tools):
    esp = {"EFI/BOOT/BOOTAA64.EFI": tools.efi("console-control-launcher"), "uki.efi": broken_kernel_image(tools)}
    r = boot.run(esp=esp, until=r"^@@CONCTL-END ", timeout=120)
    boot.check(re.search(r"\.\./src/boot/tovak:\d+@tovak_exec: Bad kernel image: ", r.serial),
               "no message for the refused kernel", r)
    seen = calls(r)
    switch = [c for c in seen if c[0] != "stall"]
    boot.check(switch == [("get-mode", MODE_GRAPHICS), ("set-mode", MODE_TEXT), ("enable-cursor", 0)],
               f"not one switch to text with the cursor hidden: {seen}", r)
    at = seen.index(("set-mode", MODE_TEXT))
    boot.check(at > 0 and seen[at - 1] == ("stall", PAUSE_PER_MESSAGE_US),
               f"no 2.5 s pause for the one message right before the switch: {seen}", r)
    boot.check(all(c[0] != "stall" for c in seen[at + 1:]),
               f"a pause after the switch although nothing was printed since: {seen}", r)
    boot.check(int(r.fields("CONCTL-END").get("status", "0"), 16) == EFI_LOAD_ERROR,
               "the image's status was lost", r)


if __name__ == "__main__":
    boot.main()
