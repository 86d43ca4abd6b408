// The firmware's SMBIOS structure table: the walk, string lookup, OEM strings, the CHID
// fields read from the system and baseboard structures, the log level and command-line
// OEM strings, and the measurement of types 1, 2 and 11 into PCR 1.
// Input: a flags byte (bit 0: a 2.x entry point instead of 3.x; bit 1: a TPM), a 16-bit
// cut of the declared table size (the table's real size when larger), then the table.
// -max_len=1048579 (a table of 1 MiB behind the three leading bytes)
#include <algorithm>
#include <cstring>

#include "boot/chid.h"
#include "boot/cmdline.h"
#include "boot/efi-log.h"
#include "boot/measure-smbios.h"
#include "boot/smbios.h"
#include "boot/util.h"
#include "firmware/fake_smbios_table.h"
#include "firmware/fake_tcg2.h"
#include "fuzz-machine.h"

namespace {

constexpr size_t TABLE_MAX = 1u << 20;
constexpr uint8_t TYPES_LOOKED_UP[] = {0, 1, 2, 3, 4, 11, 17, 127};

void walk_strings(const mirvane::SmbiosHeader *s, uint64_t left) {
  for (size_t index = 0; index < 4; index++) {
    const char *text = mirvane::smbios_get_string(s, index, left);
    if (text && (text < reinterpret_cast<const char *>(s) || text >= reinterpret_cast<const char *>(s) + left))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  // A published table has at least one byte.
  if (size < 4 || size - 3 > TABLE_MAX) return 0;
  fuzz::boot_machine({.smbios = false});
  uint8_t flags = data[0];
  uint32_t declared = std::min<uint32_t>(data[1] | (data[2] << 8), uint32_t(size - 3));
  fake::smbios_entry entry{.table = std::vector<uint8_t>(data + 3, data + size), .declared_size = declared};
  if (flags & 1)
    fake::install_smbios2_table(entry);
  else
    fake::install_smbios3_table(entry);
  if (flags & 2) fake::install_tcg2();

  for (uint8_t type : TYPES_LOOKED_UP) {
    uint64_t left = 0;
    const SmbiosHeader *s = smbios_find_structure(type, 4, &left);
    if (s) walk_strings(s, left);
  }
  (void)smbios_find_oem_string("io.mirvane.");
  log_set_max_level_from_smbios();
  log_max_level = LOG_DEBUG;

  char16_t *cmdline = nullptr;
  int measured = 0;
  cmdline_append_smbios_extra(&cmdline, &measured);
  mirvane::free(cmdline);

  // The machine's CHIDs come from the table; any section with one record asks for them.
  HwidRecord records[2] = {{.descriptor = (HWID_RECORD_DEVICETREE << HWID_RECORD_TYPE_SHIFT) | 28}, {}};
  uint8_t section[sizeof records + 1] = {};
  std::memcpy(section, records, sizeof records);
  const HwidRecord *match = nullptr;
  (void)chid_match(section, sizeof section, HWID_RECORD_DEVICETREE, &match);

  measure_smbios();
  fuzz::expect_clean_firmware();
  return 0;
}
