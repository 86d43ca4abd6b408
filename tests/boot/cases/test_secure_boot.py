"""Under AAVMF's Secure-Boot variable store (snakeoil PK/KEK/db), an image signed with
the snakeoil key starts and an unsigned one is refused, both as the firmware's boot
entry and through LoadImage."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402

EFI_SUCCESS = 0
EFI_WARN_STALE_DATA = 5
EFI_ACCESS_DENIED = 0x800000000000000F
EFI_SECURITY_VIOLATION = 0x800000000000001A


def signed(tools, path, name):
    return tools.sign(path, tools.tmpdir() / name)


ECHOED = r"^@@ECHO load-options-size"


@boot.scenario
def signed_image_starts_as_the_boot_entry(tools):
    echo = signed(tools, tools.efi("echo-options"), "echo.boot.signed.efi")
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": echo}, secure_boot=True,
                 until=ECHOED + "|" + boot.FIRMWARE_GAVE_UP, timeout=90)
    boot.check(r.framed("ECHO"), "the signed image did not run", r)


@boot.scenario
def unsigned_image_is_refused_as_the_boot_entry(tools):
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": tools.efi("echo-options")}, secure_boot=True,
                 until=ECHOED + "|" + boot.FIRMWARE_GAVE_UP, timeout=90)
    boot.check(r.search(boot.FIRMWARE_REFUSED), "the firmware did not refuse it", r)
    boot.check(not r.framed("ECHO"), "the unsigned image ran", r)


@boot.scenario
def mirvane_stub_starts_signed_and_is_refused_unsigned(tools):
    stub = signed(tools, tools.mirvane_stub, "mirvane-stub.signed.efi")
    settled = boot.STUB_OUTPUT + "|" + boot.FIRMWARE_FELL_BACK
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": stub}, secure_boot=True, until=settled, timeout=90)
    boot.check(r.search(boot.STUB_OUTPUT), "the signed stub printed nothing", r)
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": tools.mirvane_stub}, secure_boot=True, until=settled, timeout=90)
    boot.check(r.search(boot.FIRMWARE_REFUSED) and not r.search(boot.STUB_OUTPUT), "the unsigned stub ran", r)


@boot.scenario
def load_image_accepts_signed_and_refuses_unsigned(tools):
    launcher = signed(tools, tools.efi("launcher"), "launcher.signed.efi")
    echo_signed = signed(tools, tools.efi("echo-options"), "echo.signed.efi")
    for name, image, want_load in (("signed", echo_signed, EFI_SUCCESS),
                                   ("unsigned", tools.efi("echo-options"), None)):
        esp = {"EFI/BOOT/BOOTAA64.EFI": launcher, "image.efi": image,
               "launch.txt": boot.launch_text("\\image.efi", "x")}
        r = boot.run(esp=esp, secure_boot=True, timeout=90)
        launch = r.fields("LAUNCH")
        boot.check(launch.get("secure-boot") == "0x1", f"{name}: Secure Boot is not enabled", r)
        status = int(launch.get("load-image", "-1"), 0)
        if want_load is None:
            boot.check(status in (EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION), f"{name}: LoadImage accepted it", r)
            boot.check("exit" not in launch, f"{name}: the image was started", r)
        else:
            boot.check(status == want_load, f"{name}: LoadImage refused it", r)
            boot.check(int(launch.get("exit", "-1"), 0) == EFI_WARN_STALE_DATA, f"{name}: did not run", r)


if __name__ == "__main__":
    boot.main()
