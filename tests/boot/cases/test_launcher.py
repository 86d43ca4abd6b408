"""The test launcher starts an image from the ESP with the load options it is told."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

EFI_WARN_STALE_DATA = 5

def utf16(text):
    return text.encode("utf-16-le") + b"\0\0"


CASES = [
    # name, the second line of launch.txt (None: none), the LoadOptions bytes expected
    ("ascii", "quiet console=ttyAMA0", utf16("quiet console=ttyAMA0")),
    ("non_ascii_and_astral", "wörld ☃ 𝄞", utf16("wörld ☃ 𝄞")),
    ("malformed_utf8_becomes_replacement", b"a\xffb\xe2\x82", utf16("a\ufffdb\ufffd")),
    ("no_options", None, b""),
]


def launch(tools, options, image="\\echo.efi"):
    esp = {"echo.efi": tools.efi("echo-options")}
    r = boot.run(esp=esp, launch=image, load_options=options, tools=tools, timeout=90)
    boot.check(r.exit_code is not None, "the launcher did not shut the machine down", r)
    return r


def options_case(name, options, want):
    def check_case(tools):
        r = launch(tools, options)
        echo = r.fields("ECHO")
        boot.check(int(echo.get("load-options-size", "-1"), 0) == len(want), f"{name}: size", r)
        boot.check(bytes.fromhex(echo.get("load-options", "")) == want, f"{name}: options", r)
        boot.check(int(r.fields("LAUNCH")["exit"], 0) == EFI_WARN_STALE_DATA, f"{name}: exit status", r)
    check_case.__name__ = f"load_options_{name}"
    return check_case


for case in CASES:
    boot.scenario(options_case(*case))


@boot.scenario
def missing_image_is_reported(tools):
    r = launch(tools, "x", image="\\nothing.efi")
    launch_fields = r.fields("LAUNCH")
    boot.check("error-read-image" in launch_fields, "no read error for a missing image", r)
    boot.check("start" not in r.framed("LAUNCH"), "started although the image is missing", r)


if __name__ == "__main__":
    boot.main()
