"""mirvane-stub.efi, started by the firmware from the ESP's removable-media path,
prints on the serial console."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402


@boot.scenario
def stub_prints_on_the_serial_console(tools):
    r = boot.run(esp={"EFI/BOOT/BOOTAA64.EFI": tools.mirvane_stub}, until=boot.STUB_OUTPUT, timeout=90)
    boot.check(r.matched is not None, "nothing printed by mirvane-stub", r)


if __name__ == "__main__":
    boot.main()
