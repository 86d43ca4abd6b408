"""A reader for flattened device trees (DTB), to compare what the probe reported with a
tree the test has in hand (for instance QEMU's own, from -M virt,dumpdtb=<file>).

    parse(blob) -> {node path: {property: bytes}}, "/" for the root
    memreserve(blob) -> [(address, size), ...]
"""
import struct

FDT_MAGIC = 0xd00dfeed
FDT_BEGIN_NODE = 1
FDT_END_NODE = 2
FDT_PROP = 3
FDT_NOP = 4
FDT_END = 9


class FdtError(Exception):
    pass


def _header(blob):
    if len(blob) < 40:
        raise FdtError("too short for a header")
    magic, total, off_struct, off_strings, off_rsv, _ver, _last, _boot, size_strings, size_struct = \
        struct.unpack_from(">10I", blob, 0)
    if magic != FDT_MAGIC or total > len(blob):
        raise FdtError("bad magic or size")
    return off_struct, size_struct, off_strings, size_strings, off_rsv


def _cstr(blob, off):
    end = blob.index(b"\0", off)
    return blob[off:end].decode("utf-8", "replace"), end + 1


def parse(blob):
    off_struct, size_struct, off_strings, _size_strings, _ = _header(blob)
    nodes = {}
    stack = []
    off = off_struct
    end = off_struct + size_struct
    while off < end:
        (token,) = struct.unpack_from(">I", blob, off)
        off += 4
        if token == FDT_BEGIN_NODE:
            name, off = _cstr(blob, off)
            off = (off + 3) & ~3
            stack.append(name)
            path = "/" + "/".join(s for s in stack[1:]) if len(stack) > 1 else "/"
            nodes.setdefault(path, {})
        elif token == FDT_END_NODE:
            stack.pop()
        elif token == FDT_PROP:
            length, name_off = struct.unpack_from(">II", blob, off)
            off += 8
            name, _ = _cstr(blob, off_strings + name_off)
            path = "/" + "/".join(stack[1:]) if len(stack) > 1 else "/"
            nodes[path][name] = bytes(blob[off:off + length])
            off = (off + length + 3) & ~3
        elif token == FDT_NOP:
            continue
        elif token == FDT_END:
            break
        else:
            raise FdtError(f"bad token {token} at {off - 4}")
    return nodes


def memreserve(blob):
    *_, off_rsv = _header(blob)
    out = []
    while True:
        address, size = struct.unpack_from(">QQ", blob, off_rsv)
        if address == 0 and size == 0:
            return out
        out.append((address, size))
        off_rsv += 16
