// Device-tree installation as a configuration table and the root "compatible" reader.
// The reader checks only what it needs to walk the root node's properties safely: the
// header bounds of the structure and strings blocks and each property against the end of
// the structure block. It stops at the first child node.
#include "boot/devicetree.h"

#include "boot/util.h"

namespace mirvane {

namespace {

constexpr size_t PAGE_SIZE = 4096;
// Flags passed to the firmware's fixup: apply its fixups and add its memory reservations;
// installing the table stays ours.
constexpr uint32_t DT_FIXUP_FLAGS = EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY;

// Header field offsets.
constexpr size_t FDT_OFF_MAGIC = 0x00;
constexpr size_t FDT_OFF_TOTALSIZE = 0x04;
constexpr size_t FDT_OFF_DT_STRUCT = 0x08;
constexpr size_t FDT_OFF_DT_STRINGS = 0x0C;
constexpr size_t FDT_OFF_SIZE_DT_STRINGS = 0x20;
constexpr size_t FDT_OFF_SIZE_DT_STRUCT = 0x24;

constexpr char COMPATIBLE[] = "compatible";
constexpr size_t COMPATIBLE_SIZE = sizeof(COMPATIBLE);  // with its NUL

uint32_t be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool aligned4(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

void *pages_pointer(const InstalledDevicetree *record) { return reinterpret_cast<void *>(record->pages_addr); }

// The header fields the reader uses, once they passed the bound checks.
struct FdtBlocks {
  const uint8_t *structure;
  size_t n_cells;
  const uint8_t *strings;
  uint32_t size_dt_strings;
};

bool fdt_blocks(const uint8_t *fdt, FdtBlocks *ret) {
  if (be32(fdt + FDT_OFF_MAGIC) != FDT_MAGIC) return false;
  uint32_t totalsize = be32(fdt + FDT_OFF_TOTALSIZE);
  if (reinterpret_cast<uintptr_t>(fdt) > UINTPTR_MAX - totalsize) return false;

  uint32_t off_strings = be32(fdt + FDT_OFF_DT_STRINGS), size_strings = be32(fdt + FDT_OFF_SIZE_DT_STRINGS);
  uint32_t strings_end;
  if (__builtin_add_overflow(off_strings, size_strings, &strings_end) || strings_end > totalsize) return false;

  uint32_t off_struct = be32(fdt + FDT_OFF_DT_STRUCT), size_struct = be32(fdt + FDT_OFF_SIZE_DT_STRUCT);
  if ((off_struct & 3) != 0 || (size_struct & 3) != 0) return false;
  uint32_t struct_end;
  if (__builtin_add_overflow(off_struct, size_struct, &struct_end) || struct_end > off_strings) return false;

  *ret = FdtBlocks{fdt + off_struct, size_struct / 4, fdt + off_strings, size_strings};
  return true;
}

// True when the name at nameoff is "compatible"; names too close to the end of the
// strings block to hold it are not compared.
bool property_is_compatible(const FdtBlocks &b, uint32_t nameoff) {
  if (uint64_t(nameoff) + COMPATIBLE_SIZE - 1 >= b.size_dt_strings) return false;
  return memcmp(b.strings + nameoff, COMPATIBLE, COMPATIBLE_SIZE) == 0;
}

// The value of the root's "compatible" property at cell i, or NULL when it is unusable.
const char *compatible_value(const FdtBlocks &b, size_t i) {
  uint32_t len = be32(b.structure + 4 * (i + 1));
  if (len == 0) return nullptr;
  uint64_t value_cells = (uint64_t(len) + 3) / 4;
  if (i + 3 + value_cells > b.n_cells) return nullptr;
  const uint8_t *value = b.structure + 4 * (i + 3);
  if (value[len - 1] != 0) return nullptr;
  return reinterpret_cast<const char *>(value);
}

const char *root_compatible(const FdtBlocks &b) {
  size_t i = 0;
  while (i < b.n_cells) {
    switch (be32(b.structure + 4 * i)) {
    case FDT_BEGIN_NODE:
      // Only the root node has an empty name; a named node is the root's first child.
      if (i + 1 >= b.n_cells || be32(b.structure + 4 * (i + 1)) != 0) return nullptr;
      i += 2;
      break;
    case FDT_NOP:
      i += 1;
      break;
    case FDT_PROP: {
      if (i + 3 >= b.n_cells) return nullptr;
      if (property_is_compatible(b, be32(b.structure + 4 * (i + 2)))) return compatible_value(b, i);
      i += 3 + (uint64_t(be32(b.structure + 4 * (i + 1))) + 3) / 4;
      break;
    }
    default:
      return nullptr;
    }
  }
  return nullptr;
}

// The firmware's fixups on the installed copy; when it needs more room, the copy moves
// once into pages of the size it asked for. The new pages always hold the whole tree,
// even when the firmware names a size below the tree's own.
EFI_STATUS devicetree_fixup(InstalledDevicetree *record, EFI_DT_FIXUP_PROTOCOL *fixup, size_t dtb_length) {
  UINTN size = record->n_pages * PAGE_SIZE;
  EFI_STATUS status = fixup->Fixup(fixup, pages_pointer(record), &size, DT_FIXUP_FLAGS);
  if (status != EFI_BUFFER_TOO_SMALL) return status;

  InstalledDevicetree old = *record;
  status = devicetree_alloc_pages(record, size > dtb_length ? size : dtb_length);
  if (EFI_ERROR(status)) return status;
  memcpy(pages_pointer(record), pages_pointer(&old), dtb_length);
  status = BS->FreePages(old.pages_addr, old.n_pages);
  if (EFI_ERROR(status)) return status;

  size = record->n_pages * PAGE_SIZE;
  return fixup->Fixup(fixup, pages_pointer(record), &size, DT_FIXUP_FLAGS);
}

}  // namespace

EFI_STATUS devicetree_alloc_pages(InstalledDevicetree *record, size_t size) {
  size_t n_pages = size / PAGE_SIZE + (size % PAGE_SIZE != 0);
  EFI_PHYSICAL_ADDRESS addr = 0;
  EFI_STATUS status = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, n_pages, &addr);
  if (EFI_ERROR(status)) return status;
  record->pages_addr = addr;
  record->n_pages = n_pages;
  return EFI_SUCCESS;
}

EFI_STATUS devicetree_install_from_memory(InstalledDevicetree *record, const void *dtb_buffer, size_t dtb_length) {
  ASSERT(dtb_buffer && dtb_length > 0);
  record->previous_table = config_table_lookup(&EFI_DTB_TABLE_GUID);

  EFI_STATUS status = devicetree_alloc_pages(record, dtb_length);
  if (EFI_ERROR(status)) return status;
  memcpy(pages_pointer(record), dtb_buffer, dtb_length);

  EFI_DT_FIXUP_PROTOCOL *fixup = nullptr;
  status = BS->LocateProtocol(&EFI_DT_FIXUP_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&fixup));
  if (!EFI_ERROR(status) && fixup) {
    status = devicetree_fixup(record, fixup, dtb_length);
    if (EFI_ERROR(status)) return status;
  }
  return BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, pages_pointer(record));
}

const char *devicetree_get_compatible(const void *dtb) {
  if (!aligned4(dtb)) return nullptr;
  ASSERT(dtb);
  FdtBlocks blocks;
  if (!fdt_blocks(static_cast<const uint8_t *>(dtb), &blocks)) return nullptr;
  if (blocks.n_cells == 0) return nullptr;
  return root_compatible(blocks);
}

EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compat) {
  if (!aligned4(dtb)) return EFI_INVALID_PARAMETER;
  ASSERT(dtb);
  if (dtb_size < FDT_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  if (be32(static_cast<const uint8_t *>(dtb) + FDT_OFF_TOTALSIZE) > dtb_size) return EFI_INVALID_PARAMETER;
  const char *root = devicetree_get_compatible(dtb);
  if (!root) return EFI_INVALID_PARAMETER;
  return strncmp8(root, compat, SIZE_MAX) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace mirvane
