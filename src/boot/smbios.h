// Read-only access to the firmware's SMBIOS structure table: locate it through the
// configuration tables, walk its structures, fetch strings, find OEM strings. Every
// result points into the firmware's table; every walk stays within the size the entry
// point declares. Absent and malformed data both give NULL.
#pragma once

#include "efi/efi.h"

namespace mirvane {

// The header of every structure; packed because structures start at any byte.
struct __attribute__((packed)) SmbiosHeader {
  uint8_t type;
  uint8_t length;  // formatted area, this header included
  uint16_t handle;
};
static_assert(sizeof(SmbiosHeader) == 4);

constexpr uint8_t SMBIOS_TYPE_OEM_STRINGS = 11;
constexpr uint8_t SMBIOS_TYPE_END_OF_TABLE = 127;

// `left` below: table bytes from the start of the structure in hand to the table's end.

// The first structure and the declared table size (ret_size optional; 0 with NULL).
const SmbiosHeader *smbios_table_locate(uint64_t *ret_size);
// The structure after this one's string set, or NULL when the set is malformed or
// reaches the end of the table.
const SmbiosHeader *smbios_next_structure(const SmbiosHeader *structure, uint64_t left);
// The first structure of `type`, if at least min_length long; ret_left (optional) gets
// its `left` (0 with NULL).
const SmbiosHeader *smbios_find_structure(uint8_t type, size_t min_length, uint64_t *ret_left);
// String number `index` (from 1) of the structure's string set, or NULL.
const char *smbios_get_string(const SmbiosHeader *structure, size_t index, uint64_t left);
// The rest of the first OEM string (type 11) that begins with prefix, or NULL.
const char *smbios_find_oem_string(const char *prefix);

}  // namespace mirvane
