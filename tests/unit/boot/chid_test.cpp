// Hardware IDs: field normalisation, CHIDs against values computed independently from
// the name-based UUID definition, the EDID panel id, the .hwids section checks, the
// matching order, the SMBIOS cache, and the .dtbauto/.efifw choice through records.
#include "boot/chid.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/devicetree.h"
#include "boot/pe.h"
#include "fdt_builder.h"
#include "guarded_bytes.h"
#include "firmware/fake_gop.h"
#include "firmware/fake_smbios_table.h"
#include "located_image.h"
#include "pe_image_builder.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using petest::put32;

class Chid : public supporttest::SupportTest {};

// The inverse of text(). The eleven conversions are the three leading numbers and the eight single
// bytes of Data4. The first three groups become integers, so in memory they are in native byte
// order, while Data4 keeps the order of the text.
EFI_GUID guid(const char *text) {
  unsigned d1, d2, d3, b[8];
  EXPECT_EQ(std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                        &b[4], &b[5], &b[6], &b[7]),
            11);
  EFI_GUID g = {d1, uint16_t(d2), uint16_t(d3), {}};
  for (int i = 0; i < 8; i++) g.Data4[i] = uint8_t(b[i]);
  return g;
}

std::string text(const EFI_GUID &g) {
  // 32 hex digits, four dashes and the NUL.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// What chid_compute gives for types 0, 1, 2 and 12, and for types 15 to 17 when there is no panel.
constexpr char ZERO[] = "00000000-0000-0000-0000-000000000000";

// The CHIDs of a machine whose system is ACME / Frob / "Frob 3" / SKU F3-01, whose
// baseboard is "ACME Boards" / FB3 and whose panel is ABC0a1b: version-5 UUIDs of the
// namespace followed by the UTF-16LE fields joined by "&", computed outside this code.
constexpr const char *board_chids[CHID_TYPES] = {
    ZERO,
    ZERO,
    ZERO,
    "6f5f4f18-7a36-58c8-8d4c-c112e0b40fe1",
    "e4ca470d-c866-57f0-8c78-b258c51b2e7c",
    "604a9021-e02e-5138-ad0d-ca152f10c251",
    "b106d19d-d77e-5b75-b1a9-f5648e6a9398",
    "6c47d3a1-9098-5d4a-bdcf-572649ef5d60",
    "3c3f08fd-8f87-5efe-8bf0-559ecec1c4ec",
    "018763e2-db65-5c2b-bdeb-9d49f587e896",
    "b32d1cd9-aa46-5300-b694-79e534991b9b",
    "bf093dd6-43e0-5381-b7b2-40aca8f5eb72",
    ZERO,
    "6a47c144-86fb-5606-9445-b96f6ad7ceea",
    "6ff95c9c-ae41-5f59-9d90-3ec1ea66091e",
    "4d6e72de-6ede-5e06-a25c-cb2585ff0bd3",
    "f01912ec-0843-57cc-a818-12d13c8d1058",
    "6e306ba1-17d8-5116-a320-28585b5c52b5",
};
// Every SMBIOS field empty, no panel.
constexpr char EMPTY_TYPE_14[] = "aa23ef6f-4371-51e3-9144-e55d27acd927";
// Type 3 is tried before type 14, so a section holding both empty-field values shows which one
// wins on a machine without SMBIOS.
constexpr char EMPTY_TYPE_3[] = "ab1d1306-cebc-58ef-984f-be1b9fb092b9";

// ---- fields and CHIDs --------------------------------------------------------------------

TEST_F(Chid, smbios_strings_are_normalised_into_fields) {
  struct field_case {
    const char *in;
    std::u16string want;
  };
  // Leading spaces are dropped first and then leading zeros, not any mix of the two: "0 1" loses
  // its zero but keeps the space behind it. Trailing spaces go, trailing zeros stay. A null string
  // gives an empty field rather than null, and UTF-8 is decoded, so the two bytes of the accented
  // letter become one unit.
  const field_case cases[] = {
      {nullptr, u""},   {"  00123 ", u"123"}, {"0", u""},         {"    ", u""},
      {"0 1", u" 1"},   {" 000ACME  ", u"ACME"}, {"ACME 0", u"ACME 0"}, {"Caf\xc3\xa9", u"Caf\u00e9"},
  };
  for (const field_case &c : cases) {
    // Returns memory the caller must free, also for a null input.
    char16_t *f = smbios_string_to_chid_field(c.in);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::u16string(f), c.want) << (c.in ? c.in : "(null)");
    mirvane::free(f);
  }
}

TEST_F(Chid, chids_of_every_type_match_independently_computed_values) {
  const char16_t *fields[CHID_FIELD_COUNT] = {};
  fields[CHID_FIELD_MANUFACTURER] = u"ACME";
  fields[CHID_FIELD_FAMILY] = u"Frob";
  fields[CHID_FIELD_PRODUCT_NAME] = u"Frob 3";
  fields[CHID_FIELD_PRODUCT_SKU] = u"F3-01";
  fields[CHID_FIELD_BASEBOARD_MANUFACTURER] = u"ACME Boards";
  fields[CHID_FIELD_BASEBOARD_PRODUCT] = u"FB3";
  fields[CHID_FIELD_EDID_PANEL] = u"ABC0a1b";
  // Goes through the types without a definition too: g is not initialised here, so chid_compute
  // has to write the zero GUID itself.
  for (size_t t = 0; t < CHID_TYPES; t++) {
    EFI_GUID g;
    chid_compute(fields, t, &g);
    EXPECT_EQ(text(g), board_chids[t]) << "type " << t;
  }
  // A null field means absent and turns the CHIDs that need it into zero. The types that use the
  // panel are exactly the three tried here.
  fields[CHID_FIELD_EDID_PANEL] = nullptr;
  for (size_t t : {15, 16, 17}) {
    EFI_GUID g;
    chid_compute(fields, t, &g);
    EXPECT_EQ(text(g), ZERO) << "type " << t << " without a panel";
  }
  // An empty string, unlike a null pointer, still counts as a field and is hashed, so types 14 and
  // 3 give real UUIDs and not zero. Fields past the six listed are null.
  const char16_t *empty[CHID_FIELD_COUNT] = {u"", u"", u"", u"", u"", u""};
  EFI_GUID g;
  chid_compute(empty, 14, &g);
  EXPECT_EQ(text(g), EMPTY_TYPE_14);
  chid_compute(empty, 3, &g);
  EXPECT_EQ(text(g), EMPTY_TYPE_3);
}

// ---- EDID panel id -----------------------------------------------------------------------

std::vector<uint8_t> edid(uint8_t m0, uint8_t m1, uint16_t product) {
  // One base block of 128 bytes with only the header, the maker and the product filled in. The
  // checksum byte stays 0 and does not fit the rest, so these tests also rely on the checksum not
  // being required.
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(e.data(), header, 8);
  // Bytes 8 and 9 form a big-endian number of three five-bit letters, with A as 1. 0x04 0x43 is
  // 0x0443, or 00001 00010 00011 below the top bit, which reads ABC.
  e[8] = m0;
  e[9] = m1;
  // The product code is little-endian, unlike the letters before it: 0x0a1b is stored as 1b 0a and
  // printed as 0a1b.
  e[10] = uint8_t(product);
  e[11] = uint8_t(product >> 8);
  return e;
}

TEST_F(Chid, panel_id_comes_from_the_discovered_edid) {
  struct panel_case {
    const char *name;
    std::vector<uint8_t> bytes;
    // Sets the size the protocol reports apart from the bytes behind it, for the rows where the
    // two disagree; left empty when they agree.
    std::optional<UINT32> size;
    const char16_t *want;  // nullptr: none
  };
  std::vector<uint8_t> bad_header = edid(0x04, 0x43, 0x0a1b);
  bad_header[7] = 0xFF;
  // 0x80 0x1A is 0x801A: the top bit is dropped, two codes of 0 give '@' and 26 gives Z. 0x6C 0x43
  // starts with code 27, one past Z, and the whole id is refused. The product is written in
  // lower-case hex.
  const panel_case cases[] = {
      {"letters A B C, product 0x0a1b", edid(0x04, 0x43, 0x0a1b), {}, u"ABC0a1b"},
      {"bit 15 ignored, letter 0 is @, Z", edid(0x80, 0x1A, 0xBEEF), {}, u"@@Zbeef"},
      {"letter code 27", edid(0x6C, 0x43, 0x0a1b), {}, nullptr},
      {"127 bytes", edid(0x04, 0x43, 0x0a1b), 127, nullptr},
      {"no EDID bytes", {}, 128, nullptr},
      {"not an EDID header", bad_header, {}, nullptr},
  };
  for (const panel_case &c : cases) {
    // Removes the EDID of the previous row, which could otherwise answer for a row that must find
    // none.
    reset_firmware();
    fake::install_edid(nullptr, EFI_EDID_DISCOVERED_PROTOCOL_GUID, c.bytes, c.size);
    char16_t *id = edid_panel_id();
    EXPECT_EQ(id ? std::u16string(id) : u"(none)", c.want ? c.want : u"(none)") << c.name;
    mirvane::free(id);
  }
  // The same bytes that give ABC0a1b above are now offered under the active protocol only, so the
  // null result can only be due to the protocol.
  reset_firmware();
  fake::install_edid(nullptr, EFI_EDID_ACTIVE_PROTOCOL_GUID, edid(0x04, 0x43, 0x0a1b));
  EXPECT_EQ(edid_panel_id(), nullptr) << "only the discovered EDID is read";
}

// ---- the .hwids section ------------------------------------------------------------------

// A .hwids section: records, the zero record, then a pool of strings.
struct hwids_section {
  struct rec {
    uint32_t type;
    EFI_GUID chid;
    std::string match;
  };
  std::vector<rec> records;
  // The vector starts with room for the records and a zero one as terminator, 28 bytes each, and
  // the strings are appended behind. Offsets count from the start of the section: with one record
  // the first string is at 56, and "acme,frob3" with its NUL ends the section at 67 bytes. The
  // name offset at byte 20 stays 0, meaning no name.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b((records.size() + 1) * sizeof(HwidRecord), 0);
    for (size_t i = 0; i < records.size(); i++) {
      size_t at = i * sizeof(HwidRecord);
      // The descriptor has the type in its top bits and the record's size, 28, in the low ones.
      put32(b, at, records[i].type << HWID_RECORD_TYPE_SHIFT | 28);
      std::memcpy(b.data() + at + 4, &records[i].chid, sizeof(EFI_GUID));
      // Must come before the insert: the current size is where the string is about to start.
      put32(b, at + 24, uint32_t(b.size()));
      b.insert(b.end(), records[i].match.begin(), records[i].match.end());
      b.push_back(0);
    }
    return b;
  }
};

// Installs the SMBIOS system and baseboard structures of the board, with a manufacturer
// that normalises to ACME, and its panel's EDID.
void install_board(uint8_t system_length = 0x1B) {
  // Strings are referred to by their 1-based place in the list, so the numbers set below are maker
  // 1, product 2, SKU 3 and family 4. The type 0 structure installed in front makes the reader
  // step over one it has no fields from.
  fake::smbios_structure system = fake::smbios_structure_of(1, system_length, {" 000ACME  ", "Frob 3", "F3-01", "Frob"});
  system.formatted[0x04] = 1;
  system.formatted[0x05] = 2;
  // The SKU and family numbers are at 0x19 and 0x1A, so they are written only if the structure is
  // long enough to have these bytes. With length 0x19 both are left out.
  if (system_length > 0x19) system.formatted[0x19] = 3;
  if (system_length > 0x1A) system.formatted[0x1A] = 4;
  fake::smbios_structure baseboard = fake::smbios_structure_of(2, 8, {"ACME Boards", "FB3"});
  baseboard.formatted[0x04] = 1;
  baseboard.formatted[0x05] = 2;
  fake::install_smbios3_table({fake::smbios_table_bytes({fake::smbios_structure_of(0, 0x18), system, baseboard})});
  fake::install_edid(nullptr, EFI_EDID_DISCOVERED_PROTOCOL_GUID, edid(0x04, 0x43, 0x0a1b));
}

TEST_F(Chid, machine_chid_of_every_tried_type_matches_its_record) {
  // Follows the library's own list, so a type added to the order is covered without a change here,
  // provided that board_chids has its value.
  for (uint32_t t : chid_match_order) {
    reset_firmware();
    install_board();
    std::vector<uint8_t> b = hwids_section{{{HWID_RECORD_DEVICETREE, guid(board_chids[t]), "acme,frob3"}}}.bytes();
    const HwidRecord *record = nullptr;
    ASSERT_EQ(chid_match(b.data(), b.size(), HWID_RECORD_DEVICETREE, &record), EFI_SUCCESS) << "type " << t;
    // The result points into the section itself and is not a copy, so the section must outlive it.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(record), b.data()) << "type " << t;
  }
}

TEST_F(Chid, malformed_sections_are_refused_whole) {
  install_board();
  const EFI_GUID match = guid(board_chids[3]);
  std::vector<uint8_t> good = hwids_section{{{HWID_RECORD_DEVICETREE, match, "acme,frob3"}}}.bytes();
  struct section_case {
    const char *name;
    std::vector<uint8_t> bytes;
    EFI_STATUS want;
  };
  // Works on a copy, so a change made for one row does not reach the next.
  auto with = [&](void (*mutate)(std::vector<uint8_t> &)) {
    std::vector<uint8_t> b = good;
    mutate(b);
    return b;
  };
  // A record is read only if at least one byte follows it, so 28 bytes hold none, and the second
  // record of a 56-byte section is ignored. A descriptor of 0 ends the list as not found, while
  // type 0 with a size is an unknown type. The one-record section is 67 bytes, so a match offset
  // of 67 is already outside.
  const section_case cases[] = {
      {"as built", good, EFI_SUCCESS},
      {"28 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 28), EFI_NOT_FOUND},
      {"last 28 bytes are no record",
       [] {
         std::vector<uint8_t> b(56, 0);
         put32(b, 0, HWID_RECORD_DEVICETREE << 28 | 28);
         b[4] = 1;                     // a CHID this machine does not have
         put32(b, 28, 3u << 28 | 28);  // an unknown type with nothing after it: never read
         return b;
       }(),
       EFI_NOT_FOUND},
      {"first descriptor 0", with([](auto &b) { put32(b, 0, 0); }), EFI_NOT_FOUND},
      {"type 3", with([](auto &b) { put32(b, 0, 3u << 28 | 28); }), EFI_UNSUPPORTED},
      {"type 0 with a size", with([](auto &b) { put32(b, 0, 28); }), EFI_UNSUPPORTED},
      {"match offset at the end", with([](auto &b) { put32(b, 24, uint32_t(b.size())); }), EFI_INVALID_PARAMETER},
      {"match string without NUL", with([](auto &b) { b.back() = 'x'; }), EFI_INVALID_PARAMETER},
      {"name offset outside", with([](auto &b) { put32(b, 20, 0x1000); }), EFI_INVALID_PARAMETER},
      {"name string without NUL", with([](auto &b) { b.push_back('n'); put32(b, 20, uint32_t(b.size() - 1)); }),
       EFI_INVALID_PARAMETER},
      {"junk after the zero record is not read",
       with([](auto &b) {
         b.insert(b.begin() + 56, 28, 0xFF);  // between the zero record and the pool
         // The 28 bytes went in right before the string, which moved from 56 to 84.
         put32(b, 24, 84);
       }),
       EFI_SUCCESS},
  };
  for (const section_case &c : cases) {
    const HwidRecord *record = nullptr;
    EXPECT_EQ(chid_match(c.bytes.data(), c.bytes.size(), HWID_RECORD_DEVICETREE, &record), c.want) << c.name;
    // Asks the same section for the type it does not hold. Damage must give the same error
    // whichever type is asked for; only an intact section comes down to not found.
    EXPECT_EQ(chid_match(c.bytes.data(), c.bytes.size(), HWID_RECORD_UEFI_FW, &record),
              c.want == EFI_SUCCESS ? EFI_NOT_FOUND : c.want)
        << c.name << ", other type asked";
  }
  // A bad record of the type not asked for still fails the call.
  std::vector<uint8_t> mixed = hwids_section{{{HWID_RECORD_DEVICETREE, match, "acme,frob3"},
                                              {HWID_RECORD_UEFI_FW, match, "fw"}}}.bytes();
  // Byte 24 of the second record is its match offset; it now points just past the last byte. The
  // first record is intact and is the one asked for, so a success would mean the check stopped too
  // early.
  put32(mixed, 28 + 24, uint32_t(mixed.size()));
  const HwidRecord *record = nullptr;
  EXPECT_EQ(chid_match(mixed.data(), mixed.size(), HWID_RECORD_DEVICETREE, &record), EFI_INVALID_PARAMETER);
  // The pointer is checked before the length, so an empty section does not excuse a null one.
  EXPECT_HALTS_WITH((void)chid_match(nullptr, 0, HWID_RECORD_DEVICETREE, &record),
                    "Assertion 'hwids' failed at ../src/boot/chid:#@chid_match, halting.");
}

// The search goes by CHID type first and by record second. "a" comes first in the section but is
// of type 11, which is tried after type 3. Of the two type 3 records the earlier one, "b", is
// taken, and the firmware record between them is seen only when its own type is asked for.
TEST_F(Chid, earlier_chid_type_wins_over_earlier_record) {
  install_board();
  std::vector<uint8_t> b = hwids_section{{
                                             {HWID_RECORD_DEVICETREE, guid(board_chids[11]), "a"},
                                             {HWID_RECORD_UEFI_FW, guid(board_chids[3]), "fw"},
                                             {HWID_RECORD_DEVICETREE, guid(board_chids[3]), "b"},
                                             {HWID_RECORD_DEVICETREE, guid(board_chids[3]), "c"},
                                         }}
                               .bytes();
  const HwidRecord *record = nullptr;
  ASSERT_EQ(chid_match(b.data(), b.size(), HWID_RECORD_DEVICETREE, &record), EFI_SUCCESS);
  // match_offset counts from the start of the section, not from the record.
  EXPECT_STREQ(reinterpret_cast<const char *>(b.data()) + record->match_offset, "b");
  ASSERT_EQ(chid_match(b.data(), b.size(), HWID_RECORD_UEFI_FW, &record), EFI_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char *>(b.data()) + record->match_offset, "fw");
}

TEST_F(Chid, missing_smbios_and_edid_hash_empty_and_absent_fields) {
  // No SMBIOS table and no EDID: type 14 is the namespace with an empty manufacturer,
  // and an all-zero record matches at type 17 before anything else.
  std::vector<uint8_t> b = hwids_section{{{HWID_RECORD_DEVICETREE, guid(EMPTY_TYPE_14), "empty"},
                                          {HWID_RECORD_DEVICETREE, guid(EMPTY_TYPE_3), "three"},
                                          {HWID_RECORD_DEVICETREE, guid(ZERO), "zero"}}}
                             .bytes();
  const HwidRecord *record = nullptr;
  ASSERT_EQ(chid_match(b.data(), b.size(), HWID_RECORD_DEVICETREE, &record), EFI_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char *>(b.data()) + record->match_offset, "zero");
  // Without the zero record the order of types decides again: type 3 comes before type 14,
  // although its record is second.
  b = hwids_section{{{HWID_RECORD_DEVICETREE, guid(EMPTY_TYPE_14), "empty"},
                     {HWID_RECORD_DEVICETREE, guid(EMPTY_TYPE_3), "three"}}}
          .bytes();
  ASSERT_EQ(chid_match(b.data(), b.size(), HWID_RECORD_DEVICETREE, &record), EFI_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char *>(b.data()) + record->match_offset, "three");

  // A system structure of 0x19 bytes gives no system fields although its strings exist.
  reset_firmware();
  // The maker and product numbers at 4 and 5 lie inside the 0x19 bytes, yet a structure this short
  // is ignored altogether.
  install_board(0x19);
  // The baseboard is still read, so the maker is the only part of this CHID that can be missing.
  // Were it taken from the short structure, the record would match.
  EFI_GUID type_13 = guid(board_chids[13]);  // manufacturer & baseboard: needs ACME
  b = hwids_section{{{HWID_RECORD_DEVICETREE, type_13, "board"}}}.bytes();
  EXPECT_EQ(chid_match(b.data(), b.size(), HWID_RECORD_DEVICETREE, &record), EFI_NOT_FOUND);
}

TEST_F(Chid, smbios_is_read_once_and_the_edid_every_time) {
  install_board();
  std::vector<uint8_t> b = hwids_section{{{HWID_RECORD_DEVICETREE, guid(board_chids[3]), "acme,frob3"}}}.bytes();
  const HwidRecord *record = nullptr;
  ASSERT_EQ(chid_match(b.data(), b.size(), HWID_RECORD_DEVICETREE, &record), EFI_SUCCESS);
  // Taken after the first match, so the difference below covers only the second one.
  unsigned lookups = fw().calls("LocateProtocol");
  EXPECT_EQ(chid_smbios_cache.cached & 1, 1);

  // With the SMBIOS table withdrawn the cached strings still give the same CHIDs.
  ASSERT_EQ(bs()->InstallConfigurationTable(const_cast<EFI_GUID *>(&SMBIOS3_TABLE_GUID), nullptr), EFI_SUCCESS);
  // Type 3 depends on the system strings, so it can match now only through the cache. The one
  // added lookup checked next is that of the EDID.
  ASSERT_EQ(chid_match(b.data(), b.size(), HWID_RECORD_DEVICETREE, &record), EFI_SUCCESS);
  EXPECT_EQ(fw().calls("LocateProtocol"), lookups + 1);

  // The panel is looked up again: a type-17 record needs it.
  b = hwids_section{{{HWID_RECORD_DEVICETREE, guid(board_chids[17]), "panel"}}}.bytes();
  EXPECT_EQ(chid_match(b.data(), b.size(), HWID_RECORD_DEVICETREE, &record), EFI_SUCCESS);
}

// ---- the choice of .dtbauto and .efifw through records ------------------------------------

std::vector<uint8_t> efifw_blob(const std::string &id) {
  // The header is four 32-bit words: the magic, 16 as the header's own length, the id's length
  // with its NUL, and the payload's length. The id follows, then its NUL as the first of the five
  // bytes inserted, then the payload 1 2 3 4. For "frob3-fw" that makes 16 + 9 + 4 = 29 bytes.
  std::vector<uint8_t> b(16);
  put32(b, 0, EFIFW_MAGIC);
  put32(b, 4, 16);
  put32(b, 8, uint32_t(id.size() + 1));
  put32(b, 12, 4);
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), {0, 1, 2, 3, 4});
  return b;
}

TEST_F(Chid, records_choose_the_dtbauto_and_efifw_of_the_machine) {
  install_board();
  petest::located_image u;
  // The two records use different CHID types, 5 and 9, so tree and firmware have to be looked up
  // separately.
  u.img.add(".hwids", hwids_section{{{HWID_RECORD_DEVICETREE, guid(board_chids[5]), "acme,frob3"},
                                     {HWID_RECORD_UEFI_FW, guid(board_chids[9]), "frob3-fw"}}}
                          .bytes());
  u.img.add(".dtbauto", fdttest::board_tree({"acme,frob2"}).bytes());
  // Not a device tree. It lies between the wrong tree and the right one, so the search has to
  // report it and go on. Sections count from 0 with .hwids first, which makes this the section 2
  // named in the log.
  u.img.add(".dtbauto", std::vector<uint8_t>(64, 0xEE));
  u.img.add(".dtbauto", fdttest::board_tree({"acme,frob3", "acme,frob"}).bytes());
  u.img.add(".efifw", efifw_blob("frob2-fw"));
  u.img.add(".efifw", efifw_blob("frob3-fw"));
  u.img.add_text(".cmdline", "quiet");
  u.load();
  SectionLocation s[KNOWN_SECTION_COUNT] = {};
  u.locate(s);
  // Index 3 is the tree whose compatible list starts with acme,frob3, and index 5 below is the
  // second firmware blob. Each has an unsuitable section of its kind before it, so taking simply
  // the first would fail.
  EXPECT_EQ(s[KNOWN_SECTION_DTBAUTO].mem_offset, u.img.sections[3].virtual_address);
  EXPECT_EQ(s[KNOWN_SECTION_EFIFW].mem_offset, u.img.sections[5].virtual_address);
  EXPECT_EQ(s[KNOWN_SECTION_CMDLINE].mem_size, 5u);
  std::string out = fw().output_utf8();
  EXPECT_NE(out.find("../src/boot/pe:"), std::string::npos) << out;
  EXPECT_NE(out.find("@pe_use_this_dtb: Found bad DT blob in PE section 2\r\n"), std::string::npos)
      << out;

  // A firmware tree takes over the choice: no record is consulted and no .dtbauto of
  // another compatible is chosen; the firmware blob is still chosen by its record.
  fw().clear_output();
  // The configuration table holds only a pointer to these bytes, so the vector must live until
  // after the second locate.
  std::vector<uint8_t> firmware = fdttest::board_tree({"acme,frob2"}).bytes();
  ASSERT_EQ(bs()->InstallConfigurationTable(const_cast<EFI_GUID *>(&EFI_DTB_TABLE_GUID), firmware.data()),
            EFI_SUCCESS);
  SectionLocation t[KNOWN_SECTION_COUNT] = {};
  u.locate(t);
  // The tree for acme,frob2 is chosen now, although the record still names acme,frob3.
  EXPECT_EQ(t[KNOWN_SECTION_DTBAUTO].mem_offset, u.img.sections[1].virtual_address);
  EXPECT_EQ(t[KNOWN_SECTION_EFIFW].mem_offset, u.img.sections[5].virtual_address);
  // The fitting tree in section 1 comes before the broken one in section 2, so this time there is
  // nothing to report.
  EXPECT_EQ(fw().output_utf8(), "");
}

TEST_F(Chid, failed_matching_is_logged_and_chooses_nothing) {
  install_board();
  struct log_case {
    const char *name;
    std::vector<uint8_t> hwids;
    bool logged;  // at error level; not-found is a debug message
  };
  std::vector<uint8_t> bad = hwids_section{{{HWID_RECORD_DEVICETREE, guid(board_chids[5]), "acme,frob3"}}}.bytes();
  // Puts an unknown type into the only record. The section is then refused as unsupported for
  // trees and firmware alike, hence the two messages looked for below.
  put32(bad, 0, 5u << 28 | 28);
  // The first row holds the zero CHID. The board has a panel and full SMBIOS fields, so no CHID
  // that is tried comes out as zero and the record fits nothing.
  const log_case cases[] = {
      {"no record of this machine", hwids_section{{{HWID_RECORD_DEVICETREE, guid(ZERO), "acme,frob3"}}}.bytes(), false},
      {"record of an unknown type", bad, true},
  };
  for (const log_case &c : cases) {
    fw().clear_output();
    petest::located_image u;
    u.img.add(".hwids", c.hwids);
    u.img.add(".dtbauto", fdttest::board_tree({"acme,frob3"}).bytes());
    u.img.add(".efifw", efifw_blob("frob3-fw"));
    u.load();
    SectionLocation s[KNOWN_SECTION_COUNT] = {};
    u.locate(s);
    EXPECT_EQ(s[KNOWN_SECTION_DTBAUTO].mem_size, 0u) << c.name;
    EXPECT_EQ(s[KNOWN_SECTION_EFIFW].mem_size, 0u) << c.name;
    // The .hwids section itself is still located; only the sections chosen through it are left
    // out.
    EXPECT_NE(s[KNOWN_SECTION_HWIDS].mem_size, 0u) << c.name;
    std::string out = fw().output_utf8();
    bool dt = out.find("@pe_locate_sections: HWID matching failed, no DT blob will be selected: Unsupported") !=
              std::string::npos;
    bool fw_msg = out.find("@pe_locate_sections: No UEFI FW will be selected: Unsupported") != std::string::npos;
    EXPECT_EQ(dt, c.logged) << c.name << ": " << out;
    EXPECT_EQ(fw_msg, c.logged) << c.name << ": " << out;
    if (!c.logged) EXPECT_EQ(out, "") << c.name;
  }
}

TEST_F(Chid, damaged_sections_are_read_within_their_bytes) {
  install_board();
  // Four slots of 28 bytes, the zero record included, put the strings at 112, 123 and 126, and the
  // section is 128 bytes long. Damage can thus hit descriptors, CHIDs, offsets, the terminator or
  // the NULs.
  const std::vector<uint8_t> original = hwids_section{{{HWID_RECORD_DEVICETREE, guid(board_chids[5]), "acme,frob3"},
                                                       {HWID_RECORD_UEFI_FW, guid(board_chids[9]), "fw"},
                                                       {HWID_RECORD_DEVICETREE, guid(board_chids[3]), "x"}}}
                                            .bytes();
  // A fixed seed gives the same damage in every run, so the round number printed on failure is
  // enough to find the input again.
  std::mt19937 random(20261223);
  for (int round = 0; round < 2000; round++) {
    std::vector<uint8_t> b = original;
    // Overwrites one to four bytes at random places. About a third of the rounds then also cut the
    // section to a random shorter length, possibly to 0, which is skipped.
    for (int k = 0, n = 1 + int(random() % 4); k < n; k++) b[random() % b.size()] = uint8_t(random());
    if (random() % 3 == 0) b.resize(random() % b.size());
    if (b.empty()) continue;
    guarded_bytes g(b);
    for (uint32_t type : {uint32_t(HWID_RECORD_DEVICETREE), uint32_t(HWID_RECORD_UEFI_FW)}) {
      const HwidRecord *record = nullptr;
      EFI_STATUS status = chid_match(g.data(), g.size(), type, &record);
      // An error is a fine outcome for damaged input. Only a success makes promises about the
      // record, and these are checked below.
      if (status != EFI_SUCCESS) continue;
      const uint8_t *r = reinterpret_cast<const uint8_t *>(record);
      // The comparison is strict because a record with nothing after it must not be returned, even
      // if it fits exactly.
      ASSERT_TRUE(r >= g.data() && r + sizeof(HwidRecord) < g.data() + g.size()) << round;
      uint32_t match_offset;
      // Copied out bytewise, so the check does not depend on the alignment of the record.
      std::memcpy(&match_offset, r + offsetof(HwidRecord, match_offset), 4);
      // Offset 0 means that there is no string and is accepted. Any other offset must lie inside
      // the section and have a NUL before its end, or a caller reading the string would run past
      // it.
      if (match_offset != 0)
        ASSERT_NE(std::memchr(g.data() + match_offset, 0, g.size() - match_offset), nullptr) << round;
    }
  }
}

}  // namespace
