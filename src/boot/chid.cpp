// CHID computation from the SMBIOS system and baseboard strings and the panel's EDID,
// and the ".hwids" matcher. The section is validated whole before any record is matched:
// one malformed record makes the section unusable.
#include "boot/chid.h"

#include "boot/smbios.h"
#include "boot/util.h"
#include "efi/edid.h"
#include "fundamental/sha1.h"

namespace mirvane {

ChidSmbiosCache chid_smbios_cache;

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UCS-2 fields are hashed as they lie in memory");

constexpr uint8_t SMBIOS_TYPE_SYSTEM = 1;
constexpr uint8_t SMBIOS_TYPE_BASEBOARD = 2;
// The minimum lengths must reach past the last string-number byte read from each structure:
// SYSTEM_FAMILY is at 0x1A, so 0x1B is the least that holds it.
constexpr size_t SYSTEM_MIN_LENGTH = 0x1B;
constexpr size_t BASEBOARD_MIN_LENGTH = 8;
// String-number offsets in the formatted areas.
constexpr size_t SYSTEM_MANUFACTURER = 0x04;
constexpr size_t SYSTEM_PRODUCT_NAME = 0x05;
constexpr size_t SYSTEM_SKU = 0x19;
constexpr size_t SYSTEM_FAMILY = 0x1A;
constexpr size_t BASEBOARD_MANUFACTURER = 0x04;
constexpr size_t BASEBOARD_PRODUCT = 0x05;

constexpr uint8_t EDID_HEADER[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr size_t EDID_MANUFACTURER = 8;
constexpr size_t EDID_PRODUCT_CODE = 10;
constexpr uint32_t EDID_LETTER_MAX = 26;
constexpr size_t PANEL_ID_LENGTH = 7;

constexpr size_t RECORD_SIZE = sizeof(HwidRecord);

const char *structure_string(const SmbiosHeader *s, size_t offset, uint64_t left) {
  return smbios_get_string(s, reinterpret_cast<const uint8_t *>(s)[offset], left);
}

void fill_smbios_cache() {
  ChidSmbiosCache &c = chid_smbios_cache;
  uint64_t left = 0;
  const SmbiosHeader *system = smbios_find_structure(SMBIOS_TYPE_SYSTEM, SYSTEM_MIN_LENGTH, &left);
  if (system) {
    c.manufacturer = structure_string(system, SYSTEM_MANUFACTURER, left);
    c.product_name = structure_string(system, SYSTEM_PRODUCT_NAME, left);
    c.product_sku = structure_string(system, SYSTEM_SKU, left);
    c.family = structure_string(system, SYSTEM_FAMILY, left);
  }
  const SmbiosHeader *baseboard = smbios_find_structure(SMBIOS_TYPE_BASEBOARD, BASEBOARD_MIN_LENGTH, &left);
  if (baseboard) {
    c.baseboard_manufacturer = structure_string(baseboard, BASEBOARD_MANUFACTURER, left);
    c.baseboard_product = structure_string(baseboard, BASEBOARD_PRODUCT, left);
  }
  // Set even when a structure was not found; its strings then stay NULL and the search is not
  // repeated.
  c.cached |= 1;
}

// The 18 CHIDs of this machine.
void machine_chids(EFI_GUID chids[CHID_TYPES]) {
  if (!(chid_smbios_cache.cached & 1)) fill_smbios_cache();
  const ChidSmbiosCache &c = chid_smbios_cache;
  // The BIOS and enclosure fields stay NULL, so chid_compute gives all zero for the types whose
  // masks need them: 0, 1, 2 and 12, none of which is in chid_match_order. A missing SMBIOS string
  // becomes an empty field instead of an absent one.
  char16_t *fields[CHID_FIELD_COUNT] = {};
  fields[CHID_FIELD_MANUFACTURER] = smbios_string_to_chid_field(c.manufacturer);
  fields[CHID_FIELD_FAMILY] = smbios_string_to_chid_field(c.family);
  fields[CHID_FIELD_PRODUCT_NAME] = smbios_string_to_chid_field(c.product_name);
  fields[CHID_FIELD_PRODUCT_SKU] = smbios_string_to_chid_field(c.product_sku);
  fields[CHID_FIELD_BASEBOARD_MANUFACTURER] = smbios_string_to_chid_field(c.baseboard_manufacturer);
  fields[CHID_FIELD_BASEBOARD_PRODUCT] = smbios_string_to_chid_field(c.baseboard_product);
  fields[CHID_FIELD_EDID_PANEL] = edid_panel_id();
  for (size_t t = 0; t < CHID_TYPES; t++) chid_compute(fields, t, chids + t);
  for (char16_t *f : fields) free(f);
}

// Copied with memcpy because a pointer into the section need not be aligned for uint32_t.
uint32_t le32_at(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// A string at offset whose NUL lies inside the section.
bool string_in_section(const uint8_t *hwids, size_t hwids_size, uint32_t offset) {
  for (size_t i = offset; i < hwids_size; i++)
    if (hwids[i] == 0) return true;
  return false;
}

EFI_STATUS validate_record(const uint8_t *hwids, size_t hwids_size, const uint8_t *record) {
  // The type is in the top four bits: 0x1000001C gives 1, a device tree record. An unknown type
  // fails the whole section, even when the wanted record stands beside it.
  uint32_t type = le32_at(record + offsetof(HwidRecord, descriptor)) >> HWID_RECORD_TYPE_SHIFT;
  if (type != HWID_RECORD_DEVICETREE && type != HWID_RECORD_UEFI_FW) return EFI_UNSUPPORTED;
  uint32_t name_offset = le32_at(record + offsetof(HwidRecord, name_offset));
  uint32_t match_offset = le32_at(record + offsetof(HwidRecord, match_offset));
  if (name_offset >= hwids_size || match_offset >= hwids_size) return EFI_INVALID_PARAMETER;
  if (match_offset != 0 && !string_in_section(hwids, hwids_size, match_offset)) return EFI_INVALID_PARAMETER;
  if (name_offset != 0 && !string_in_section(hwids, hwids_size, name_offset)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Validates every record before the terminating one; ret_n_records: how many there are.
EFI_STATUS parse_hwids(const uint8_t *hwids, size_t hwids_size, size_t *ret_n_records) {
  if (hwids_size <= RECORD_SIZE) return EFI_NOT_FOUND;
  // A section of 60 bytes has room for two records: 56 is below 60, 84 is not. Running out of room
  // without a zero descriptor also ends the list, without an error.
  size_t n = 0;
  // A record must be followed by at least one more byte of the section.
  for (; (n + 1) * RECORD_SIZE < hwids_size; n++) {
    const uint8_t *record = hwids + n * RECORD_SIZE;
    if (le32_at(record + offsetof(HwidRecord, descriptor)) == 0) break;
    EFI_STATUS status = validate_record(hwids, hwids_size, record);
    if (EFI_ERROR(status)) return status;
  }
  if (n == 0) return EFI_NOT_FOUND;
  *ret_n_records = n;
  return EFI_SUCCESS;
}

char hex_digit(uint32_t v) { return "0123456789abcdef"[v & 0xF]; }

}  // namespace

char16_t *smbios_string_to_chid_field(const char *smbios_string) {
  if (!smbios_string) return xstrn8_to_16("", 0);
  // The order matters: spaces go first, then zeros, and spaces after those zeros stay. "  00AB "
  // becomes "AB", and "000" becomes empty.
  const char *s = smbios_string;
  while (*s == ' ') s++;
  while (*s == '0') s++;
  size_t n = strlen8(s);
  while (n > 0 && s[n - 1] == ' ') n--;
  return xstrn8_to_16(s, n);
}

void chid_compute(const char16_t *const fields[CHID_FIELD_COUNT], size_t type, EFI_GUID *ret_chid) {
  ASSERT(type < CHID_TYPES);
  *ret_chid = {};
  Sha1Context ctx;
  sha1_init(&ctx);
  sha1_process_bytes(CHID_NAMESPACE, sizeof(CHID_NAMESPACE), &ctx);
  for (size_t k = 0; k < CHID_FIELD_COUNT; k++) {
    if (!(chid_field_masks[type] & (1u << k))) continue;
    // An absent field leaves the zeros set at the top as the result. An empty field is not absent:
    // it adds no text but keeps its separator.
    if (!fields[k]) {
      memset(&ctx, 0, sizeof ctx);
      return;
    }
    // Every mask has bit 0, so the manufacturer comes first and each later field gets one
    // separator before it. Type 15, mask 0x807, hashes manufacturer&family&product name&panel,
    // without any NUL.
    if (k != 0) sha1_process_bytes(u"&", sizeof(char16_t), &ctx);
    sha1_process_bytes(fields[k], strlen16(fields[k]) * sizeof(char16_t), &ctx);
  }
  uint8_t d[SHA1_DIGEST_SIZE];
  sha1_finalize(&ctx, d);
  // The digest is read as big-endian: bytes 12 34 56 78 become 0x12345678, which lies in memory as
  // 78 56 34 12, the layout in which chid_match compares records.
  ret_chid->Data1 = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
  ret_chid->Data2 = uint16_t((d[4] << 8) | d[5]);
  // The top four bits are replaced by the UUID version 5: bytes AB CD give 0x5BCD.
  ret_chid->Data3 = uint16_t((((d[6] << 8) | d[7]) & 0x0FFF) | 0x5000);
  memcpy(ret_chid->Data4, d + 8, sizeof(ret_chid->Data4));
  // Must follow the copy, which would overwrite it. The top two bits become the UUID variant,
  // binary 10, so 0xFF turns into 0xBF.
  ret_chid->Data4[0] = uint8_t((d[8] & 0x3F) | 0x80);
}

char16_t *edid_panel_id() {
  EFI_EDID_DISCOVERED_PROTOCOL *edid = nullptr;
  EFI_STATUS status = BS->LocateProtocol(&EFI_EDID_DISCOVERED_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&edid));
  if (EFI_ERROR(status) || !edid || !edid->Edid || edid->SizeOfEdid < EDID_BLOCK_SIZE) return nullptr;
  const uint8_t *e = edid->Edid;
  if (memcmp(e, EDID_HEADER, sizeof(EDID_HEADER)) != 0) return nullptr;

  // The manufacturer is big-endian, the product code little-endian. For ABC0a1b the bytes are 04
  // 43 and 1B 0A: 0x0443 splits into the 5-bit letters 1, 2 and 3, and the product is 0x0A1B.
  uint32_t manufacturer = (uint32_t(e[EDID_MANUFACTURER]) << 8) | e[EDID_MANUFACTURER + 1];
  uint32_t product = e[EDID_PRODUCT_CODE] | (uint32_t(e[EDID_PRODUCT_CODE + 1]) << 8);
  char16_t *id = xnew<char16_t>(PANEL_ID_LENGTH + 1);
  for (size_t i = 0; i < 3; i++) {
    uint32_t letter = (manufacturer >> (10 - 5 * i)) & 0x1F;
    // Five bits hold up to 31, but the alphabet ends at 26; a greater value makes the whole id
    // unusable.
    if (letter > EDID_LETTER_MAX) {
      free(id);
      return nullptr;
    }
    id[i] = char16_t('@' + letter);
  }
  for (size_t i = 0; i < 4; i++) id[3 + i] = char16_t(hex_digit(product >> (12 - 4 * i)));
  id[PANEL_ID_LENGTH] = 0;
  return id;
}

EFI_STATUS chid_match(const void *hwids, size_t hwids_size, uint32_t type, const HwidRecord **ret_record) {
  ASSERT(hwids);
  EFI_GUID chids[CHID_TYPES];
  machine_chids(chids);

  const uint8_t *section = static_cast<const uint8_t *>(hwids);
  size_t n_records = 0;
  // Once this succeeds, the string offsets of a matched record lie inside the section and their
  // strings are terminated there.
  EFI_STATUS status = parse_hwids(section, hwids_size, &n_records);
  if (EFI_ERROR(status)) return status;

  // The CHID type is the outer loop, so a specific match late in the section beats a general one
  // early in it: type 17 in the last record wins over type 11 in the first.
  for (uint32_t t : chid_match_order)
    for (size_t i = 0; i < n_records; i++) {
      const uint8_t *record = section + i * RECORD_SIZE;
      if (le32_at(record + offsetof(HwidRecord, descriptor)) >> HWID_RECORD_TYPE_SHIFT != type) continue;
      if (memcmp(record + offsetof(HwidRecord, chid), &chids[t], sizeof(EFI_GUID)) != 0) continue;
      *ret_record = reinterpret_cast<const HwidRecord *>(record);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

}  // namespace mirvane
