// SMBIOS measurement into PCR 1 through the fake TCG2 and CC recorders: which structures,
// their exact bytes (Wake-up Type cleared in a copy), tags and descriptions, table order,
// LoaderPcrSMBIOS, the conditions that skip the step, and failures that are logged while
// the walk goes on.
#include "boot/measure-smbios.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/measure.h"
#include "firmware/fake_smbios_table.h"
#include "firmware/fake_tcg2.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using fake::smbios_structure;
using fake::smbios_structure_of;
using supporttest::SupportTest;

// Lacks the non-volatile bit, so a variable with exactly these attributes can only have been set
// during the current boot. It serves both to preset an earlier stage's mark and to check the one
// the step writes.
constexpr UINT32 VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Offset from the start of the structure, its 4-byte header included, so a structure has this byte
// only when its length is at least 0x19.
constexpr size_t WAKE_UP_TYPE = 0x18;

// Least significant byte first whatever the host's order: 0x11223344 becomes 44 33 22 11.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Each char gets a zero high byte, which is right for ASCII only. "1" becomes 31 00 00 00, the
// last two bytes being the terminator.
std::vector<uint8_t> utf16_with_nul(const std::string &s) {
  std::vector<uint8_t> b;
  for (char c : s) b.insert(b.end(), {uint8_t(c), 0});
  b.insert(b.end(), {0, 0});
  return b;
}

// EventID, EventDataSize and the description as the tagged event's data.
std::vector<uint8_t> tagged_data(uint32_t tag, const std::string &description) {
  // The size cell counts bytes, not characters, and includes the terminator: "smbios:type1" has 12
  // characters, so it holds (12 + 1) * 2 = 26 and the whole event data is 4 + 4 + 26 = 34 bytes.
  std::vector<uint8_t> d = le32(tag), text = utf16_with_nul(description), size = le32(uint32_t(text.size()));
  d.insert(d.end(), size.begin(), size.end());
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

// A System Information structure of `length` bytes: Wake-up Type 6 (when it has one) and
// SKU Number and Family string numbers after it.
smbios_structure system_information(uint8_t length) {
  smbios_structure s = smbios_structure_of(1, length, {"Maker", "Model", "SKU-1", "Family-9"});
  // Starts at 4 to keep the type, length and handle of the header. Each other byte gets a value
  // derived from its offset (offset 4 holds 0x44), so a byte cleared or moved by mistake changes
  // the digest.
  for (size_t i = 4; i < length; i++) s.formatted[i] = uint8_t(0x40 + i);
  // Must be nonzero, or clearing it in the measured copy could not be noticed.
  if (length > WAKE_UP_TYPE) s.formatted[WAKE_UP_TYPE] = 6;
  // String numbers count from 1, so 3 selects "SKU-1" and 4 selects "Family-9".
  if (length > 0x1A) s.formatted[0x19] = 3, s.formatted[0x1A] = 4;
  return s;
}

// The bytes are compared through their SHA-256 digest, while tag and description are compared with
// the event's logged data.
struct expected_event {
  uint32_t tag;
  std::string description;
  std::vector<uint8_t> bytes;  // what was measured
};

std::optional<fake::variable> pcr_smbios_variable() {
  return fw().get_variable(u"LoaderPcrSMBIOS", LOADER_VENDOR_GUID);
}

class MeasureSmbios : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    expect_no_leaks();
  }
  // Installs the table; returns each structure's bytes as it lies in the table.
  std::vector<std::vector<uint8_t>> install(const std::vector<smbios_structure> &structures,
                                            std::optional<uint32_t> declared_size = {}) {
    // Kept so that a test can look at the live table after the measurement, while the returned
    // vectors are copies made before it.
    table_ = fake::install_smbios3_table({fake::smbios_table_bytes(structures), declared_size});
    std::vector<std::vector<uint8_t>> bytes;
    size_t offset = 0;
    for (const smbios_structure &s : structures) {
      // Encoding each structure alone gives its full size, so the offsets and copies do not depend
      // on declared_size even when that cuts the table short.
      size_t size = fake::smbios_table_bytes({s}, false).size();
      bytes.emplace_back(table_ + offset, table_ + offset + size);
      offset += size;
    }
    return bytes;
  }
  void expect_events(const std::vector<fake::measured_event> &events, uint32_t index,
                     const std::vector<expected_event> &want) {
    // Stops this helper before events[i] could run past the end. The calling test itself still
    // goes on.
    ASSERT_EQ(events.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(events[i].index, index) << i;
      EXPECT_EQ(events[i].digest, fake::sha256(want[i].bytes.data(), want[i].bytes.size())) << i;
      // The format is chosen by the address of the list, so callers must pass the recorder's own
      // list: a copy of the TCG2 events would be checked as CC events.
      if (&events == &fake::tcg2_events()) {
        EXPECT_EQ(events[i].type, EV_EVENT_TAG) << i;
        EXPECT_EQ(events[i].data, tagged_data(want[i].tag, want[i].description)) << i;
      } else {
        // A CC event carries only the description, so the expected tag is not compared here.
        EXPECT_EQ(events[i].type, EV_IPL) << i;
        EXPECT_EQ(events[i].data, utf16_with_nul(want[i].description)) << i;
      }
    }
  }
  void expect_variable_one() {
    std::optional<fake::variable> v = pcr_smbios_variable();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->attributes, VOLATILE);
    EXPECT_EQ(v->data, utf16_with_nul("1"));
  }
  const uint8_t *table_ = nullptr;
};

// Types 0, 3 and 4 are mixed in to show that they are left out, and two structures of type 11 to
// show that each gets an event of its own.
TEST_F(MeasureSmbios, system_baseboard_and_oem_strings_go_to_pcr1_in_table_order) {
  fake::install_tcg2();
  std::vector<std::vector<uint8_t>> bytes =
      install({smbios_structure_of(0, 0x18, {"Firmware"}), system_information(0x1B),
               smbios_structure_of(2, 0x0F, {"Board"}), smbios_structure_of(3, 0x15), smbios_structure_of(11, 5, {"a=1"}),
               smbios_structure_of(11, 5, {"b=2", "c=3"}), smbios_structure_of(4, 0x30, {"CPU"})});
  std::vector<uint8_t> type1 = bytes[1];
  type1[WAKE_UP_TYPE] = 0;

  measure_smbios();

  expect_events(fake::tcg2_events(), PCR_SMBIOS,
                {{EVENT_TAG_SMBIOS_TYPE1, "smbios:type1", type1},
                 {EVENT_TAG_SMBIOS_TYPE2, "smbios:type2", bytes[2]},
                 {EVENT_TAG_SMBIOS_TYPE11, "smbios:type11", bytes[4]},
                 {EVENT_TAG_SMBIOS_TYPE11, "smbios:type11", bytes[5]}});
  // The table keeps its Wake-up Type; only the measured copy was cleared.
  size_t type1_offset = bytes[0].size();
  // Read through table_, not from the copies, so a write into the table itself would show.
  EXPECT_EQ(table_[type1_offset + WAKE_UP_TYPE], 6);
  EXPECT_EQ(std::vector<uint8_t>(table_ + type1_offset, table_ + type1_offset + bytes[1].size()), bytes[1]);
  expect_variable_one();
}

TEST_F(MeasureSmbios, system_information_without_wake_up_type_is_measured_unchanged) {
  // 0x18 is the boundary: such a structure ends at offset 0x17, one byte before the Wake-up Type,
  // so nothing may be cleared.
  for (uint8_t length : {uint8_t(0x08), uint8_t(WAKE_UP_TYPE)}) {
    reset_firmware();
    fake::install_tcg2();
    std::vector<std::vector<uint8_t>> bytes = install({system_information(length)});
    measure_smbios();
    expect_events(fake::tcg2_events(), PCR_SMBIOS, {{EVENT_TAG_SMBIOS_TYPE1, "smbios:type1", bytes[0]}});
  }
}

TEST_F(MeasureSmbios, the_step_does_nothing_without_a_reason_to_measure) {
  struct skip_case {
    const char *name;
    bool tcg2, table, end_first, preset;
  };
  const skip_case cases[] = {
      {"measured by an earlier stage", true, true, false, true},
      {"neither TPM nor CC", false, true, false, false},
      {"no SMBIOS table", true, false, false, false},
      {"end-of-table first", true, true, true, false},
  };
  for (const skip_case &c : cases) {
    reset_firmware();
    if (c.tcg2) fake::install_tcg2();
    if (c.table) {
      std::vector<smbios_structure> structures = {smbios_structure_of(1, 0x1B), smbios_structure_of(11, 5, {"x"})};
      // Type 127 marks the end of the table, so the measurable structures behind it must not be
      // reached.
      if (c.end_first) structures.insert(structures.begin(), smbios_structure_of(127, 4));
      install(structures);
    }
    // "7" differs from the "1" the step writes, so an overwritten mark would be noticed.
    if (c.preset) fw().put_variable(u"LoaderPcrSMBIOS", LOADER_VENDOR_GUID, VOLATILE, utf16_with_nul("7"));
    // Taken after the preset, so that only writes made by the step count.
    unsigned writes = fw().calls("SetVariable");

    measure_smbios();

    EXPECT_TRUE(fake::tcg2_events().empty()) << c.name;
    EXPECT_EQ(fw().calls("SetVariable"), writes) << c.name;
    EXPECT_EQ(pcr_smbios_variable().has_value(), c.preset) << c.name;
    if (c.preset) EXPECT_EQ(pcr_smbios_variable()->data, utf16_with_nul("7")) << c.name;
    EXPECT_EQ(fw().output_utf8(), "") << c.name;
  }
}

// A non-volatile LoaderPcrSMBIOS cannot be an earlier stage's mark of this boot: it was
// planted before the boot, goes, and the table is measured and marked by the stub itself;
// without a TPM it just goes.
TEST_F(MeasureSmbios, a_mark_planted_before_the_boot_does_not_skip_the_measurement) {
  constexpr UINT32 NON_VOLATILE = VOLATILE | EFI_VARIABLE_NON_VOLATILE;
  for (bool tpm : {true, false}) {
    reset_firmware();
    if (tpm) fake::install_tcg2();
    std::vector<std::vector<uint8_t>> bytes = install({smbios_structure_of(2, 8), smbios_structure_of(11, 5, {"x"})});
    // The value is the same "1" a real mark has, so only the attributes tell the two apart. The
    // final check on the attributes then proves that the variable was written anew.
    fw().put_variable(u"LoaderPcrSMBIOS", LOADER_VENDOR_GUID, NON_VOLATILE, utf16_with_nul("1"));

    measure_smbios();

    EXPECT_EQ(fw().output_utf8(), "") << tpm;
    if (!tpm) {
      EXPECT_FALSE(pcr_smbios_variable());
      continue;
    }
    expect_events(fake::tcg2_events(), PCR_SMBIOS,
                  {{EVENT_TAG_SMBIOS_TYPE2, "smbios:type2", bytes[0]},
                   {EVENT_TAG_SMBIOS_TYPE11, "smbios:type11", bytes[1]}});
    expect_variable_one();
  }
}

TEST_F(MeasureSmbios, rejected_events_are_logged_and_the_walk_goes_on) {
  const std::vector<smbios_structure> structures = {smbios_structure_of(1, 0x1B), smbios_structure_of(2, 8),
                                                    smbios_structure_of(11, 5, {"x"})};
  const std::string prefix = "../src/boot/measure-smbios:#@measure_smbios_raw: Unable to measure SMBIOS structure ";
  // Every event rejected: three errors, nothing measured, no variable.
  fake::install_tcg2();
  install(structures);
  // Each structure takes one call, so failing calls 1 to 3 covers all three and shows that a
  // failure does not end the walk.
  for (unsigned n = 1; n <= 3; n++) fw().fail_at("Tcg2.HashLogExtendEvent", n, EFI_DEVICE_ERROR);
  measure_smbios();
  std::string out = fw().output_utf8();
  for (const char *type : {"type1", "type2", "type11"})
    EXPECT_TRUE(std::regex_search(
        out, std::regex(supporttest::message_pattern(prefix + "(smbios:" + type + "), ignoring: Device error"))))
        << type << ": " << out;
  // The mark claims that something was measured, so it must be absent when every event was
  // rejected.
  EXPECT_FALSE(pcr_smbios_variable());

  // Only the first rejected: the others are measured and the variable is written.
  reset_firmware();
  fake::install_tcg2();
  std::vector<std::vector<uint8_t>> bytes = install(structures);
  // Call 1 belongs to the type 1 structure, the first in the table. One success among the later
  // ones is enough for the variable.
  fw().fail_at("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  measure_smbios();
  expect_events(fake::tcg2_events(), PCR_SMBIOS,
                {{EVENT_TAG_SMBIOS_TYPE2, "smbios:type2", bytes[1]},
                 {EVENT_TAG_SMBIOS_TYPE11, "smbios:type11", bytes[2]}});
  expect_variable_one();
}

TEST_F(MeasureSmbios, without_a_tpm_the_cc_register_for_pcr1_gets_the_events) {
  fake::install_cc();
  std::vector<std::vector<uint8_t>> bytes = install({smbios_structure_of(2, 8, {"Board"})});
  measure_smbios();
  expect_events(fake::cc_events(), 1, {{EVENT_TAG_SMBIOS_TYPE2, "smbios:type2", bytes[0]}});
  expect_variable_one();
}

TEST_F(MeasureSmbios, a_malformed_table_ends_the_walk_keeping_what_was_measured) {
  fake::install_tcg2();
  // The table is declared to end inside the OEM strings' string set.
  std::vector<smbios_structure> structures = {smbios_structure_of(2, 8, {"Board"}),
                                              smbios_structure_of(11, 5, {"a long OEM string"})};
  size_t first = fake::smbios_table_bytes({structures[0]}, false).size();
  // The 8 bytes past the first structure hold the 5 formatted bytes of the second and "a l" of its
  // string, so the walk finds no terminator before the declared end.
  std::vector<std::vector<uint8_t>> bytes = install(structures, uint32_t(first + 8));
  measure_smbios();
  expect_events(fake::tcg2_events(), PCR_SMBIOS, {{EVENT_TAG_SMBIOS_TYPE2, "smbios:type2", bytes[0]}});
  // The early end of the walk does not withhold the mark, since the baseboard structure was
  // already measured.
  expect_variable_one();
}

TEST_F(MeasureSmbios, broken_arguments_halt) {
  EXPECT_HALTS_WITH(measure_smbios_object("\x01\x08", 8, nullptr), "Assertion 'measured' failed");
  // A valid pointer here leaves the null data as the argument that halts.
  bool measured = false;
  EXPECT_HALTS_WITH(measure_smbios_raw(nullptr, 0, EVENT_TAG_SMBIOS_TYPE2, u"smbios:type2", &measured),
                    "Assertion 'data' failed");
}

}  // namespace
