"""A unified image's sections as the firmware loads them, and the PCR 11 value they
predict: each present known section but .pcrsig, in the fixed section order, is measured
as its name with the NUL, then its bytes as loaded (VirtualSize long). A section whose
VirtualSize is 0 is not present, and the stub measures nothing of it."""
import struct

from . import tpm

PCR_IMAGE_SECTIONS = 11
KNOWN_SECTIONS = [".tovak", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname", ".sbat",
                  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids", ".efifw"]
NOT_MEASURED = {".pcrsig"}


def _section_headers(image):
    """The file offsets of a PE image's section headers."""
    lfanew = struct.unpack_from("<I", image, 0x3C)[0]
    count = struct.unpack_from("<H", image, lfanew + 6)[0]
    optional_size = struct.unpack_from("<H", image, lfanew + 20)[0]
    return [lfanew + 24 + optional_size + 40 * i for i in range(count)]


def loaded_sections(image):
    """{name: bytes as the firmware loads them (VirtualSize long)} of a PE image; the
    first section of a name wins, even when it is empty (VirtualSize 0)."""
    out = {}
    for h in _section_headers(image):
        name = image[h:h + 8].rstrip(b"\0").decode()
        virtual_size, _, raw_size, raw_pointer = struct.unpack_from("<IIII", image, h + 8)
        data = image[raw_pointer:raw_pointer + min(raw_size, virtual_size)]
        out.setdefault(name, data + bytes(virtual_size - len(data)))
    return out


def predicted_pcr11(image):
    """PCR 11 after the stub measured the sections of image (bytes), from a zero PCR."""
    value = bytes(32)
    sections = loaded_sections(image)
    for name in KNOWN_SECTIONS:
        if sections.get(name) and name not in NOT_MEASURED:
            value = tpm.extend(value, name.encode() + b"\0")
            value = tpm.extend(value, sections[name])
    return value


def own_loader_layout(image):
    """A PE image (bytes) with each section's VirtualSize raised to cover its raw data, as
    a kernel image is laid out: the linker rounds SizeOfRawData up to the file alignment,
    and the stub's own loader refuses raw data larger than the section."""
    b = bytearray(image)
    for h in _section_headers(b):
        virtual_size, _, raw_size = struct.unpack_from("<III", b, h + 8)
        struct.pack_into("<I", b, h + 8, max(virtual_size, raw_size))
    return bytes(b)
