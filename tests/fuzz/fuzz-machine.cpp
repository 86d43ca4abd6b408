// The fixed machine of the support-library harnesses.
#include "fuzz-machine.h"

#include <cstring>
#include <algorithm>

#include "boot/chid.h"
#include "boot/efi-log.h"
#include "boot/random-seed.h"
#include "boot/util.h"
#include "efi/dt-fixup.h"
#include "fdt_builder.h"
#include "firmware/fake_files.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_smbios_table.h"

namespace fuzz {

namespace {

// System (type 1) and baseboard (type 2) strings; the manufacturer normalises to "ACME".
constexpr const char *SYSTEM_STRINGS[] = {" 000ACME  ", "Frob 3", "F3-01", "Frob"};
constexpr const char *BASEBOARD_STRINGS[] = {"ACME Boards", "FB3"};

// Builds the table from the same string arrays that machine_chid hashes, so the installed strings
// and the expected hardware ID change together.
void install_smbios() {
  // 0x1B is the length of the formatted area, just enough for the family byte at 0x1A, the last
  // one set below.
  fake::smbios_structure system =
      fake::smbios_structure_of(1, 0x1B, {SYSTEM_STRINGS[0], SYSTEM_STRINGS[1], SYSTEM_STRINGS[2], SYSTEM_STRINGS[3]});
  // String fields hold a 1-based index into the strings that follow the structure, so 1 selects
  // SYSTEM_STRINGS[0].
  system.formatted[0x04] = 1;  // manufacturer
  system.formatted[0x05] = 2;  // product name
  system.formatted[0x19] = 3;  // SKU
  system.formatted[0x1A] = 4;  // family
  fake::smbios_structure baseboard = fake::smbios_structure_of(2, 8, {BASEBOARD_STRINGS[0], BASEBOARD_STRINGS[1]});
  baseboard.formatted[0x04] = 1;
  baseboard.formatted[0x05] = 2;
  fake::install_smbios3_table({fake::smbios_table_bytes({fake::smbios_structure_of(0, 0x18), system, baseboard})});
}

void install_firmware_devicetree() {
  // Lives as long as the program, as the firmware's own tree would (heap memory is aligned).
  static std::vector<uint8_t> tree = devicetree_with_compatible({FIRMWARE_COMPATIBLE, "acme,frob"});
  fake::fw().boot_services()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, tree.data());
}

}  // namespace

// The reset comes first, and the tables go in last because they are installed on the fake as it
// stands after the reset.
void boot_machine(machine_options options) {
  fake::fw().reset();
  mirvane::ST = fake::fw().system_table();
  mirvane::BS = fake::fw().boot_services();
  mirvane::RT = fake::fw().runtime_services();
  // Every message is formatted, so the formatter sees the parsed values too.
  mirvane::log_max_level = mirvane::LOG_DEBUG;
  // These globals outlive an input; left alone, a cached SMBIOS result or a message count would
  // carry over into the next one.
  mirvane::printed_message_count = 0;
  mirvane::assert_in_progress = false;
  mirvane::chid_smbios_cache = {};
  if (options.smbios) install_smbios();
  if (options.firmware_devicetree) install_firmware_devicetree();
}

void expect_no_open_files() {
  if (fake::open_file_handles() != 0) {
    fprintf(stderr, "a file or directory left open\n");
    abort();
  }
}

// The pool block stays allocated until remove_seed_table frees it, which has to happen before
// expect_clean_firmware looks for leaks.
void install_seed_table(const std::vector<uint8_t> &seed) {
  void *p = nullptr;
  EFI_BOOT_SERVICES *bs = fake::fw().boot_services();
  if (bs->AllocatePool(EfiACPIReclaimMemory, sizeof(mirvane::RandomSeedTable) + seed.size(), &p) != EFI_SUCCESS)
    abort();
  auto *table = static_cast<mirvane::RandomSeedTable *>(p);
  // Counts the seed bytes only, not the header: a 32-byte seed gives 32.
  table->size = uint32_t(seed.size());
  if (!seed.empty()) memcpy(table->seed, seed.data(), seed.size());
  bs->InstallConfigurationTable(&mirvane::RANDOM_SEED_TABLE_GUID, table);
}

// Looks the table up by GUID instead of remembering a pointer, and does nothing when none is
// installed, so a harness can call it for every input.
void remove_seed_table() {
  void *table = fake::fw().configuration_table(mirvane::RANDOM_SEED_TABLE_GUID);
  if (!table) return;
  // Installing a null table removes the entry; doing so before FreePool keeps the firmware from
  // listing freed memory.
  fake::fw().boot_services()->InstallConfigurationTable(&mirvane::RANDOM_SEED_TABLE_GUID, nullptr);
  fake::fw().boot_services()->FreePool(table);
}

EFI_GUID machine_chid(size_t type) {
  const char *raw[mirvane::CHID_FIELD_COUNT] = {};
  raw[mirvane::CHID_FIELD_MANUFACTURER] = SYSTEM_STRINGS[0];
  raw[mirvane::CHID_FIELD_PRODUCT_NAME] = SYSTEM_STRINGS[1];
  raw[mirvane::CHID_FIELD_PRODUCT_SKU] = SYSTEM_STRINGS[2];
  raw[mirvane::CHID_FIELD_FAMILY] = SYSTEM_STRINGS[3];
  raw[mirvane::CHID_FIELD_BASEBOARD_MANUFACTURER] = BASEBOARD_STRINGS[0];
  raw[mirvane::CHID_FIELD_BASEBOARD_PRODUCT] = BASEBOARD_STRINGS[1];
  char16_t *fields[mirvane::CHID_FIELD_COUNT] = {};
  // Fields without a string stay null.
  for (size_t k = 0; k < mirvane::CHID_FIELD_COUNT; k++)
    if (raw[k]) fields[k] = mirvane::smbios_string_to_chid_field(raw[k]);
  EFI_GUID chid;
  mirvane::chid_compute(fields, type, &chid);
  for (char16_t *f : fields) mirvane::free(f);
  return chid;
}

std::vector<uint8_t> devicetree_with_compatible(const std::vector<std::string> &compatible) {
  return fdttest::board_tree(compatible).bytes();
}

// Rounds up to whole 8-byte words, at least one: 9 bytes take (9 + 7) / 8 = 2 words, 0 bytes still
// take 1. size() reports the unrounded length.
aligned_input::aligned_input(const uint8_t *data, size_t size, size_t min_size)
    : words_(std::max<size_t>((std::max(size, min_size) + 7) / 8, 1), 0), size_(std::max(size, min_size)) {
  if (size) memcpy(words_.data(), data, size);
}

}  // namespace fuzz
