// The flattened device tree handed to the kernel: chosen from a "dtb=" file, the
// firmware's table or nothing, rebuilt with the /chosen properties the kernel reads.
#pragma once

#include "efi/efi.h"
#include "memmap.h"

namespace tovak {

constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

constexpr UINT64 NEW_FDT_SIZE = 0x200000;
constexpr UINT64 MMAP_START_PLACEHOLDER = 0xffffffffffffffffULL;
constexpr UINT32 MMAP_U32_PLACEHOLDER = 0xffffffff;

// Builds the new tree in new_fdt (NEW_FDT_SIZE bytes) from source (NULL: an empty tree;
// source_size 0: unknown) with the /chosen properties, the memory-map ones as placeholders.
EFI_STATUS build_fdt(const void *source, UINT64 source_size, void *new_fdt, const char *cmdline);

// The firmware's device tree when it has a valid header, with its total size.
const void *firmware_fdt_lookup(UINT64 *out_size);

// Fills the memory-map placeholders of /chosen in place; never allocates.
EFI_STATUS chosen_write_memmap(void *fdt, MemoryMapRecord *map);

}  // namespace tovak
