// Installation of a flattened device tree as the EFI_DTB_TABLE_GUID configuration table,
// after the firmware's own fixups when it offers them, and a minimal read-only reader
// that finds the root node's first "compatible" string.
#pragma once

#include "efi/dt-fixup.h"
#include "efi/efi.h"

namespace mirvane {

// The latest installation made with this record. n_pages 0: nothing allocated.
struct InstalledDevicetree {
  EFI_PHYSICAL_ADDRESS pages_addr;
  size_t n_pages;
  void *previous_table;
};

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr size_t FDT_HEADER_SIZE = 40;

// Structure-block tokens.
constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_END_NODE = 2;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;
constexpr uint32_t FDT_END = 9;

// ceil(size / 4096) EfiACPIReclaimMemory pages into record->pages_addr and n_pages; the
// record is unchanged on failure.
[[nodiscard]] EFI_STATUS devicetree_alloc_pages(InstalledDevicetree *record, size_t size);

// Copies the tree into fresh pages, lets the firmware fix it up (growing the pages once
// when it asks for more room) and installs the copy. Logs nothing; on failure after the
// allocation the pages stay allocated and recorded for the caller to undo.
[[nodiscard]] EFI_STATUS devicetree_install_from_memory(InstalledDevicetree *record, const void *dtb_buffer,
                                                     size_t dtb_length);

// The first string of the root node's "compatible" property, inside the blob, or NULL
// for a blob that is misaligned, malformed or has none.
const char *devicetree_get_compatible(const void *dtb);

// EFI_SUCCESS when the blob's root "compatible" (first string) equals compat,
// EFI_NOT_FOUND when it differs, EFI_INVALID_PARAMETER for an unusable blob.
[[nodiscard]] EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compat);

}  // namespace mirvane
