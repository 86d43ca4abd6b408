// Computer hardware IDs (CHIDs) as the stub computes them on the machine: version-5 UUIDs
// (SHA-1, name-based) in the namespace 70ffd812-4c7f-4c7d-0000-000000000000 over fixed
// combinations of SMBIOS strings and the panel's EDID id, the fields joined by "&" and
// hashed as UTF-16LE. The tools compute them from a description of the machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "boot/chid.h"

namespace tools {

// The fields, the field combination of each CHID type and the matching order are the
// stub's own tables, so the tool and the stub cannot drift apart.
using chid_field = mirvane::ChidField;
using enum mirvane::ChidField;
constexpr unsigned CHID_TYPE_COUNT = mirvane::CHID_TYPES;
using mirvane::chid_field_masks;
using mirvane::chid_match_order;

// A CHID in EFI_GUID byte layout (Data1..Data3 little-endian, then Data4).
using guid = std::array<uint8_t, 16>;

// The fields of one machine; an absent field (no value) makes every CHID that uses it zero.
struct chid_fields {
  std::optional<std::u16string> value[CHID_FIELD_COUNT];
};

// UTF-8 decoded into UCS-2 the way the stub decodes it: characters outside the BMP,
// surrogates and malformed sequences are dropped; a NUL ends the text.
std::u16string utf8_to_ucs2(std::string_view s);

// An SMBIOS string as a CHID field: leading spaces, then leading '0's, and trailing spaces
// removed, then decoded as UTF-8.
std::u16string chid_field_from_smbios(std::string_view s);

// The CHID of type t (0..17) for fields; all zero when one of its fields is absent.
guid chid_compute(const chid_fields& fields, unsigned type);

std::string guid_to_text(const guid& g);
bool guid_from_text(std::string_view text, guid* out);

}  // namespace tools
