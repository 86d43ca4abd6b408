"""mirvane-stub.efi as built, with no sections appended: the main flow finds no kernel
image, logs why with its source location, pauses for the printed message and returns the
status to the image that started it."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

EFI_NOT_FOUND = 0x800000000000000E
# A line of its own (after the console's colour sequences), with the prefix
# "<source path>:<line>@<function>: ".
COLOUR = r"(?:\x1b\[[0-9;]*m)*"
NO_KERNEL_LINE = re.compile(r"^" + COLOUR + r"\.\./src/boot/stub:\d+@find_sections: Image lacks \.tovak section\.$",
                            re.M)
PAUSE_SECONDS = 2.5  # one printed message


@boot.scenario
def bare_stub_reports_missing_kernel_and_returns_not_found(tools):
    started = time.monotonic()
    r = boot.run(esp={"mirvane-stub.efi": tools.mirvane_stub}, launch="\\mirvane-stub.efi", tools=tools,
                 timeout=120)
    elapsed = time.monotonic() - started
    boot.check(r.exit_code is not None, "the launcher did not shut the machine down", r)
    lines = NO_KERNEL_LINE.findall(r.serial)
    boot.check(len(lines) == 1, "the missing-kernel line is not printed exactly once", r)
    boot.check("mirvane-boot:" not in r.serial, "the stub halted or asserted", r)
    # The launcher's report follows the colour restored after the message.
    exit_line = re.search(r"^" + COLOUR + r"@@LAUNCH exit (\S+)$", r.serial, re.M)
    boot.check(exit_line is not None, "the stub did not return to the launcher", r)
    status = int(exit_line.group(1), 0)
    boot.check(status == EFI_NOT_FOUND, f"exit status {status:#x}, not EFI_NOT_FOUND", r)
    boot.check(elapsed >= PAUSE_SECONDS, f"the boot took {elapsed:.1f} s, less than the message pause", r)


if __name__ == "__main__":
    boot.main()
