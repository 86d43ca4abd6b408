// SMBIOS structure tables published as the firmware does: an SMBIOS 3 (64-bit) and/or an
// SMBIOS 2 (32-bit) entry point in the configuration tables, pointing at the table bytes.
// Tables and entry points lie below 4 GiB (the 2.x entry point holds a 32-bit address)
// and stay valid until the next reset.
#pragma once

#include <efi/smbios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_smbios.h"

namespace fake {

// The bytes of a structure table: each structure's formatted area (handles numbered from
// 1) followed by its strings, or by two NULs when it has none; then, when with_end, a
// type-127 end-of-table structure.
std::vector<uint8_t> smbios_table_bytes(const std::vector<smbios_structure> &structures, bool with_end = true);

// An entry point to publish. Unset fields take the standard values: the table's own
// size, Entry Point Length 0x18 (3.x) or 0x1F (2.x), anchor "_SM3_" or "_SM_".
struct smbios_entry {
  std::vector<uint8_t> table;
  std::optional<uint32_t> declared_size;
  std::optional<uint8_t> length;
  std::optional<std::string> anchor;
};

// Copy the table into low memory, build the entry point and install it under
// SMBIOS3_TABLE_GUID or SMBIOS_TABLE_GUID. Returns where the table bytes lie.
const uint8_t *install_smbios3_table(const smbios_entry &entry);
const uint8_t *install_smbios2_table(const smbios_entry &entry);

// A structure of `type` with a zero-filled formatted area of `length` bytes and strings.
smbios_structure smbios_structure_of(uint8_t type, uint8_t length, std::vector<std::string> strings = {});

}  // namespace fake
