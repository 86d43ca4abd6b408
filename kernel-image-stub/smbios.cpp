// SMBIOS lookups and the SetVirtualAddressMap platform quirk.
#include "smbios.h"

#include "console.h"
#include "globals.h"
#include "memory.h"

namespace tovak {

// Type 4 (processor information) fields.
static constexpr UINTN PROCESSOR_ID_OFFSET = 8;
static constexpr UINTN PROCESSOR_VERSION_OFFSET = 0x10;
// Drops bits 4 to 15 of the ID, so 0x0a16f321 becomes 0x0a160001 and matches the first quirk ID.
static constexpr UINT32 PROCESSOR_ID_MASK = 0xffff000f;

// Processor IDs and version-string prefixes of platforms whose firmware runtime services
// break unless SetVirtualAddressMap is called.
static constexpr UINT32 quirk_processor_ids[] = {0x0a160001, 0x0a160002};
// The length leaves out the terminating NUL, which makes strncmp a prefix match; it must follow
// any change to the text.
struct version_prefix {
  char text[32];
  UINTN length;
};
static constexpr version_prefix quirk_version_prefixes[] = {
    {"Ampere(TM) Altra(TM) Processor", 30},
    {"eMAG", 4},
};

const EFI_SMBIOS_TABLE_HEADER *smbios_find_record(UINT8 type) {
  EFI_SMBIOS_PROTOCOL *smbios = nullptr;
  if (EFI_ERROR(ST->BootServices->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, (void **)&smbios)))
    return nullptr;
  // This reserved handle makes GetNext start at the first record instead of after a given one.
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE filter = type;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  if (EFI_ERROR(smbios->GetNext(smbios, &handle, &filter, &record, nullptr))) return nullptr;
  return record;
}

// The strings follow the formatted part, each ended by a NUL. With "A", "B" and the closing NUL,
// number 2 skips two bytes and returns "B", while number 3 lands on the closing NUL and gives
// NULL.
const char *smbios_record_string(const EFI_SMBIOS_TABLE_HEADER *record, UINT8 number) {
  if (number == 0) return nullptr;
  const char *s = reinterpret_cast<const char *>(record) + record->Length;
  for (UINT8 i = 1; i < number; i++) {
    if (*s == '\0') return nullptr;  // the double NUL: the area ends before that string
    s += strlen(s) + 1;
  }
  return *s ? s : nullptr;
}

static bool processor_needs_vamap(const EFI_SMBIOS_TABLE_HEADER *record) {
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(record);
  // The version field is the one byte at 0x10, so 0x11 is the shortest length accepted, which
  // covers the ID at 8 to 11 too.
  if (record->Length <= PROCESSOR_VERSION_OFFSET) return false;  // too short to hold the fields
  UINT32 id = 0;
  memcpy(&id, bytes + PROCESSOR_ID_OFFSET, sizeof(id));
  for (UINT32 quirk : quirk_processor_ids)
    if ((id & PROCESSOR_ID_MASK) == quirk) return true;

  const char *version = smbios_record_string(record, bytes[PROCESSOR_VERSION_OFFSET]);
  if (!version) return false;
  for (const version_prefix &prefix : quirk_version_prefixes)
    if (strncmp(version, prefix.text, prefix.length) == 0) return true;
  return false;
}

// A missing protocol or processor record counts as no quirk, so novamap is set then as well. On a
// match it keeps its earlier value.
EFI_STATUS check_vamap_quirk() {
  const EFI_SMBIOS_TABLE_HEADER *record = smbios_find_record(SMBIOS_TYPE_PROCESSOR_INFORMATION);
  if (record && processor_needs_vamap(record)) {
    stub_warn("Working around broken SetVirtualAddressMap()\n");
    return EFI_SUCCESS;
  }
  StubOptions.novamap = 1;
  return EFI_SUCCESS;
}

}  // namespace tovak
