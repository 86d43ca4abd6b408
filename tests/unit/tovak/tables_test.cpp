// Secure Boot mode, the SetVirtualAddressMap quirk, the random-seed merge and the
// screen-information record.
#include "display-info.h"
#include "firmware/fake_smbios.h"
#include "random-seed.h"
#include "smbios.h"
#include "stub_fixture.h"

namespace {

using fake::fw;

constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// ---- Secure Boot mode -----------------------------------------------------------------

struct secure_boot_case {
  const char *name;
  int secure_boot;  // -1: absent
  int setup_mode;   // -1: absent
  int mok_state;    // -1: absent
  UINT32 mok_attributes;
  tovak::SecureBootMode want;
};

// Secure Boot counts as enabled when SecureBoot is 1 and SetupMode is 0 or absent. The shim's
// state can then turn it off, but only with value 1 and without the non-volatile attribute: the
// same value 1 gives DISABLED with BS_RT and ENABLED with NV_BS_RT.
constexpr secure_boot_case secure_boot_cases[] = {
    {"no_variable", -1, -1, -1, 0, tovak::SECURE_BOOT_DISABLED},
    {"off", 0, 0, -1, 0, tovak::SECURE_BOOT_DISABLED},
    {"on_in_setup_mode", 1, 1, -1, 0, tovak::SECURE_BOOT_DISABLED},
    {"on_without_setup_mode_variable", 1, -1, -1, 0, tovak::SECURE_BOOT_ENABLED},
    {"on", 1, 0, -1, 0, tovak::SECURE_BOOT_ENABLED},
    {"on_shim_validation_off", 1, 0, 1, BS_RT, tovak::SECURE_BOOT_DISABLED},
    {"on_shim_state_non_volatile", 1, 0, 1, NV_BS_RT, tovak::SECURE_BOOT_ENABLED},
    {"on_shim_validation_on", 1, 0, 0, BS_RT, tovak::SECURE_BOOT_ENABLED},
};

class SecureBootMode : public StubTest {};

TEST_F(SecureBootMode, follows_the_variables) {
  for (const secure_boot_case &c : secure_boot_cases) {
    fw().reset();
    tovak::ST = st();
    // The mode is cached, so without this reset each later round would get the answer of the first
    // one.
    tovak::secure_boot_mode_reset();
    if (c.secure_boot >= 0) fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, BS_RT, {uint8_t(c.secure_boot)});
    if (c.setup_mode >= 0) fw().put_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, BS_RT, {uint8_t(c.setup_mode)});
    if (c.mok_state >= 0)
      fw().put_variable(u"MokSBStateRT", tovak::SHIM_LOCK_GUID, c.mok_attributes, {uint8_t(c.mok_state)});
    EXPECT_EQ(tovak::secure_boot_mode(), c.want) << c.name;
    EXPECT_EQ(printed("UEFI Secure Boot is enabled.\n"), c.want == tovak::SECURE_BOOT_ENABLED) << c.name;
  }
}

// A read error is kept apart from an absent variable: absent means DISABLED, an error means
// UNKNOWN.
TEST_F(SecureBootMode, unreadable_variable_is_unknown_and_cached) {
  fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, BS_RT, {1});
  fw().fail_at("GetVariable", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(tovak::secure_boot_mode(), tovak::SECURE_BOOT_UNKNOWN);
  EXPECT_TRUE(printed("ERROR: Could not determine UEFI Secure Boot status.\n"));
  unsigned reads = fw().calls("GetVariable");
  // Only the first read was made to fail. The variable holds 1, so reading it again would give
  // ENABLED; getting UNKNOWN shows that the cached answer was used.
  EXPECT_EQ(tovak::secure_boot_mode(), tovak::SECURE_BOOT_UNKNOWN);
  EXPECT_EQ(fw().calls("GetVariable"), reads) << "the second call reads no variable";
}

// ---- SetVirtualAddressMap quirk ---------------------------------------------------------

struct vamap_case {
  const char *name;
  bool smbios;
  uint64_t processor_id;
  const char *version;
  bool want_novamap;
};

// An id match needs the low nibble to be 1 or 2: 0x0a160002 matches and 0x0a160003 does not, while
// the fff in 0x0a16fff1 is ignored. The rows with a version string carry an id that does not
// match, so the string alone decides there. A version that ends inside the expected prefix is no
// match.
constexpr vamap_case vamap_cases[] = {
    {"no_smbios_protocol", false, 0, "", true},
    {"ordinary_processor", true, 0x000d0c1400000000, "Cortex-A57", true},
    {"id_first_variant_any_middle_bits", true, 0x0a16fff1, "", false},
    {"id_second_variant", true, 0x0a160002, "", false},
    {"id_other_low_nibble", true, 0x0a160003, "", true},
    {"emag_version", true, 0x12345678, "eMAG 8180", false},
    {"altra_version", true, 0, "Ampere(TM) Altra(TM) Processor Q80-30", false},
    {"altra_prefix_cut_short", true, 0, "Ampere(TM) Altra(TM) Process", true},
    {"no_version_string", true, 0, "", true},
};

class VamapQuirk : public StubTest {};

// Skipping SetVirtualAddressMap is the default, also when there is no SMBIOS to ask. The listed
// processors are the exception that needs the call, and the warning is printed for them. A missing
// record is not an error, so the status is EFI_SUCCESS in every row.
TEST_F(VamapQuirk, decides_novamap_from_the_processor_record) {
  for (const vamap_case &c : vamap_cases) {
    fw().reset();
    tovak::ST = st();
    tovak::StubOptions = {};
    if (c.smbios) fake::install_smbios({fake::smbios_processor(c.processor_id, c.version)});
    EXPECT_EQ(tovak::check_vamap_quirk(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(tovak::StubOptions.novamap, c.want_novamap) << c.name;
    EXPECT_EQ(printed("WARNING: Working around broken SetVirtualAddressMap()\n"), !c.want_novamap) << c.name;
  }
}

// This version string would normally leave novamap off. The check may set the option but must not
// clear one that is already set.
TEST_F(VamapQuirk, keeps_novamap_that_the_command_line_set) {
  fake::install_smbios({fake::smbios_processor(0, "eMAG")});
  tovak::StubOptions.novamap = 1;
  EXPECT_EQ(tovak::check_vamap_quirk(), EFI_SUCCESS);
  EXPECT_EQ(tovak::StubOptions.novamap, 1);
}

// String numbers start at 1. Number 0 means that the field has no string, and a number past the
// last string also gives null, so callers have to handle null in both cases.
TEST_F(VamapQuirk, record_strings_by_number) {
  fake::smbios_structure s = fake::smbios_processor(0, "first");
  s.strings.push_back("second");
  fake::install_smbios({s});
  const EFI_SMBIOS_TABLE_HEADER *r = tovak::smbios_find_record(4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tovak::smbios_record_string(r, 0), nullptr);
  EXPECT_STREQ(tovak::smbios_record_string(r, 1), "first");
  EXPECT_STREQ(tovak::smbios_record_string(r, 2), "second");
  EXPECT_EQ(tovak::smbios_record_string(r, 3), nullptr);
  EXPECT_EQ(tovak::smbios_find_record(17), nullptr);
}

// ---- random seed ------------------------------------------------------------------------

class RandomSeed : public StubTest {
 protected:
  // Reads t without a null check, so tests assert that the table exists first.
  std::vector<uint8_t> seed_bytes(const tovak::RandomSeedTable *t) { return {t->seed, t->seed + t->size}; }
  // Builds the table layout: a 4-byte size followed by that many seed bytes. The vector is filled
  // first and the size then written over its first 4 bytes, so previous_table(32, 0x22) is 36
  // bytes long.
  std::vector<uint8_t> previous_table(uint32_t size, uint8_t fill) {
    std::vector<uint8_t> t(4 + size, fill);
    memcpy(t.data(), &size, 4);
    return t;
  }
};

TEST_F(RandomSeed, rng_alone_gives_32_bytes) {
  fw().install_rng();
  std::vector<uint8_t> rng(32);
  // The bytes run from 0xa0 to 0xbf and are all different, so a shifted, repeated or reordered
  // copy would not compare equal.
  for (int i = 0; i < 32; i++) rng[i] = uint8_t(0xa0 + i);
  fw().set_rng_bytes(rng);
  ASSERT_EQ(tovak::install_random_seed(), EFI_SUCCESS);
  auto *t = table<tovak::RandomSeedTable>(tovak::RANDOM_SEED_TABLE_GUID);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(seed_bytes(t), rng);
  EXPECT_EQ(fw().pool_type(t), EfiACPIReclaimMemory);
}

TEST_F(RandomSeed, merges_variable_then_previous_table_when_rng_fails) {
  fw().install_rng();
  // Calls 1 and 2 both have to fail, so that no RNG bytes reach the table and just the other two
  // sources remain.
  fw().fail_at("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
  fw().fail_at("Rng.GetRNG", 2, EFI_DEVICE_ERROR);
  std::vector<uint8_t> var(64, 0x11);
  fw().put_variable(u"RandomSeed", tovak::RANDOM_SEED_TABLE_GUID, NV_BS_RT, var);
  void *old = install_pool_table(tovak::RANDOM_SEED_TABLE_GUID, previous_table(32, 0x22));
  // Counted with the previous table in place. The new table adds one block and freeing the old one
  // removes one, so an equal count at the end means that no scratch buffer was left over.
  size_t blocks = fw().pool_blocks();

  ASSERT_EQ(tovak::install_random_seed(), EFI_SUCCESS);
  auto *t = table<tovak::RandomSeedTable>(tovak::RANDOM_SEED_TABLE_GUID);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(static_cast<void *>(t), old);
  // The order matters: 64 bytes from the variable come first, then 32 from the previous table, 96
  // in all.
  std::vector<uint8_t> want(64, 0x11);
  want.insert(want.end(), 32, 0x22);
  EXPECT_EQ(seed_bytes(t), want);
  EXPECT_FALSE(fw().get_variable(u"RandomSeed", tovak::RANDOM_SEED_TABLE_GUID)) << "the variable is used once";
  EXPECT_FALSE(fw().pool_type(old)) << "the previous table is freed";
  EXPECT_EQ(fw().pool_blocks(), blocks);
}

// A table of size 0 adds no seed bytes, so the result holds the 32 from the RNG. It must still be
// freed, since the new table takes its place and nothing else points to it.
TEST_F(RandomSeed, empty_previous_table_is_merged_and_freed) {
  expect_no_leaks();
  fw().install_rng();
  void *old = install_pool_table(tovak::RANDOM_SEED_TABLE_GUID, previous_table(0, 0));
  ASSERT_EQ(tovak::install_random_seed(), EFI_SUCCESS);
  auto *t = table<tovak::RandomSeedTable>(tovak::RANDOM_SEED_TABLE_GUID);
  ASSERT_NE(static_cast<void *>(t), old);
  EXPECT_EQ(t->size, 32u);
  EXPECT_FALSE(fw().pool_type(old)) << "the empty table is freed";
  // The entry is withdrawn before its memory is freed, so the firmware never lists a freed table.
  // Both steps are needed for the leak check.
  ASSERT_EQ(bs()->InstallConfigurationTable(&tovak::RANDOM_SEED_TABLE_GUID, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePool(t), EFI_SUCCESS);
}

// A size of 600 is over what the merge accepts, so none of it is used and the new table holds just
// the RNG's 32 bytes.
TEST_F(RandomSeed, oversized_previous_table_is_left_alone_but_replaced) {
  fw().install_rng();
  void *old = install_pool_table(tovak::RANDOM_SEED_TABLE_GUID, previous_table(600, 0x33));
  ASSERT_EQ(tovak::install_random_seed(), EFI_SUCCESS);
  auto *t = table<tovak::RandomSeedTable>(tovak::RANDOM_SEED_TABLE_GUID);
  EXPECT_EQ(t->size, 32u);
  // This has to be an ASSERT: the next line reads the old block, which is valid only while it is
  // still allocated. Byte 4 + 599 is the last one of the table.
  ASSERT_TRUE(fw().pool_type(old)) << "not freed";
  EXPECT_EQ(static_cast<uint8_t *>(old)[4 + 599], 0x33) << "not wiped";
}

// There is no RNG and no variable here. A previous table alone is no reason to build a new one,
// and this ordinary case prints no warning.
TEST_F(RandomSeed, nothing_to_gather_keeps_the_previous_table) {
  void *old = install_pool_table(tovak::RANDOM_SEED_TABLE_GUID, previous_table(32, 0x44));
  EXPECT_EQ(tovak::install_random_seed(), EFI_NOT_FOUND);
  EXPECT_EQ(table<void>(tovak::RANDOM_SEED_TABLE_GUID), old);
  EXPECT_FALSE(printed("WARNING"));
}

TEST_F(RandomSeed, failures_keep_the_previous_table_and_free_the_new_one) {
  struct failure {
    const char *service;
    const char *message;
  };
  constexpr failure failures[] = {
      {"AllocatePool", "WARNING: Failed to allocate memory for RNG seed.\n"},
      {"InstallConfigurationTable", "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n"},
  };
  for (const failure &f : failures) {
    fw().reset();
    tovak::ST = st();
    fw().install_rng();
    void *old = install_pool_table(tovak::RANDOM_SEED_TABLE_GUID, previous_table(16, 0x55));
    size_t blocks = fw().pool_blocks();
    // Set after the previous table is in place, because install_pool_table uses the same two
    // services. Call 1 is then the first one made by install_random_seed.
    fw().fail_at(f.service, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(tovak::install_random_seed(), EFI_OUT_OF_RESOURCES) << f.service;
    EXPECT_TRUE(printed(f.message)) << f.service;
    EXPECT_TRUE(printed("WARNING: Retaining bootloader-supplied seed only")) << f.service;
    EXPECT_EQ(table<void>(tovak::RANDOM_SEED_TABLE_GUID), old) << f.service;
    // An equal count covers both failures: a new table that could not be installed was freed, and
    // the previous one was not.
    EXPECT_EQ(fw().pool_blocks(), blocks) << f.service;
  }
}

// ---- screen information -----------------------------------------------------------------

class DisplayInfo : public StubTest {};

TEST_F(DisplayInfo, created_zeroed_and_installed_then_withdrawn) {
  expect_no_leaks();
  tovak::DisplayInfo *d = tovak::display_info_create();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(table<tovak::DisplayInfo>(tovak::DISPLAY_INFO_TABLE_GUID), d);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(d);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 64), std::vector<uint8_t>(64, 0));
  // Freeing also withdraws the table entry, and a null record is accepted, so a caller may pass on
  // a failed create.
  tovak::display_info_free(d);
  EXPECT_EQ(table<void>(tovak::DISPLAY_INFO_TABLE_GUID), nullptr);
  tovak::display_info_free(nullptr);
}

// The record is already allocated when the install fails, so create has to free it before it
// returns null; the leak check would catch it otherwise.
TEST_F(DisplayInfo, install_failure_gives_none) {
  expect_no_leaks();
  fw().fail_at("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(tovak::display_info_create(), nullptr);
}

}  // namespace
