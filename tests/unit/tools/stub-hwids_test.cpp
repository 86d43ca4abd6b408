// The ".hwids" and ".efifw" data the tools write, read by the stub's own hardware-ID code:
// both sides compute the same CHIDs, and on a machine described by its SMBIOS table the
// stub chooses the firmware blob that the description maps that machine to.
#include <gtest/gtest.h>

#include "boot/chid.h"
#include "boot/pe.h"
#include "boot/support_fixture.h"
#include "chid.h"
#include "efifw.h"
#include "firmware/fake_smbios_table.h"
#include "fixture-pe.h"
#include "hwids.h"
#include "stub-view.h"

namespace {

using tools::bytes;

// Checks that the writer and the reader of the hardware-ID data agree. One test feeds the same
// SMBIOS strings to both CHID implementations and compares field text and GUID bytes. The other
// serializes a parsed description, puts it into an image with two firmware blobs and lets the stub
// pick one using a fake SMBIOS table. The stub's SMBIOS cache is global, so it is cleared before
// and after each test; otherwise a machine read in one test could answer for the next.
class StubHwids : public supporttest::SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    mirvane::chid_smbios_cache = {};
  }
  void TearDown() override {
    mirvane::chid_smbios_cache = {};
    SupportTest::TearDown();
  }
};

TEST_F(StubHwids, ToolAndStubComputeTheSameChids) {
  // Index k must mean the same field on both sides: manufacturer, family, product name, SKU,
  // baseboard manufacturer, baseboard product. The second machine covers padding, empty and blank
  // strings, a lone zero, and UTF-8 sequences of two, three and four bytes.
  const std::vector<std::vector<std::string>> machines = {
      {"ACME", "Frob", "Frob 3", "F3-01", "ACME Boards", "FB3"},
      {" 000Caf\xC3\xA9 ", "", "0", "  ", "\xE2\x82\xAC-board", "a\xF0\x9F\x98\x80z"},
  };
  for (const auto& m : machines) {
    tools::chid_fields fields;
    std::u16string stub_strings[6];
    const char16_t* stub_fields[mirvane::CHID_FIELD_COUNT] = {};
    for (unsigned k = 0; k < 6; k++) {
      fields.value[k] = tools::chid_field_from_smbios(m[k]);
      char16_t* s = mirvane::smbios_string_to_chid_field(m[k].c_str());
      // Copied before FreePool; stub_fields points into this copy, which must stay unchanged
      // through the CHID loop.
      stub_strings[k] = s;
      mirvane::BS->FreePool(s);
      stub_fields[k] = stub_strings[k].c_str();
      EXPECT_EQ(stub_strings[k], *fields.value[k]) << m[k];
    }
    for (unsigned t = 0; t < tools::CHID_TYPE_COUNT; t++) {
      EFI_GUID stub;
      mirvane::chid_compute(stub_fields, t, &stub);
      tools::guid tool = tools::chid_compute(fields, t);
      EXPECT_EQ(std::memcmp(&stub, tool.data(), sizeof stub), 0) << m[0] << " type " << t;
    }
  }
}

// The machine: SMBIOS type 1 and type 2 structures with the strings at their offsets.
void install_machine() {
  // The numbers stored below are one-based indexes into this string list, so offset 0x19 (SKU)
  // gets 3 for F3-01. The padded manufacturer must still match the plain ACME in the description.
  fake::smbios_structure system = fake::smbios_structure_of(1, 0x1B, {" 000ACME ", "Frob 3", "F3-01", "Frob"});
  system.formatted[0x04] = 1, system.formatted[0x05] = 2, system.formatted[0x19] = 3, system.formatted[0x1A] = 4;
  fake::smbios_structure board = fake::smbios_structure_of(2, 8, {"ACME Boards", "FB3"});
  board.formatted[0x04] = 1, board.formatted[0x05] = 2;
  fake::install_smbios3_table({fake::smbios_table_bytes({system, board})});
}

const char description[] = R"(
[device]
name = Someone else's board
type = uefi-fw
fwid = other-fw
manufacturer = Other
family = Frob

[device]
name = ACME Frob 3
type = uefi-fw
fwid = acme-fw
manufacturer = ACME
family = Frob
product-name = Frob 3
sku = F3-01
baseboard-manufacturer = ACME Boards
baseboard-product = FB3
)";

bytes blob(const std::string& id, const std::string& payload) {
  bytes b;
  EXPECT_TRUE(tools::efifw_build(id, bytes(payload.begin(), payload.end()), &b).ok());
  return b;
}

TEST_F(StubHwids, StubChoosesTheFirmwareBlobTheDescriptionMapsTheMachineTo) {
  install_machine();
  std::vector<tools::hwid_device> devices;
  tools::status st = tools::hwids_parse(description, "desc", &devices);
  ASSERT_TRUE(st.ok()) << st.message();

  const bytes hwids = tools::hwids_serialize(devices);
  const mirvane::HwidRecord* record;
  ASSERT_EQ(mirvane::chid_match(hwids.data(), hwids.size(), mirvane::HWID_RECORD_UEFI_FW, &record), EFI_SUCCESS);
  // match_offset counts from the start of the serialized data, not from the record.
  EXPECT_STREQ(reinterpret_cast<const char*>(hwids.data()) + record->match_offset, "acme-fw");

  stub_view v;
  // The wrong blob comes first, so simply taking the first .efifw would fail the test. The fixture
  // has two sections of its own, which puts acme-fw at index 4.
  ASSERT_TRUE(load_for_stub(build_on(fixture::image(), {{".efifw", blob("other-fw", "OTHER")},
                                                        {".hwids", hwids},
                                                        {".efifw", blob("acme-fw", "ACME FIRMWARE")}}),
                            &v));
  mirvane::SectionLocation s[mirvane::KNOWN_SECTION_COUNT] = {};
  v.locate_known(s);
  const mirvane::SectionLocation& efifw = s[mirvane::KNOWN_SECTION_EFIFW];
  ASSERT_NE(efifw.mem_size, 0u);
  EXPECT_EQ(efifw.mem_offset, v.table[4].VirtualAddress);  // the second blob, acme-fw
  EXPECT_EQ(v.text(efifw).substr(16 + 8), "ACME FIRMWARE");
}

}  // namespace
