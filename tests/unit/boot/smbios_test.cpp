// SMBIOS access through entry points in the fake's configuration tables: which entry
// point is used, walking structures and string sets within the declared size, strings
// by number, OEM strings by prefix, and the log level taken from an OEM string.
#include "boot/smbios.h"

#include <cstring>
#include <string>
#include <vector>

#include "firmware/fake_smbios_table.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using fake::smbios_structure;
using fake::smbios_structure_of;
using fake::smbios_table_bytes;
using supporttest::SupportTest;

// The trailing '=' belongs to the prefix, so whatever follows the matched text is the bare value.
constexpr char LOGLEVEL_PREFIX[] = "io.mirvane.boot.loglevel=";

class Smbios : public SupportTest {};

const uint8_t *at(const SmbiosHeader *h) { return reinterpret_cast<const uint8_t *>(h); }

// The 8-byte formatted area gives tables of different types the same length, so a pointer
// comparison is what tells them apart.
std::vector<uint8_t> one_structure_table(uint8_t type) { return smbios_table_bytes({smbios_structure_of(type, 8)}); }

TEST_F(Smbios, table_is_found_through_smbios3_before_smbios2) {
  // 99 is a marker: the call has to overwrite it with 0 when no entry point is installed.
  uint64_t size = 99;
  EXPECT_EQ(smbios_table_locate(&size), nullptr);
  EXPECT_EQ(size, 0u);

  std::vector<uint8_t> t2 = one_structure_table(2), t3 = one_structure_table(3);
  struct entry_case {
    const char *name;
    // The brace fields are the table bytes, the declared size, the entry point length and the
    // anchor. An empty pair of braces keeps the fake's own value.
    fake::smbios_entry three;
    bool three_used;
  };
  // The standard 3.x length is 0x18. The shorter 0x10 is accepted too, while 0x19 and 0x20 are
  // refused, and a refused 3.x entry point must lead on to the 2.x one instead of ending the
  // lookup.
  const entry_case cases[] = {
      {"standard 3.x entry point", {t3}, true},
      {"shorter 3.x entry point", {t3, {}, 0x10}, true},
      {"3.x entry point of 0x20 bytes", {t3, {}, 0x20}, false},
      {"3.x entry point of 0x19 bytes", {t3, {}, 0x19}, false},
      {"wrong 3.x anchor", {t3, {}, {}, "_SM_3"}, false},
  };
  for (const entry_case &c : cases) {
    reset_firmware();
    const uint8_t *table3 = fake::install_smbios3_table(c.three);
    // Both tables have the same byte count, so the 2.x one declares 20 instead. The size returned
    // then shows which entry point it was taken from.
    const uint8_t *table2 = fake::install_smbios2_table({t2, 20});
    const SmbiosHeader *first = smbios_table_locate(&size);
    EXPECT_EQ(at(first), c.three_used ? table3 : table2) << c.name;
    EXPECT_EQ(size, c.three_used ? t3.size() : 20u) << c.name;
  }

  // The 2.x entry point alone, and with a bad length or anchor.
  for (auto [length, anchor, usable] : {std::tuple{0x1F, "_SM_", true}, {0x14, "_SM_", true}, {0x20, "_SM_", false},
                                        {0x1F, "_DMI", false}}) {
    reset_firmware();
    // With no declared size given, the expected size is that of the table itself. 0x1F is the
    // standard 2.x length; as with 3.x, a shorter one is usable and one byte more is not.
    const uint8_t *table2 = fake::install_smbios2_table({t2, {}, uint8_t(length), anchor});
    EXPECT_EQ(at(smbios_table_locate(&size)), usable ? table2 : nullptr) << length << " " << anchor;
    EXPECT_EQ(size, usable ? t2.size() : 0u);
  }

  // An entry point with table address 0 points at no table: NULL, and the size is 0 too.
  for (bool three : {true, false}) {
    reset_firmware();
    if (three) {
      fake::install_smbios3_table({t3});
      // The address is cleared after the install, so anchor and length stay valid and the zero
      // address alone makes the lookup fail.
      static_cast<SmbiosEntryPoint64 *>(fw().configuration_table(SMBIOS3_TABLE_GUID))->StructureTableAddress = 0;
    } else {
      fake::install_smbios2_table({t2});
      static_cast<SmbiosEntryPoint32 *>(fw().configuration_table(SMBIOS_TABLE_GUID))->StructureTableAddress = 0;
    }
    // The marker is set again because the earlier lookups have already written to size.
    size = 99;
    EXPECT_EQ(smbios_table_locate(&size), nullptr) << three;
    EXPECT_EQ(size, 0u) << three;
  }
}

// Raw bytes of one structure: a 4-byte header of `length` 4 followed by `set`.
std::vector<uint8_t> raw_structure(std::vector<uint8_t> set) {
  // Type 1, length 4, and a two-byte handle of 0. With nothing but the header in the formatted
  // area, the string set starts at offset 4.
  std::vector<uint8_t> b = {1, 4, 0, 0};
  b.insert(b.end(), set.begin(), set.end());
  return b;
}

TEST_F(Smbios, next_structure_follows_the_string_set_within_bounds) {
  struct set_case {
    const char *name;
    std::vector<uint8_t> set;
    // Counted from the start of the set, so the check below adds the 4 header bytes back.
    long next;  // offset of the next structure after the set, or -1 for NULL
  };
  // In the two-string case "ab" ends at 3, "c" at 5 and the closing empty string at 6. A zero in
  // the first byte is not enough to end the set: {0, 'a', 0, 0} runs on to 4.
  const set_case cases[] = {
      {"no strings", {0, 0}, 2},
      {"one string", {'a', 0, 0}, 3},
      {"leading empty string", {0, 'a', 0, 0}, 4},
      {"two strings", {'a', 'b', 0, 'c', 0, 0}, 6},
      {"only one byte after the header", {0}, -1},
      {"nothing after the header", {}, -1},
      {"string without NUL", {'a', 'b', 'c'}, -1},
      {"set without its ending empty string", {'a', 0}, -1},
      {"second string without NUL", {'a', 0, 'b'}, -1},
  };
  for (const set_case &c : cases) {
    std::vector<uint8_t> b = raw_structure(c.set);
    b.resize(b.size() + 8, 0xEE);  // bytes beyond the declared end must not be read as the set
    auto *h = reinterpret_cast<const SmbiosHeader *>(b.data());
    // The byte count starts at the structure's header, not at its strings, hence the extra 4.
    const SmbiosHeader *next = smbios_next_structure(h, 4 + c.set.size());
    if (c.next < 0)
      EXPECT_EQ(next, nullptr) << c.name;
    else
      EXPECT_EQ(at(next) - b.data(), 4 + c.next) << c.name;
  }
  std::vector<uint8_t> b = raw_structure({0, 0});
  // The length field says 4 and 3 bytes are left. This returns NULL, whereas smbios_get_string
  // halts on the same mismatch.
  EXPECT_EQ(smbios_next_structure(reinterpret_cast<const SmbiosHeader *>(b.data()), 3), nullptr)
      << "formatted area longer than the bytes left";
}

TEST_F(Smbios, find_structure_takes_the_first_of_its_type_within_the_table) {
  // String sets take each text plus its NUL and one closing NUL: "vendor" and "1.0" need 7 + 4 + 1
  // = 12 bytes, "maker" needs 6 + 1 = 7.
  std::vector<smbios_structure> s = {smbios_structure_of(0, 0x18, {"vendor", "1.0"}),
                                     smbios_structure_of(1, 0x19, {"maker"}), smbios_structure_of(2, 0x0F),
                                     smbios_structure_of(1, 0x1B, {"second"})};
  std::vector<uint8_t> t = smbios_table_bytes(s);
  const uint8_t *base = fake::install_smbios3_table({t});
  uint64_t left = 99;
  const SmbiosHeader *h = smbios_find_structure(2, 0x0F, &left);
  // 24 + 12 + 25 + 7 = 68, the start of the third structure.
  size_t offset2 = 0x18 + 12 + 0x19 + 7;
  ASSERT_EQ(at(h), base + offset2);
  // The remaining size counts from the start of the structure found, so it can be handed on to
  // smbios_get_string as its bound.
  EXPECT_EQ(left, t.size() - offset2);
  EXPECT_EQ(h->handle, 3);
  // The size pointer may be null, and a structure exactly as long as the minimum asked for is
  // accepted.
  EXPECT_NE(smbios_find_structure(0, 0x18, nullptr), nullptr);

  // The first type 1 is 0x19 long, below the 0x1B asked for. That ends the search with NULL and a
  // remaining size of 0.
  EXPECT_EQ(smbios_find_structure(1, 0x1B, &left), nullptr) << "a later, longer type 1 is not considered";
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(smbios_find_structure(4, 0, &left), nullptr) << "absent type";

  // An end-of-table structure ends the search even with more bytes behind it.
  reset_firmware();
  std::vector<uint8_t> ended = smbios_table_bytes({smbios_structure_of(0, 0x18)});
  // The false argument leaves out the closing end-of-table structure. The type 2 therefore lies
  // within the declared size but behind the terminator of the first part.
  std::vector<uint8_t> more = smbios_table_bytes({smbios_structure_of(2, 0x0F)}, false);
  ended.insert(ended.end(), more.begin(), more.end());
  fake::install_smbios3_table({ended});
  EXPECT_EQ(smbios_find_structure(2, 0, nullptr), nullptr);
}

TEST_F(Smbios, find_structure_stops_at_the_declared_size) {
  // The first structure takes 0x18 + 3 = 27 bytes, and the second needs 15 more for its formatted
  // area, so 42 is the smallest declared size that finds type 2.
  std::vector<uint8_t> t = smbios_table_bytes({smbios_structure_of(0, 0x18, {"v"}), smbios_structure_of(2, 0x0F)});
  std::vector<uint8_t> header_only = smbios_table_bytes({smbios_structure_of(5, 4)});
  struct size_case {
    const std::vector<uint8_t> &table;
    // The real bytes go on past most of these sizes, so the declared size has to stop the walk,
    // not the contents of the table.
    uint32_t declared;
    uint8_t type;
    bool found;
  };
  const size_case cases[] = {
      {header_only, 3, 5, false},      // too small for any structure: the walk does not start
      {header_only, 4, 5, true},
      {t, 0x17, 0, false},             // formatted area past the end
      {t, 0x18, 0, true},              // the match's own strings are not checked
      {t, 0x18 + 3, 2, false},         // nothing left after the first structure
      {t, 0x18 + 3 + 3, 2, false},     // 3 bytes left: too few for a header
      {t, 0x18 + 3 + 0x0E, 2, false},  // second formatted area past the end
      {t, 0x18 + 3 + 0x0F, 2, true},
      {t, 0x18 + 2, 2, false},         // first string set cut short
  };
  for (const size_case &c : cases) {
    reset_firmware();
    fake::install_smbios3_table({c.table, c.declared});
    EXPECT_EQ(smbios_find_structure(c.type, 0, nullptr) != nullptr, c.found) << "declared " << c.declared;
  }
}

TEST_F(Smbios, get_string_numbers_strings_from_one) {
  // Layout: 8 formatted bytes, "first" in 6, "second" in 7 and the closing NUL, 22 bytes in all
  // with no end-of-table structure behind them.
  std::vector<uint8_t> b = smbios_table_bytes({smbios_structure_of(1, 8, {"first", "second"})}, false);
  auto *h = reinterpret_cast<const SmbiosHeader *>(b.data());
  EXPECT_STREQ(smbios_get_string(h, 1, b.size()), "first");
  EXPECT_STREQ(smbios_get_string(h, 2, b.size()), "second");
  // Number 0 means "no string" in SMBIOS, and number 3 lands on the closing empty string. Both
  // give NULL, not "".
  EXPECT_EQ(smbios_get_string(h, 0, b.size()), nullptr);
  EXPECT_EQ(smbios_get_string(h, 3, b.size()), nullptr);
  // 17 bytes reach as far as "sec", so the string has no NUL within the bound.
  EXPECT_EQ(smbios_get_string(h, 2, 8 + 6 + 3), nullptr) << "string 2 runs past the end";
  EXPECT_EQ(smbios_get_string(h, 1, 8), nullptr) << "no byte after the formatted area";

  std::vector<uint8_t> none = smbios_table_bytes({smbios_structure_of(1, 8)}, false);
  EXPECT_EQ(smbios_get_string(reinterpret_cast<const SmbiosHeader *>(none.data()), 1, none.size()), nullptr);

  // A bound below the formatted length breaks a precondition and halts. A bound of exactly 8, as
  // above, is allowed and merely finds no string.
  EXPECT_HALTS_WITH(smbios_get_string(h, 1, 7),
                    "^../src/boot/efi-log:#@efi_assert: mirvane-boot: Assertion 'left >= header->length' failed at "
                    "../src/boot/smbios:#@smbios_get_string, halting.\r\n$");
}

TEST_F(Smbios, oem_string_is_found_by_prefix_in_the_first_type_11) {
  const std::string debug = std::string(LOGLEVEL_PREFIX) + "debug";
  struct oem_case {
    const char *name;
    std::vector<std::string> strings;
    const char *want;  // nullptr: not found
  };
  // The result points just behind the prefix. A prefix with nothing after it therefore gives "",
  // which callers must tell apart from the NULL of a missing string. The comparison is
  // case-sensitive.
  const oem_case cases[] = {
      {"prefix and value", {debug}, "debug"},
      {"after another string", {"io.mirvane.other=1", debug}, "debug"},
      {"first match wins", {std::string(LOGLEVEL_PREFIX) + "info", debug}, "info"},
      {"prefix alone", {LOGLEVEL_PREFIX}, ""},
      {"upper case", {"IO.MIRVANE.BOOT.LOGLEVEL=debug"}, nullptr},
      {"shorter than the prefix", {"io.mirvane"}, nullptr},
      {"no strings", {}, nullptr},
  };
  for (const oem_case &c : cases) {
    reset_firmware();
    fake::install_smbios3_table(
        {smbios_table_bytes({smbios_structure_of(0, 0x18, {"v"}), smbios_structure_of(11, 5, c.strings)})});
    const char *got = smbios_find_oem_string(LOGLEVEL_PREFIX);
    if (c.want)
      EXPECT_STREQ(got, c.want) << c.name;
    else
      EXPECT_EQ(got, nullptr) << c.name;
  }

  // Only the first type-11 structure is searched.
  reset_firmware();
  // The matching string sits in the second type 11, so the first search must fail although the
  // table contains it.
  fake::install_smbios2_table(
      {smbios_table_bytes({smbios_structure_of(11, 5, {"x=1"}), smbios_structure_of(11, 5, {debug})})});
  EXPECT_EQ(smbios_find_oem_string(LOGLEVEL_PREFIX), nullptr);
  EXPECT_STREQ(smbios_find_oem_string("x="), "1") << "through the SMBIOS 2 entry point";

  // A type 11 shorter than its standard formatted area is not used.
  reset_firmware();
  // The string would match, but a length of 4 is one below the 5 bytes that include the string
  // count.
  fake::install_smbios3_table({smbios_table_bytes({smbios_structure_of(11, 4, {debug})})});
  EXPECT_EQ(smbios_find_oem_string(LOGLEVEL_PREFIX), nullptr);
}

TEST_F(Smbios, oem_string_must_end_within_the_declared_table) {
  const std::string debug = std::string(LOGLEVEL_PREFIX) + "debug";
  // The second string starts at 5 + 2 = 7 and is 25 + 5 = 30 characters long, so its NUL is at
  // offset 37.
  std::vector<uint8_t> t = smbios_table_bytes({smbios_structure_of(11, 5, {"a", debug})}, false);
  // The declared end cuts the second string before its NUL (the first string still ends inside).
  for (uint32_t declared : {uint32_t(5 + 2 + debug.size()), uint32_t(5 + 2 + 5)}) {
    reset_firmware();
    fake::install_smbios3_table({t, declared});
    EXPECT_EQ(smbios_find_oem_string(LOGLEVEL_PREFIX), nullptr) << declared;
  }
  reset_firmware();
  // 38 bytes just take in that NUL. The closing empty string of the set is still outside, and the
  // lookup succeeds without it.
  fake::install_smbios3_table({t, uint32_t(5 + 2 + debug.size() + 1)});
  EXPECT_STREQ(smbios_find_oem_string(LOGLEVEL_PREFIX), "debug");
}

TEST_F(Smbios, log_level_comes_from_the_oem_string) {
  struct level_case {
    const char *value;
    int32_t level;
    const char *warning;  // nullptr: nothing printed
  };
  // Levels are accepted by lower-case name. The number 7, an empty value and "Debug" each leave
  // the level as it was and print a warning.
  const level_case cases[] = {
      {"debug", LOG_DEBUG, nullptr},
      {"emerg", LOG_EMERG, nullptr},
      {"7", LOG_INFO, "Failed to parse log level '7', ignoring."},
      {"", LOG_INFO, "Failed to parse log level '', ignoring."},
      {"Debug", LOG_INFO, "Failed to parse log level 'Debug', ignoring."},
  };
  for (const level_case &c : cases) {
    reset_firmware();
    // Starting from info makes a change in either direction visible, and stops one case's level
    // from passing for the next one's result.
    log_max_level = LOG_INFO;
    fake::install_smbios3_table(
        {smbios_table_bytes({smbios_structure_of(11, 5, {std::string(LOGLEVEL_PREFIX) + c.value})})});
    log_set_max_level_from_smbios();
    EXPECT_EQ(log_max_level, c.level) << c.value;
    if (c.warning)
      EXPECT_NE(fw().output_utf8().find(std::string("@log_set_max_level_from_smbios: ") + c.warning),
                std::string::npos)
          << fw().output_utf8();
    else
      EXPECT_EQ(fw().output_utf8(), "") << c.value;
  }
  // The level is put back so that a later test does not inherit the one set here.
  log_max_level = LOG_INFO;
}

}  // namespace
