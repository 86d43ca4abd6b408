#include "pe-file.h"

#include <gtest/gtest.h>

#include "fixture-pe.h"

using namespace tools;

namespace {

// Because 13 is odd, the bytes repeat only after 256 steps, and different seeds give different
// data, so swapped or shifted sections are noticed. Length 5 with seed 1 gives 1, 14, 27, 40, 53.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 13);
  return b;
}

// Parses and appends in one step for cases that must succeed. It returns a value, so it can only
// use EXPECT and carries on after a failure; the caller then sees whatever is in out.
bytes append(const bytes& file, const std::vector<pe_new_section>& add, std::vector<std::string>* notes = nullptr) {
  pe_image img;
  status st = pe_parse(file, "fixture", &img);
  EXPECT_TRUE(st.ok()) << st.message();
  std::vector<std::string> ignored;
  bytes out;
  st = pe_append_sections(img, add, &out, notes ? notes : &ignored);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

std::vector<pe_new_section> numbered_sections(unsigned n) {
  std::vector<pe_new_section> v;
  // Sizes start at 100 and stay below 0x200 for the counts used here, so each section takes one
  // file-alignment block and none is empty.
  for (unsigned i = 0; i < n; i++) v.push_back({".s" + std::to_string(i), pattern(100 + i, uint8_t(i))});
  return v;
}

// Every appended section must follow the layout rules, hold its bytes and lie inside the
// file and SizeOfImage.
void expect_appended_layout(const bytes& out, unsigned first, const std::vector<pe_new_section>& add) {
  uint32_t size_of_image = fixture::u32(out, fixture::OPT + 56);
  // 0x3000 is the fixture's SizeOfImage, where the first appended section may start. This helper
  // therefore fits only images derived from the fixture.
  uint32_t prev_va_end = 0x3000, prev_raw_end = 0;
  for (unsigned i = 0; i < first; i++) {
    fixture::section s = fixture::section_at(out, i);
    // The end of the existing raw data is taken from the output, not the input, because growing
    // headers may have moved it.
    prev_raw_end = std::max(prev_raw_end, s.pointer_to_raw_data + s.size_of_raw_data);
  }
  for (unsigned i = 0; i < add.size(); i++) {
    fixture::section s = fixture::section_at(out, first + i);
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.name, add[i].name);
    EXPECT_EQ(s.virtual_size, add[i].data.size());
    EXPECT_EQ(s.virtual_address % 0x1000, 0u);
    EXPECT_GE(s.virtual_address, prev_va_end);
    EXPECT_LE(s.virtual_address + s.virtual_size, size_of_image);
    EXPECT_EQ(s.size_of_raw_data, align_up(add[i].data.size(), 0x200));
    EXPECT_EQ(s.characteristics, 0x40000040u);
    // An empty section counts as one byte, so the next one cannot share its address. With an empty
    // section at 0x4000 the end is 0x4001, and page alignment then forces the next to 0x5000 or
    // later.
    prev_va_end = s.virtual_address + std::max<uint32_t>(s.virtual_size, 1);
    // With no data there is no place in the file: the pointer must be 0, and prev_raw_end stays as
    // it was for the next section.
    if (add[i].data.empty()) {
      EXPECT_EQ(s.pointer_to_raw_data, 0u);
      continue;
    }
    EXPECT_EQ(s.pointer_to_raw_data % 0x200, 0u);
    EXPECT_GE(s.pointer_to_raw_data, prev_raw_end);
    // This has to be an ASSERT, since the comparison below would otherwise read beyond the output.
    ASSERT_LE(s.pointer_to_raw_data + s.size_of_raw_data, out.size());
    EXPECT_TRUE(std::equal(add[i].data.begin(), add[i].data.end(), out.begin() + s.pointer_to_raw_data));
    prev_raw_end = s.pointer_to_raw_data + s.size_of_raw_data;
  }
  EXPECT_EQ(size_of_image % 0x1000, 0u);
}

TEST(PeAppend, AppendsSectionsAfterExistingOnesAndDropsSignature) {
  const bytes in = fixture::image();
  std::vector<pe_new_section> add = {{".cmdline", pattern(5, 1)}, {".initrd", pattern(0x1234, 2)}};
  std::vector<std::string> notes;
  bytes out = append(in, add, &notes);

  ASSERT_EQ(fixture::section_count(out), 4u);
  for (unsigned i = 0; i < 2; i++) {
    fixture::section before = fixture::section_at(in, i), after = fixture::section_at(out, i);
    EXPECT_EQ(after.virtual_address, before.virtual_address);
    EXPECT_EQ(after.pointer_to_raw_data, before.pointer_to_raw_data);
  }
  // Four headers end at 0x148 + 4 * 40 = 0x1e8, still within the 0x200 header bytes, so the old
  // raw data keeps its place and content.
  EXPECT_TRUE(std::equal(in.begin() + 0x200, in.begin() + 0x600, out.begin() + 0x200));
  expect_appended_layout(out, 2, add);
  EXPECT_EQ(fixture::section_at(out, 2).virtual_address, 0x3000u);
  EXPECT_EQ(fixture::section_at(out, 3).virtual_address, 0x4000u);
  // .initrd starts at 0x4000 and is 0x1234 bytes long, so it ends at 0x5234, which rounds up to
  // 0x6000.
  EXPECT_EQ(fixture::u32(out, fixture::OPT + 56), 0x6000u);  // SizeOfImage
  // The old 0x200 plus the file-aligned sizes of the new sections: 5 bytes take 0x200 and 0x1234
  // bytes take 0x1400.
  EXPECT_EQ(fixture::u32(out, fixture::OPT + 8), 0x200u + 0x200 + 0x1400);
  // Data directory 4 is the certificate table; both its offset and its size must be cleared once
  // the signature is gone.
  EXPECT_EQ(fixture::u32(out, fixture::OPT + 112 + 32), 0u);
  EXPECT_EQ(fixture::u32(out, fixture::OPT + 112 + 36), 0u);
  EXPECT_EQ(out.size(), 0x600u + 0x200 + 0x1400);  // the certificate's bytes are gone
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes[0].find("signature"), std::string::npos);
}

TEST(PeAppend, DataAfterTheLastSectionIsDroppedWithTheSymbolTablePointingThere) {
  bytes in = fixture::image();
  in.resize(in.size() + 0x40, 0x5E);  // a COFF symbol table after the certificate
  // The symbol table pointer and, below, the symbol count live in the COFF header. Both must
  // become zero, or they would refer to bytes that are no longer in the file.
  fixture::set32(in, fixture::PE + 12, fixture::CERT_OFFSET + fixture::CERT_SIZE);
  fixture::set32(in, fixture::PE + 16, 2);
  std::vector<std::string> notes;
  bytes out = append(in, {{".cmdline", pattern(5, 1)}}, &notes);
  EXPECT_EQ(fixture::u32(out, fixture::PE + 12), 0u);
  EXPECT_EQ(fixture::u32(out, fixture::PE + 16), 0u);
  EXPECT_EQ(out.size(), 0x800u);
  ASSERT_EQ(notes.size(), 2u);
  // Only the 0x40 extra bytes are reported here; the certificate's 0x20 bytes are not part of this
  // count.
  EXPECT_NE(notes[1].find("dropped 64 bytes after the last section"), std::string::npos) << notes[1];
}

TEST(PeAppend, RepeatedNamesAndEmptyProfileSeparatorsKeepTheirOrder) {
  std::vector<pe_new_section> add = {
      {".cmdline", pattern(3, 1)}, {".profile", {}}, {".cmdline", pattern(4, 2)}, {".profile", pattern(6, 3)}};
  bytes out = append(fixture::image(), add);
  ASSERT_EQ(fixture::section_count(out), 6u);
  // Six headers end at 0x238, past the 0x200 header bytes, so this case also makes the headers
  // grow.
  expect_appended_layout(out, 2, add);
  // The empty separator still owns a page of address space.
  EXPECT_EQ(fixture::section_at(out, 4).virtual_address, fixture::section_at(out, 3).virtual_address + 0x1000);
}

TEST(PeAppend, GrowsHeadersByMovingExistingRawDataButNotTheirAddresses) {
  const bytes in = fixture::image();
  std::vector<pe_new_section> add = numbered_sections(5);  // 7 headers need 0x260 bytes of table space
  bytes out = append(in, add);

  ASSERT_EQ(fixture::section_count(out), 7u);
  // The needed 0x260 bytes round up to the next multiple of the file alignment.
  EXPECT_EQ(fixture::u32(out, fixture::OPT + 60), 0x400u);  // SizeOfHeaders
  for (unsigned i = 0; i < 2; i++) {
    fixture::section before = fixture::section_at(in, i), after = fixture::section_at(out, i);
    EXPECT_EQ(after.virtual_address, before.virtual_address);
    EXPECT_EQ(after.virtual_size, before.virtual_size);
    EXPECT_EQ(after.pointer_to_raw_data, before.pointer_to_raw_data + 0x200);
    // The first 28 bytes are left out because in .data they are the debug entry, whose file
    // pointer must change with the move; it is checked separately below.
    EXPECT_TRUE(std::equal(in.begin() + before.pointer_to_raw_data + 28,
                           in.begin() + before.pointer_to_raw_data + before.size_of_raw_data,
                           out.begin() + after.pointer_to_raw_data + 28));
  }
  // .data moved from 0x400 to 0x600, and the pointer sits 24 bytes into the debug entry, so 0x410
  // must now read 0x610.
  EXPECT_EQ(fixture::u32(out, 0x600 + 24), fixture::DEBUG_POINTER + 0x200);  // debug entry file pointer
  EXPECT_EQ(fixture::u32(out, 0x600 + 20), 0x2010u);                        // its RVA stays
  expect_appended_layout(out, 2, add);
}

// The headers are mapped from address 0 and .text stays at 0x1000, so that address is the hard
// limit. The fixture's own two sections count towards the 94.
TEST(PeAppend, HeadersMayGrowUpToTheFirstSectionAddressButNoFurther) {
  pe_image img;
  ASSERT_TRUE(pe_parse(fixture::image(), "fixture", &img).ok());
  std::vector<std::string> notes;
  bytes out;
  // 94 headers end at 0x148 + 94 * 40 = 0xff8, inside the first page; 95 do not.
  EXPECT_TRUE(pe_append_sections(img, numbered_sections(92), &out, &notes).ok());
  EXPECT_EQ(fixture::u32(out, fixture::OPT + 60), 0x1000u);
  status st = pe_append_sections(img, numbered_sections(93), &out, &notes);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("no room"), std::string::npos) << st.message();
}

TEST(PeAppend, MinimalImageCarriesOnlyTheAppendedDataSections) {
  std::vector<pe_new_section> add = {{".cmdline", pattern(9, 1)}, {".initrd", pattern(700, 2)}};
  bytes out = append(pe_minimal_image(), add);
  ASSERT_EQ(fixture::section_count(out), 2u);
  fixture::section first = fixture::section_at(out, 0);
  // Sections start right after the header page here, so expect_appended_layout with its 0x3000
  // start does not apply. The 700 bytes of .initrd go to 0x2000, which gives the image size of
  // 0x3000 checked below.
  EXPECT_EQ(first.virtual_address, 0x1000u);
  EXPECT_EQ(first.pointer_to_raw_data, 0x200u);
  EXPECT_EQ(fixture::u32(out, fixture::OPT + 16), 0u);  // no entry point
  EXPECT_EQ(fixture::u16(out, fixture::OPT + 68), 10u);  // EFI application
  EXPECT_EQ(fixture::u32(out, fixture::OPT + 56), 0x3000u);
  pe_image reparsed;
  EXPECT_TRUE(pe_parse(out, "addon", &reparsed).ok());
}

// The PE checksum: the file's 16-bit words (the checksum field as zero) added with
// end-around carry, plus the file length.
uint32_t reference_checksum(bytes f) {
  // The parameter is a copy, so clearing the field does not touch the caller's image.
  fixture::set32(f, fixture::OPT + 64, 0);
  uint64_t sum = 0;
  // An odd last byte counts as a word with a zero high byte. The 64-bit sum collects the carries,
  // and the loop below folds them back in.
  for (size_t i = 0; i < f.size(); i += 2) sum += f[i] | (i + 1 < f.size() ? f[i + 1] << 8 : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint32_t(sum + f.size());
}

TEST(PeAppend, ANonZeroChecksumIsRecomputedAZeroOneStays) {
  bytes in = fixture::image();
  std::vector<pe_new_section> add = {{".initrd", pattern(0x777, 5)}};
  EXPECT_EQ(fixture::u32(append(in, add), fixture::OPT + 64), 0u);
  // A stale value on purpose: 16 bits of sum plus the 0x620-byte length reach at most 0x1061f, so
  // 0x12345 cannot be right for this file and must be replaced.
  fixture::set32(in, fixture::OPT + 64, 0x12345);
  bytes out = append(in, add);
  EXPECT_EQ(fixture::u32(out, fixture::OPT + 64), reference_checksum(out));
}

// One way to spoil the fixture, and a part of the error expected for it. The lambdas in the table
// capture nothing, so they convert to this plain function pointer.
struct refusal_case {
  const char* name;
  void (*mutate)(bytes&);
  const char* message;
};

const refusal_case refusal_cases[] = {
    {"no_mz", [](bytes& f) { f[0] = 'X'; }, "no MZ header"},
    {"short_file", [](bytes& f) { f.resize(63); }, "shorter than a DOS header"},
    {"pe_offset_past_end", [](bytes& f) { fixture::set32(f, 0x3C, uint32_t(f.size())); }, "bad PE header offset"},
    {"no_pe_signature", [](bytes& f) { f[fixture::PE] = 'X'; }, "no PE signature"},
    {"x86_64_machine", [](bytes& f) { fixture::set16(f, fixture::PE + 4, 0x8664); }, "not an AArch64 image"},
    {"pe32_magic", [](bytes& f) { fixture::set16(f, fixture::OPT, 0x10B); }, "not a PE32+ image"},
    {"five_data_directories", [](bytes& f) { fixture::set32(f, fixture::OPT + 108, 5); }, "data directories"},
    {"table_past_headers", [](bytes& f) { fixture::set16(f, fixture::PE + 6, 5); }, "section table"},
    {"raw_data_past_end", [](bytes& f) { fixture::set32(f, fixture::TABLE + 40 + 16, 0x400); }, "past the end"},
    {"raw_data_in_headers", [](bytes& f) { fixture::set32(f, fixture::TABLE + 20, 0x100); }, "overlaps the headers"},
    {"zero_file_alignment", [](bytes& f) { fixture::set32(f, fixture::OPT + 36, 0); }, "alignment"},
};

TEST(PeParse, RefusesWhatIsNotAWellFormedPe32PlusAarch64Image) {
  for (const refusal_case& c : refusal_cases) {
    // A new image for each case, so that one change cannot mask the next.
    bytes f = fixture::image();
    c.mutate(f);
    pe_image img;
    status st = pe_parse(f, "stub", &img);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.message().find(c.message), std::string::npos) << c.name << ": " << st.message();
  }
}

// Damaged headers are refused or handled, never read out of bounds (the field accessors
// assert their bounds).
TEST(PeParse, SurvivesRandomlyDamagedHeaders) {
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run sees the same damage. Its low
  // bits repeat quickly, which is why the lowest 8 are dropped.
  auto next = [&] { return seed = seed * 1103515245 + 12345, seed >> 8; };
  const bytes good = fixture::image();
  int parsed = 0;
  for (int round = 0; round < 20000; round++) {
    bytes f = good;
    // One to four bytes change, within the 0x200 header bytes and the first 0x20 bytes of .text.
    for (int k = 1 + next() % 4; k > 0; k--) f[next() % 0x220] = uint8_t(next());
    // About one round in eight also cuts the file short, possibly to nothing.
    if (next() % 8 == 0) f.resize(next() % f.size());
    pe_image img;
    // Refusing a damaged file is a correct outcome; only accepted files go on, and whatever is
    // rebuilt from them must parse again.
    if (!pe_parse(f, "damaged", &img).ok()) continue;
    parsed++;
    bytes out;
    std::vector<std::string> notes;
    if (pe_append_sections(img, {{".cmdline", pattern(7, 1)}}, &out, &notes).ok()) {
      pe_image again;
      EXPECT_TRUE(pe_parse(out, "rebuilt", &again).ok()) << round;
    }
  }
  // Without this the test would also pass if the parser refused every input and the append step
  // never ran.
  EXPECT_GT(parsed, 0);
}

}  // namespace
