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

namespace tools {

enum chid_field : unsigned {
  CHID_FIELD_MANUFACTURER,
  CHID_FIELD_FAMILY,
  CHID_FIELD_PRODUCT_NAME,
  CHID_FIELD_PRODUCT_SKU,
  CHID_FIELD_BASEBOARD_MANUFACTURER,
  CHID_FIELD_BASEBOARD_PRODUCT,
  CHID_FIELD_BIOS_VENDOR,
  CHID_FIELD_BIOS_VERSION,
  CHID_FIELD_BIOS_MAJOR,
  CHID_FIELD_BIOS_MINOR,
  CHID_FIELD_ENCLOSURE_TYPE,
  CHID_FIELD_EDID_PANEL,
  CHID_FIELD_COUNT,
};

constexpr unsigned CHID_TYPE_COUNT = 18;

// Bit k of entry t: field k takes part in CHID type t.
inline constexpr uint32_t chid_field_masks[CHID_TYPE_COUNT] = {
    0x3CF, 0x3C7, 0x3C5, 0x03F, 0x00F, 0x007, 0x039, 0x009, 0x035,
    0x005, 0x033, 0x003, 0x401, 0x031, 0x001, 0x807, 0x803, 0x809,
};

// The CHID types the stub tries, in its order.
inline constexpr unsigned chid_match_order[] = {17, 16, 15, 3, 6, 8, 10, 4, 5, 7, 9, 11};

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
