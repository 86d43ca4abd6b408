"""The sections of a unified image measured into PCR 11 on AAVMF with a TPM: the PCR
read from the TPM equals the value predicted from the image's own bytes (each present
known section but .pcrsig, in the fixed section order: its name with the NUL, then its
bytes as loaded), whatever order the sections were appended in. A section whose
VirtualSize is 0 is not present: neither the stub nor the prediction counts it."""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lib as boot  # noqa: E402
from lib.uki import PCR_IMAGE_SECTIONS, predicted_pcr11  # noqa: E402


def with_empty_section(image, name):
    """image (bytes) with the VirtualSize of its section `name` set to 0."""
    b = bytearray(image)
    lfanew = struct.unpack_from("<I", b, 0x3C)[0]
    count, _, _, _, optional_size = struct.unpack_from("<HIIIH", b, lfanew + 6)
    headers = [lfanew + 24 + optional_size + 40 * i for i in range(count)]
    at = next(h for h in headers if b[h:h + 8].rstrip(b"\0") == name.encode())
    struct.pack_into("<I", b, at + 8, 0)
    return bytes(b)


@boot.scenario
def pcr11_is_predictable_from_the_image(tools):
    tmp = tools.tmpdir()
    uki = tmp / "uki.efi"
    # Appended out of the measuring order; the two-byte kernel is refused by the hand-off,
    # after the measurement (mvimage builds it with --any-tovak).
    subprocess.run([str(tools.tool("mvimage")), "--stub", str(tools.mirvane_stub), "--out", str(uki), "--any-tovak",
                    "--section", ".cmdline=console=ttyAMA0 quiet", "--section", ".pcrsig={\"sha256\":[]}",
                    "--section", ".osrel=ID=mirvane-test\n", "--section", ".tovak=MZ",
                    "--section", ".uname=6.1.0-test"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    built = uki.read_bytes()
    empty_uname = with_empty_section(built, ".uname")
    boot.check(predicted_pcr11(empty_uname) != predicted_pcr11(built), "the empty .uname is still predicted")
    for name, image in (("as built", built), ("with an empty .uname", empty_uname)):
        r = boot.run(esp={"uki.efi": image}, launch="\\uki.efi", tools=tools, tpm=True, timeout=120)
        boot.check(r.pcrs is not None, f"{name}: no PCRs read from the TPM", r)
        boot.check(r.pcrs[PCR_IMAGE_SECTIONS] == predicted_pcr11(image),
                   f"{name}: PCR 11 {r.pcrs[PCR_IMAGE_SECTIONS].hex()} is not {predicted_pcr11(image).hex()}", r)
        boot.check(r.pcrs[PCR_IMAGE_SECTIONS] != bytes(32), f"{name}: nothing was measured into PCR 11", r)


if __name__ == "__main__":
    boot.main()
