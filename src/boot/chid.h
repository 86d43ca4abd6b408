// Hardware IDs: CHIDs (name-based version-5 UUIDs over fixed combinations of SMBIOS
// strings and the panel's EDID identity) and the ".hwids" records that map them to a
// device tree or a firmware blob.
#pragma once

#include "efi/efi.h"

namespace mirvane {

// What a record's match string selects: a ".dtbauto" by its root "compatible", or an
// ".efifw" blob by its id.
enum HwidRecordType : uint32_t {
  HWID_RECORD_DEVICETREE = 1,
  HWID_RECORD_UEFI_FW = 2,
};

// One ".hwids" record; the list ends with a record whose descriptor is 0, and a pool of
// NUL-terminated strings follows it. Offsets are from the start of the section.
struct HwidRecord {
  uint32_t descriptor;  // bits 28-31: HwidRecordType; bits 0-27: the record size (28)
  EFI_GUID chid;
  uint32_t name_offset;   // display name, or 0
  uint32_t match_offset;  // match string, or 0
};
static_assert(sizeof(HwidRecord) == 28);
static_assert(offsetof(HwidRecord, chid) == 4);
static_assert(offsetof(HwidRecord, name_offset) == 20);
static_assert(offsetof(HwidRecord, match_offset) == 24);

constexpr uint32_t HWID_RECORD_TYPE_SHIFT = 28;

// CHID input fields; the index is the bit of the field in chid_field_masks.
enum ChidField {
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

constexpr size_t CHID_TYPES = 18;

// The fields of each CHID type 0 to 17.
constexpr uint32_t chid_field_masks[CHID_TYPES] = {
    0x3CF, 0x3C7, 0x3C5, 0x03F, 0x00F, 0x007, 0x039, 0x009, 0x035,
    0x005, 0x033, 0x003, 0x401, 0x031, 0x001, 0x807, 0x803, 0x809,
};

// The CHID types tried, most specific first.
constexpr uint32_t chid_match_order[] = {17, 16, 15, 3, 6, 8, 10, 4, 5, 7, 9, 11};

// 70ffd812-4c7f-4c7d-0000-000000000000 in its byte order.
constexpr uint8_t CHID_NAMESPACE[16] = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0};

// The raw SMBIOS strings of the CHID fields, read once per boot (NULL: unreadable).
struct ChidSmbiosCache {
  uint8_t cached;  // bit 0: filled
  const char *manufacturer;
  const char *product_name;
  const char *product_sku;
  const char *family;
  const char *baseboard_product;
  const char *baseboard_manufacturer;
};
extern ChidSmbiosCache chid_smbios_cache;

// The first record of `type` whose CHID equals one of this machine's, trying the CHID
// types in chid_match_order. EFI_NOT_FOUND: no record or no match; EFI_UNSUPPORTED: a
// record of an unknown type; EFI_INVALID_PARAMETER: a string offset outside the section
// or an unterminated string. Logs nothing.
[[nodiscard]] EFI_STATUS chid_match(const void *hwids, size_t hwids_size, uint32_t type,
                                   const HwidRecord **ret_record);

// The normalised field of an SMBIOS string: leading spaces, then leading zeros, and
// trailing spaces removed, as UCS-2. NULL gives an empty string. The caller frees.
char16_t *smbios_string_to_chid_field(const char *smbios_string);

// The CHID of `type` from the fields (NULL: absent); all zero when a field it needs is
// absent.
void chid_compute(const char16_t *const fields[CHID_FIELD_COUNT], size_t type, EFI_GUID *ret_chid);

// The panel id from EFI_EDID_DISCOVERED_PROTOCOL: the three manufacturer letters and
// the product code in four lower-case hexadecimal digits ("ABC0a1b"), or NULL when the
// EDID is missing or unusable. The caller frees.
char16_t *edid_panel_id();

}  // namespace mirvane
