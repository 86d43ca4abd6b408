"""mirvane-stub.efi as built, with no sections appended: the main flow finds no kernel
image, logs why with its source location, pauses for the printed messages and returns the
status to the image that started it; the SMBIOS OEM log level applies from the first step."""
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


BAD_LEVEL_LINE = re.compile(r"^" + COLOUR + r"\.\./src/boot/efi-log:\d+@log_set_max_level_from_smbios: "
                            r"Failed to parse log level '7', ignoring\.$", re.M)
LOG_LINE = re.compile(r"\.\./src/boot/[\w-]+:\d+@")


def boot_bare_stub(tools, smbios=None):
    """Starts the stub through the launcher; the result, the seconds the run took and the
    status the stub returned."""
    started = time.monotonic()
    r = boot.run(esp={"mirvane-stub.efi": tools.mirvane_stub}, launch="\\mirvane-stub.efi", tools=tools,
                 smbios=smbios, timeout=120)
    elapsed = time.monotonic() - started
    boot.check(r.exit_code is not None, "the launcher did not shut the machine down", r)
    boot.check("mirvane-boot:" not in r.serial, "the stub halted or asserted", r)
    # The launcher's report follows the colour restored after the message.
    exit_line = re.search(r"^" + COLOUR + r"@@LAUNCH exit (\S+)$", r.serial, re.M)
    boot.check(exit_line is not None, "the stub did not return to the launcher", r)
    return r, elapsed, int(exit_line.group(1), 0)


@boot.scenario
def bare_stub_reports_missing_kernel_and_returns_not_found(tools):
    r, elapsed, status = boot_bare_stub(tools)
    boot.check(len(NO_KERNEL_LINE.findall(r.serial)) == 1, "the missing-kernel line is not printed exactly once", r)
    boot.check(status == EFI_NOT_FOUND, f"exit status {status:#x}, not EFI_NOT_FOUND", r)
    boot.check(elapsed >= PAUSE_SECONDS, f"the boot took {elapsed:.1f} s, less than the message pause", r)


@boot.scenario
def unknown_log_level_is_reported_and_counted(tools):
    r, elapsed, status = boot_bare_stub(tools, smbios=["type=11,value=io.mirvane.boot.loglevel=7"])
    boot.check(len(BAD_LEVEL_LINE.findall(r.serial)) == 1, "no warning about the log level 7", r)
    boot.check(len(NO_KERNEL_LINE.findall(r.serial)) == 1, "the missing-kernel line is not printed", r)
    boot.check(status == EFI_NOT_FOUND, f"exit status {status:#x}, not EFI_NOT_FOUND", r)
    boot.check(elapsed >= 2 * PAUSE_SECONDS, f"the boot took {elapsed:.1f} s, less than two messages' pause", r)


@boot.scenario
def emerg_log_level_hides_the_error_but_not_the_status(tools):
    r, _, status = boot_bare_stub(tools, smbios=["type=11,value=io.mirvane.boot.loglevel=emerg"])
    boot.check(LOG_LINE.search(r.serial) is None, "a log line was printed below the maximum level", r)
    boot.check(status == EFI_NOT_FOUND, f"exit status {status:#x}, not EFI_NOT_FOUND", r)


if __name__ == "__main__":
    boot.main()
