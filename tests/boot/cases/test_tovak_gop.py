"""tovak describes the firmware's framebuffer to the kernel: with ramfb (a linear
framebuffer) the probe finds the screen-information table with the framebuffer's address
and the mode the "video=efifb:" option chose (a resolution, or the largest mode with
"auto"); with a Blt-only display (virtio-gpu) or no display at all there is no such
table. "video=efifb:list" shows the modes and goes on after its wait in the same mode."""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

DISPLAY_INFO_TABLE = "e03fc20a-85dc-406e-b90e-4ab502371d95"
VIDEO_TYPE_EFI = 0x70
RAM_START, RAM_END = 0x40000000, 0x40000000 + (1 << 30)  # the machine's 1 GiB
RAMFB_MODES = ["640x480", "800x600", "1024x768"]  # all BGRX, 800x600 at start


def boot_tovak(tools, options, **kw):
    esp = {"tovak.efi": tools.build / "tovak-probe.efi"}
    r = boot.run(esp=esp, launch="\\tovak.efi", load_options=options, tools=tools, timeout=120, **kw)
    boot.check(r.probe is not None and r.probe.complete, "no complete probe report", r)
    return r, r.probe


def screen_info(report, r):
    boot.check(DISPLAY_INFO_TABLE in report.tables, "no screen-information table", r)
    raw = bytes.fromhex(report.tables[DISPLAY_INFO_TABLE]["data"])
    boot.check(len(raw) == 64, f"screen information of {len(raw)} bytes", r)
    width, height, depth, base_low, size = struct.unpack_from("<HHHII", raw, 0x12)
    line_length, = struct.unpack_from("<H", raw, 0x24)
    fields = raw[0x26:0x2e]
    pages, = struct.unpack_from("<H", raw, 0x32)
    capabilities, base_high = struct.unpack_from("<II", raw, 0x36)
    return dict(video_type=raw[0x0f], width=width, height=height, depth=depth, size=size,
                base=base_high << 32 | base_low, line_length=line_length, fields=tuple(fields), pages=pages,
                capabilities=capabilities)


def check_framebuffer(info, width, height, r):
    boot.check(info["video_type"] == VIDEO_TYPE_EFI and info["pages"] == 1 and info["capabilities"] == 1,
               f"record header {info}", r)
    boot.check((info["width"], info["height"]) == (width, height), f"mode {info['width']}x{info['height']}", r)
    # ramfb scans out BGRX: blue at bit 0, red at bit 16.
    boot.check(info["depth"] == 32 and info["fields"] == (8, 16, 8, 8, 8, 0, 8, 24),
               f"pixel layout {info['depth']} bpp {info['fields']}", r)
    boot.check(info["line_length"] >= width * 4 and info["size"] == info["line_length"] * height,
               f"line length {info['line_length']}, size {info['size']}", r)
    boot.check(RAM_START <= info["base"] and info["base"] + info["size"] <= RAM_END,
               f"framebuffer at {info['base']:#x} is not in RAM", r)


@boot.scenario
def ramfb_framebuffer_is_published(tools):
    r, report = boot_tovak(tools, "efi=debug", gop="ramfb")
    check_framebuffer(screen_info(report, r), 800, 600, r)


@boot.scenario
def mode_list_is_shown_and_the_mode_kept(tools):
    r, report = boot_tovak(tools, "video=efifb:list", gop="ramfb")
    serial = boot.plain(r.serial)
    boot.check("Press any key to continue (or wait 10 seconds)" in serial, "no mode list", r)
    modes = re.findall(r"Mode +(\d+) ([* ])([ -]): Resolution (\d+x\d+)-(\w*)", serial)
    boot.check([m[3] for m in modes] == RAMFB_MODES, f"modes listed: {modes}", r)
    current = [m[3] for m in modes if m[1] == "*"]
    boot.check(current == ["800x600"], f"current mode {current}", r)
    check_framebuffer(screen_info(report, r), 800, 600, r)


@boot.scenario
def resolution_request_switches_the_mode(tools):
    r, report = boot_tovak(tools, "video=efifb:640x480-bgr", gop="ramfb")
    check_framebuffer(screen_info(report, r), 640, 480, r)


@boot.scenario
def auto_takes_the_largest_mode(tools):
    r, report = boot_tovak(tools, "video=efifb:auto", gop="ramfb")
    check_framebuffer(screen_info(report, r), 1024, 768, r)


@boot.scenario
def blt_only_display_gives_no_table(tools):
    r, report = boot_tovak(tools, "efi=debug", gop="virtio")
    boot.check(DISPLAY_INFO_TABLE not in report.tables, "a table for a Blt-only display", r)


@boot.scenario
def no_display_gives_no_table(tools):
    r, report = boot_tovak(tools, "efi=debug")
    boot.check(DISPLAY_INFO_TABLE not in report.tables, "a table without a display", r)


if __name__ == "__main__":
    boot.main()
