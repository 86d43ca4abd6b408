// EFI_HII_DATABASE_PROTOCOL with a current keyboard layout a test supplies. Only
// GetKeyboardLayout is served ("HiiDatabase.GetKeyboardLayout"); the other members are
// NULL. A query with a length too small for the record answers EFI_BUFFER_TOO_SMALL with
// the length it needs; a large enough one gets the record and its length.
#pragma once

#include <efi/hii-database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct hii_keyboard_layout {
  // The record GetKeyboardLayout serves for the current layout (KeyGuid NULL); without
  // one the query answers EFI_NOT_FOUND.
  std::optional<std::vector<uint8_t>> current;
  // Lies a firmware may tell: the length the sizing query reports, and the length a
  // successful query returns (the record's own size when unset).
  std::optional<uint16_t> reported_length;
  std::optional<uint16_t> returned_length;
};

// Installs the protocol on a new handle; returns it.
EFI_HII_DATABASE_PROTOCOL *install_hii_database(hii_keyboard_layout layout);

// A keyboard-layout record: the 23-byte header (LayoutLength set to the record's size),
// no key descriptors, then the description bundle: DescriptionCount and each string in
// UCS-2 with its NUL ("en-US English").
std::vector<uint8_t> keyboard_layout_record(const std::vector<std::u16string> &descriptions);

}  // namespace fake
