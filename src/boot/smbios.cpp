// SMBIOS table access. The entry points' checksums are not verified; the declared table
// size bounds every walk.
#include "boot/smbios.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/util.h"
#include "efi/smbios.h"

namespace mirvane {

static constexpr uint8_t SMBIOS3_ENTRY_POINT_MAX_LENGTH = 0x18;
static constexpr uint8_t SMBIOS2_ENTRY_POINT_MAX_LENGTH = 0x1F;
static constexpr char SMBIOS3_ANCHOR[] = "_SM3_";
static constexpr char SMBIOS2_ANCHOR[] = "_SM_";
// Fewer bytes than this cannot hold another structure header worth reading.
static constexpr uint64_t MIN_STRUCTURE_BYTES = 4;
// The standard size of the type-11 formatted area: header and the one-byte Count.
static constexpr size_t OEM_STRINGS_FORMATTED_SIZE = 5;

static const uint8_t *bytes_of(const SmbiosHeader *s) { return reinterpret_cast<const uint8_t *>(s); }

// The table an entry point declares; an entry point without a table address declares
// none, so its size is not reported either.
static const SmbiosHeader *declared_table(uint64_t address, uint64_t size, uint64_t *ret_size) {
  if (address == 0) return nullptr;
  if (ret_size) *ret_size = size;
  return reinterpret_cast<const SmbiosHeader *>(static_cast<uintptr_t>(address));
}

const SmbiosHeader *smbios_table_locate(uint64_t *ret_size) {
  if (ret_size) *ret_size = 0;

  auto *ep3 = static_cast<const SmbiosEntryPoint64 *>(config_table_lookup(&SMBIOS3_TABLE_GUID));
  if (ep3 && memcmp(ep3->AnchorString, SMBIOS3_ANCHOR, sizeof(ep3->AnchorString)) == 0 &&
      ep3->EntryPointLength <= SMBIOS3_ENTRY_POINT_MAX_LENGTH)
    return declared_table(ep3->StructureTableAddress, ep3->StructureTableMaximumSize, ret_size);

  auto *ep2 = static_cast<const SmbiosEntryPoint32 *>(config_table_lookup(&SMBIOS_TABLE_GUID));
  if (ep2 && memcmp(ep2->AnchorString, SMBIOS2_ANCHOR, sizeof(ep2->AnchorString)) == 0 &&
      ep2->EntryPointLength <= SMBIOS2_ENTRY_POINT_MAX_LENGTH)
    return declared_table(ep2->StructureTableAddress, ep2->StructureTableLength, ret_size);
  return nullptr;
}

const SmbiosHeader *smbios_next_structure(const SmbiosHeader *structure, uint64_t left) {
  if (structure->length > left) return nullptr;
  uint64_t rest = left - structure->length;
  const char *p = reinterpret_cast<const char *>(bytes_of(structure) + structure->length);
  if (rest < 2) return nullptr;
  if (p[0] == 0 && p[1] == 0) return reinterpret_cast<const SmbiosHeader *>(p + 2);

  for (bool first = true;; first = false) {
    size_t n = strnlen8(p, rest);
    if (n == rest) return nullptr;
    if (n == 0 && !first) return reinterpret_cast<const SmbiosHeader *>(p + 1);
    p += n + 1;
    rest -= n + 1;
    if (rest == 0) return nullptr;
  }
}

const SmbiosHeader *smbios_find_structure(uint8_t type, size_t min_length, uint64_t *ret_left) {
  if (ret_left) *ret_left = 0;
  uint64_t left = 0;
  const SmbiosHeader *s = smbios_table_locate(&left);
  if (!s || left < MIN_STRUCTURE_BYTES) return nullptr;

  for (;;) {
    if (s->type == SMBIOS_TYPE_END_OF_TABLE || s->length > left) return nullptr;
    if (s->type == type) {
      if (s->length < min_length) return nullptr;
      if (ret_left) *ret_left = left;
      return s;
    }
    const SmbiosHeader *next = smbios_next_structure(s, left);
    if (!next) return nullptr;
    left -= uint64_t(bytes_of(next) - bytes_of(s));
    if (left < MIN_STRUCTURE_BYTES) return nullptr;
    s = next;
  }
}

// String number `index` (from 1) of the set between p and end; an empty string ends it.
static const char *nth_string(const char *p, const char *end, size_t index) {
  for (size_t i = 1;; i++) {
    size_t avail = size_t(end - p);
    size_t n = strnlen8(p, avail);
    if (n == avail || n == 0) return nullptr;
    if (i == index) return p;
    p += n + 1;
  }
}

const char *smbios_get_string(const SmbiosHeader *structure, size_t index, uint64_t left) {
  ASSERT_TEXT(left >= structure->length, "left >= header->length");
  if (index == 0 || left == structure->length) return nullptr;
  const char *base = reinterpret_cast<const char *>(structure);
  return nth_string(base + structure->length, base + left, index);
}

const char *smbios_find_oem_string(const char *prefix) {
  uint64_t left = 0;
  const SmbiosHeader *type11 = smbios_find_structure(SMBIOS_TYPE_OEM_STRINGS, OEM_STRINGS_FORMATTED_SIZE, &left);
  if (!type11) return nullptr;
  ASSERT_TEXT(left >= type11->length, "left >= type11->header.length");

  const char *p = reinterpret_cast<const char *>(type11) + OEM_STRINGS_FORMATTED_SIZE;
  const char *end = p + (left - type11->length);
  size_t prefix_len = strlen8(prefix);
  for (;;) {
    size_t avail = size_t(end - p);
    size_t n = strnlen8(p, avail);
    if (n == avail || n == 0) return nullptr;
    if (strncmp8(p, prefix, prefix_len) == 0) return p + prefix_len;
    p += n + 1;
  }
}

}  // namespace mirvane
