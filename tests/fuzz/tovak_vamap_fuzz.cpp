// Whether tovak calls SetVirtualAddressMap: the SMBIOS type 4 record (Processor ID, the
// Processor Version string found through the string area) behind the platform quirk, and
// the firmware's runtime-properties table.
// Input: a flags byte (bit 0: an SMBIOS protocol; bit 1: a runtime-properties table), the
// 8 bytes of that table, then the type 4 record: its formatted area (the Length byte
// first, the type taken as 4; zeros where the input ends early), then its strings,
// separated by NULs (the record's string area gets its terminating NULs as the protocol
// stores them).
// -max_len=65536
#include <cstring>
#include <string>
#include <vector>

#include "firmware/fake_smbios.h"
#include "main.h"
#include "smbios.h"
#include "tovak-machine.h"

namespace {

constexpr size_t RT_PROPERTIES_SIZE = sizeof(tovak::EFI_RT_PROPERTIES_TABLE);
constexpr size_t SMBIOS_HEADER_SIZE = 4;
constexpr UINT8 TYPE_PROCESSOR = 4;

fake::smbios_structure processor_record(const uint8_t *data, size_t size) {
  fake::smbios_structure record;
  size_t length = size ? std::max<size_t>(data[0], SMBIOS_HEADER_SIZE) : SMBIOS_HEADER_SIZE;
  record.formatted.assign(length, 0);
  // Type and Length, then the rest of the area from the input.
  size_t formatted = std::min(size, length - 1);
  if (formatted > 1) memcpy(&record.formatted[2], data + 1, formatted - 1);
  record.formatted[0] = TYPE_PROCESSOR;
  record.formatted[1] = UINT8(length);
  for (size_t at = std::min(size, length - 1); at < size;) {
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data + at, 0, size - at));
    size_t end = nul ? size_t(nul - data) : size;
    record.strings.emplace_back(reinterpret_cast<const char *>(data + at), end - at);
    at = end + 1;
  }
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tovak;
  if (size < 1 + RT_PROPERTIES_SIZE) return 0;
  fuzz::boot_tovak();
  uint8_t flags = data[0];
  std::vector<uint8_t> properties(data + 1, data + 1 + RT_PROPERTIES_SIZE);
  data += 1 + RT_PROPERTIES_SIZE, size -= 1 + RT_PROPERTIES_SIZE;
  if (flags & 1) fake::install_smbios({processor_record(data, size)});
  if (flags & 2) fake::fw().boot_services()->InstallConfigurationTable(&EFI_RT_PROPERTIES_TABLE_GUID, properties.data());

  (void)check_vamap_quirk();
  UINT8 quirk_novamap = StubOptions.novamap;
  apply_runtime_properties();
  // Both only ever set novamap; without SMBIOS it is always set.
  if ((quirk_novamap && !StubOptions.novamap) || (!(flags & 1) && !quirk_novamap)) __builtin_trap();
  fuzz::expect_clean_firmware();
  return 0;
}
