// PE header checks, section location, profile ranges and the kernel-image header reader.
#include "boot/pe.h"

#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "boot/util.h"
#include "guarded_bytes.h"
#include "located_image.h"
#include "pe_image_builder.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using petest::image;
using petest::located_image;
using petest::put16;
using petest::put32;

class PeTest : public supporttest::SupportTest {};

// Two sections, at 0x1000 and 0x2000, which gives a SizeOfImage of 0x3000. The header tests expect
// the section count of 2.
image small_image() {
  image img;
  img.add_text(".text", std::string(64, 'x'));
  img.add_text(".cmdline", "quiet");
  return img;
}

// ---- pe_section_table_from_base --------------------------------------------------------

struct table_case {
  const char *name;
  // Works on the finished header bytes and not on the builder's fields, so it can also cut the
  // buffer short or make fields contradict each other.
  std::function<void(std::vector<uint8_t> &)> mutate;
  EFI_STATUS want;
};

TEST_F(PeTest, section_table_header_checks) {
  constexpr uint32_t pe = image::pe;
  // The headers are 64 + 24 + 240 + 2 * 40 = 408 bytes. "263 bytes after e_lfanew" is one less
  // than 24 + 240, the signature, file header and full PE32+ optional header.
  const table_case cases[] = {
      {"valid", [](auto &) {}, EFI_SUCCESS},
      {"63 bytes", [](auto &b) { b.resize(63); }, EFI_LOAD_ERROR},
      {"no MZ", [](auto &b) { put16(b, 0, 0x5A4E); }, EFI_LOAD_ERROR},
      {"e_lfanew 63", [](auto &b) { put32(b, 0x3C, 63); }, EFI_LOAD_ERROR},
      {"e_lfanew at the end", [](auto &b) { put32(b, 0x3C, uint32_t(b.size())); }, EFI_LOAD_ERROR},
      {"263 bytes after e_lfanew", [](auto &b) { b.resize(pe + 263); }, EFI_LOAD_ERROR},
      {"no PE signature", [](auto &b) { put32(b, pe, 0x00004551); }, EFI_LOAD_ERROR},
      {"machine 0 without compatibility", [](auto &b) { put16(b, pe + 4, 0); }, EFI_LOAD_ERROR},
      {"machine x86-64", [](auto &b) { put16(b, pe + 4, 0x8664); }, EFI_LOAD_ERROR},
      {"no sections", [](auto &b) { put16(b, pe + 6, 0); }, EFI_LOAD_ERROR},
      {"bad optional magic", [](auto &b) { put16(b, pe + 24, 0x107); }, EFI_LOAD_ERROR},
      {"PE32+ optional header 159", [](auto &b) { put16(b, pe + 20, 159); }, EFI_LOAD_ERROR},
      {"PE32+ optional header 160, 6 directories",
       [](auto &b) {
         // The smallest accepted PE32+ form: 112 fixed bytes and 6 directories of 8 make 160. The
         // smaller optional header also moves the section table forward, which is still accepted
         // because the section headers' contents are not looked at here.
         put16(b, pe + 20, 160);
         put32(b, pe + 132, 6);
       },
       EFI_SUCCESS},
      {"PE32+ 5 directories", [](auto &b) { put32(b, pe + 132, 5); }, EFI_LOAD_ERROR},
      {"PE32 optional header 143",
       [](auto &b) {
         put16(b, pe + 24, 0x10B);
         put16(b, pe + 20, 143);
         put32(b, pe + 116, 16);
       },
       EFI_LOAD_ERROR},
      {"PE32 optional header 144",
       [](auto &b) {
         // PE32 has 96 fixed bytes, so 6 directories end at 144, and its directory count is 16
         // bytes earlier than in PE32+, at pe + 116.
         put16(b, pe + 24, 0x10B);
         put16(b, pe + 20, 144);
         put32(b, pe + 116, 6);
       },
       EFI_SUCCESS},
      {"PE32 5 directories",
       [](auto &b) {
         // The optional header keeps its 240 bytes, so the size check passes and the count of 5 is
         // what gets refused.
         put16(b, pe + 24, 0x10B);
         put32(b, pe + 116, 5);
       },
       EFI_LOAD_ERROR},
      {"optional header past the end", [](auto &b) { put16(b, pe + 20, 0xFFFF); }, EFI_LOAD_ERROR},
  };
  for (const table_case &c : cases) {
    image img = small_image();
    std::vector<uint8_t> b = img.headers();
    c.mutate(b);
    const IMAGE_SECTION_HEADER *table = nullptr;
    // 99 is a marker that no case yields, so the failure branch can tell that the section count
    // was left alone.
    size_t n = 99, size_of_image = 99;
    EXPECT_EQ(pe_section_table_from_base(b.data(), b.size(), &table, &n, &size_of_image), c.want) << c.name;
    if (c.want == EFI_SUCCESS) {
      EXPECT_EQ(n, 2u) << c.name;
      // SizeOfImage lies at the same offset in PE32 and PE32+, so one expected value serves both
      // formats.
      EXPECT_EQ(size_of_image, img.computed_size_of_image()) << c.name;
    } else {
      EXPECT_EQ(table, nullptr) << c.name;
      EXPECT_EQ(n, 99u) << c.name;
    }
  }
}

TEST_F(PeTest, section_table_must_end_within_size) {
  image img = small_image();
  std::vector<uint8_t> b = img.headers();  // ends exactly at the end of the table
  const IMAGE_SECTION_HEADER *table;
  size_t n;
  // The size-of-image argument may be null when the caller has no use for it.
  ASSERT_EQ(pe_section_table_from_base(b.data(), b.size(), &table, &n, nullptr), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(table), b.data() + img.table_offset());
  // 407 instead of 408 bytes cuts the last section header by one byte. The whole table is refused,
  // not just the header that is cut.
  EXPECT_EQ(pe_section_table_from_base(b.data(), b.size() - 1, &table, &n, nullptr), EFI_LOAD_ERROR);
}

TEST_F(PeTest, verify_pe_accepts_machine_0_only_with_compatibility) {
  image img = small_image();
  img.machine = 0;
  std::vector<uint8_t> b = img.headers();
  EXPECT_TRUE(verify_pe(b.data(), b.data() + image::pe, true));
  EXPECT_FALSE(verify_pe(b.data(), b.data() + image::pe, false));
  // The compatibility flag lets in machine 0 and nothing else; a foreign machine type is refused
  // even with it.
  img.machine = 0x014C;
  b = img.headers();
  EXPECT_FALSE(verify_pe(b.data(), b.data() + image::pe, true));
}

// A section name in a PE header fills 8 bytes and has no NUL when it uses them all. The comparison
// therefore stops after 8 characters, which makes ".dtbautoX" equal to ".dtbauto", while a mere
// prefix such as ".dtb" is not. Two null names count as equal, one null name does not.
TEST_F(PeTest, section_name_comparison) {
  const char full[8] = {'.', 'd', 't', 'b', 'a', 'u', 't', 'o'};  // no NUL
  const char longer[10] = ".dtbautoX";
  struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {".text", ".text", true},   {".text", ".tex", false},  {".tex", ".text", false},
      {full, ".dtbauto", true},   {longer, ".dtbauto", true}, {".dtb", ".dtbauto", false},
      {nullptr, ".text", false},  {".text", nullptr, false}, {nullptr, nullptr, true},
  };
  for (auto &c : cases)
    EXPECT_EQ(pe_section_name_equal(c.a, c.b), c.equal) << (c.a ? c.a : "NULL") << " / " << (c.b ? c.b : "NULL");
}

// ---- pe_locate_sections ----------------------------------------------------------------


TEST_F(PeTest, first_acceptable_header_of_a_name_is_located) {
  located_image li;
  li.img.add_text(".cmdline", "first");
  li.img.add_text(".cmdline", "second one");
  // Lays out the image and refreshes the table and base used below. It has to be called again
  // after any change to `img`, as the second half of this test does.
  li.load();
  SectionLocation s[KNOWN_SECTION_COUNT] = {};
  pe_locate_sections(li.table, li.n, known_section_names, li.base(), li.size_of_image, s);
  EXPECT_EQ(s[KNOWN_SECTION_CMDLINE].mem_size, 5u);
  EXPECT_EQ(s[KNOWN_SECTION_CMDLINE].mem_offset, li.img.sections[0].virtual_address);

  // A first header reaching one byte past validate_size is passed over.
  SectionLocation t[KNOWN_SECTION_COUNT] = {};
  // The first section starts at 0x1000 and is 5 bytes long, so it ends at 0x1005 while the bound
  // is 0x1004. The second, moved to 0x800 with 10 bytes, ends at 0x80A and fits. A header that is
  // refused must not use up the name.
  size_t bound = li.img.sections[0].virtual_address + 4;
  li.img.sections[1].virtual_address = 0x800;  // keep the second one inside the bound
  li.img.sections[1].virtual_size = 10;
  li.load();
  pe_locate_sections(li.table, li.n, known_section_names, li.base(), bound, t);
  EXPECT_EQ(t[KNOWN_SECTION_CMDLINE].mem_offset, 0x800u);
  EXPECT_EQ(t[KNOWN_SECTION_CMDLINE].mem_size, 10u);
}

TEST_F(PeTest, located_entry_records_raw_and_memory_extent) {
  located_image li;
  petest::section &sec = li.img.add(".initrd", std::vector<uint8_t>(100, 7), 60);  // raw larger than virtual
  // Differs from both the virtual address 0x1000 and the builder's own file position 0x400, so a
  // mix-up of the two offsets would show. The reference stays valid because no section is added
  // after it.
  sec.raw_pointer = 0x800;
  li.load();
  SectionLocation s[KNOWN_SECTION_COUNT] = {};
  s[KNOWN_SECTION_OSREL] = {1, 2, 3, 4};  // not located: left as it was
  pe_locate_sections(li.table, li.n, known_section_names, li.base(), li.size_of_image, s);
  // Both sizes are 60: the 100 raw bytes are capped at the virtual size, since the rest is never
  // part of the section in memory.
  SectionLocation want = {60, sec.virtual_address, 60, 0x800};
  EXPECT_EQ(0, std::memcmp(&s[KNOWN_SECTION_INITRD], &want, sizeof want));
  SectionLocation untouched = {1, 2, 3, 4};
  EXPECT_EQ(0, std::memcmp(&s[KNOWN_SECTION_OSREL], &untouched, sizeof untouched));
}

TEST_F(PeTest, hardware_chosen_names_need_the_image_in_memory) {
  located_image li;
  li.img.add_text(".dtbauto", "not a tree");
  li.img.add(".efifw", std::vector<uint8_t>(32, 0));
  li.img.add_text(".dtb", "tree");
  li.load();
  SectionLocation s[KNOWN_SECTION_COUNT] = {};
  // A base of 0 means that there are headers but no loaded contents. Choosing .dtbauto or .efifw
  // depends on what they contain, so both are passed over, while .dtb is located from its header
  // alone.
  pe_locate_sections_internal(li.table, li.n, known_section_names, 0, li.size_of_image, nullptr, nullptr, s);
  EXPECT_EQ(s[KNOWN_SECTION_DTBAUTO].mem_size, 0u);
  EXPECT_EQ(s[KNOWN_SECTION_EFIFW].mem_size, 0u);
  EXPECT_EQ(s[KNOWN_SECTION_DTB].mem_size, 4u);
}

// A .efifw blob: header, id at offset 16, payload after it.
std::vector<uint8_t> efifw_blob(const std::string &id, uint32_t id_length, uint32_t payload_length) {
  std::vector<uint8_t> b(16);
  put32(b, 0, EFIFW_MAGIC);
  // Word 1 is the offset of the id, word 2 its length including the NUL, word 3 the payload
  // length. For "fw-a" the right id length is 5.
  put32(b, 4, 16);
  put32(b, 8, id_length);
  put32(b, 12, payload_length);
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(0);
  // The filler is nonzero, so an id length of 7 covers "fw-a", its NUL and two bytes of 0xAA and
  // does not end in a NUL. Taking the larger of the two lengths keeps the resize from cutting the
  // id.
  b.resize(16 + std::max<size_t>(id.size() + 1, id_length) + payload_length, 0xAA);
  return b;
}

// A .hwids section with one firmware record whose match string is `id`, and that record.
struct hwids_fixture {
  std::vector<uint8_t> section;
  hwids_fixture(const std::string &id) {
    // Room for two records of 28 bytes. The second stays zero and ends the list, and the strings
    // start right after it, at 56.
    section.resize(56, 0);
    // The top 4 bits of the first word hold the record type and the lower 28 bits its size. The
    // word at offset 24 is the string's offset from the start of the section, hence 56.
    put32(section, 0, (HWID_RECORD_UEFI_FW << 28) | 28);
    put32(section, 24, 56);
    section.insert(section.end(), id.begin(), id.end());
    section.push_back(0);
  }
  const void *record() const { return section.data(); }
};

TEST_F(PeTest, efifw_chosen_by_record_id_and_bad_blobs_reported) {
  // `chosen` and `reported` are separate because a blob can be neither: one that is well formed
  // but for other firmware is ignored without a message.
  struct {
    const char *name;
    std::vector<uint8_t> blob;
    bool chosen;
    bool reported;
  } cases[] = {
      {"matching id", efifw_blob("fw-a", 5, 8), true, false},
      {"other id", efifw_blob("fw-b", 5, 8), false, false},
      {"id_length past the NUL", efifw_blob("fw-a", 7, 8), false, true},
      {"id_length 0", efifw_blob("fw-a", 0, 8), false, true},
      {"payload past the end", [] { auto b = efifw_blob("fw-a", 5, 8); put32(b, 12, 64); return b; }(), false,
       true},
      {"no NUL", [] { auto b = efifw_blob("fw-a", 5, 0); b[20] = 'x'; return b; }(), false, true},
      {"bad magic", [] { auto b = efifw_blob("fw-a", 5, 8); put32(b, 0, 0xFEEDDEAE); return b; }(), false, true},
      {"id inside the header", [] { auto b = efifw_blob("fw-a", 5, 8); put32(b, 4, 15); return b; }(), false,
       true},
      {"shorter than a header", std::vector<uint8_t>(15, 0), false, true},
  };
  hwids_fixture hwids("fw-a");
  for (auto &c : cases) {
    // Messages of the previous case would otherwise count as a report for this one.
    fake::fw().clear_output();
    located_image li;
    li.img.add(".efifw", c.blob);
    li.load();
    SectionLocation s[KNOWN_SECTION_COUNT] = {};
    pe_locate_sections_internal(li.table, li.n, known_section_names, li.base(), li.size_of_image,
                                hwids.section.data(), hwids.record(), s);
    EXPECT_EQ(s[KNOWN_SECTION_EFIFW].mem_size != 0, c.chosen) << c.name;
    std::string out = fake::fw().output_utf8();
    // The text is matched in two pieces, so what stands between the source name and the function
    // name is left open. The blob is the image's sole section, hence index 0.
    EXPECT_EQ(out.find("../src/boot/pe:") != std::string::npos &&
                  out.find("@pe_use_this_firmware: Found bad efifw blob in PE section 0") != std::string::npos,
              c.reported)
        << c.name << ": " << out;
  }
}

TEST_F(PeTest, efifw_needs_a_firmware_record) {
  located_image li;
  li.img.add(".efifw", efifw_blob("fw-a", 5, 8));
  li.load();
  hwids_fixture hwids("fw-a");
  // Overwrites the type and keeps the string, so the id still matches and the record's type is
  // what rules it out. That is a normal outcome, so nothing is logged.
  put32(hwids.section, 0, (HWID_RECORD_DEVICETREE << 28) | 28);
  SectionLocation s[KNOWN_SECTION_COUNT] = {};
  pe_locate_sections_internal(li.table, li.n, known_section_names, li.base(), li.size_of_image,
                              hwids.section.data(), hwids.record(), s);
  EXPECT_EQ(s[KNOWN_SECTION_EFIFW].mem_size, 0u);
  EXPECT_EQ(fake::fw().output_utf8(), "");
}

TEST_F(PeTest, broken_preconditions_halt) {
  located_image li;
  li.img.add_text(".dtbauto", "tree");
  li.load();
  // Name lists end with a null pointer. Asking for .dtbauto by name needs the section's contents,
  // so a base of 0 is a caller's error here, whereas the internal function quietly skips such
  // sections.
  const char *const dtbauto[] = {".dtbauto", nullptr};
  SectionLocation s[KNOWN_SECTION_COUNT] = {};
  EXPECT_HALTS_WITH(pe_locate_sections(li.table, li.n, dtbauto, 0, li.size_of_image, s),
                    "Assertion 'validate_base != 0' failed at ../src/boot/pe:#@pe_locate_sections, halting.");
  // A null table is tolerated with a count of 0, which the test for an empty table uses, but not
  // with a count that promises headers.
  EXPECT_HALTS_WITH(pe_locate_profile_sections(nullptr, 3, PROFILE_BASE, 0, 0, s),
                    "Assertion 'section_table || n_section_table == 0' failed at "
                    "../src/boot/pe:#@pe_locate_profile_sections, halting.");
  EXPECT_HALTS_WITH(pe_locate_sections_internal(nullptr, 1, known_section_names, 0, 0, nullptr, nullptr, s),
                    "Assertion 'section_table || n_section_table == 0' failed at "
                    "../src/boot/pe:#@pe_locate_sections_internal, halting.");
}

// ---- profiles ----------------------------------------------------------------------------

TEST_F(PeTest, profile_ranges) {
  // A .profile header opens a new range that runs to the next one. Sections 0 and 1 are the base,
  // 2 and 3 are profile 0, 4 and 5 are profile 1.
  located_image li;
  li.img.add_text(".tovak", "kernel");
  li.img.add_text(".cmdline", "base");
  li.img.add_text(".profile", "ID=one");
  li.img.add_text(".cmdline", "profile zero");
  li.img.add_text(".profile", "ID=two");
  li.img.add_text(".osrel", "ID=x");
  li.load();
  auto locate = [&](uint32_t profile, SectionLocation *s) {
    return pe_locate_profile_sections(li.table, li.n, profile, li.base(), li.size_of_image, s);
  };

  SectionLocation base[KNOWN_SECTION_COUNT] = {};
  ASSERT_EQ(locate(PROFILE_BASE, base), EFI_SUCCESS);
  // The sizes identify the sections: "kernel" is 6 bytes, "base" 4 and "profile zero" 12. That
  // tells the two .cmdline sections apart without reading their contents.
  EXPECT_EQ(base[KNOWN_SECTION_TOVAK].mem_size, 6u);
  EXPECT_EQ(base[KNOWN_SECTION_CMDLINE].mem_size, 4u);
  EXPECT_EQ(base[KNOWN_SECTION_PROFILE].mem_size, 0u);
  EXPECT_EQ(base[KNOWN_SECTION_OSREL].mem_size, 0u);

  SectionLocation p0[KNOWN_SECTION_COUNT] = {};
  ASSERT_EQ(locate(0, p0), EFI_SUCCESS);
  EXPECT_EQ(p0[KNOWN_SECTION_TOVAK].mem_size, 0u);  // base headers belong to the base range only
  EXPECT_EQ(p0[KNOWN_SECTION_PROFILE].mem_offset, li.img.sections[2].virtual_address);
  EXPECT_EQ(p0[KNOWN_SECTION_CMDLINE].mem_size, 12u);
  EXPECT_EQ(p0[KNOWN_SECTION_OSREL].mem_size, 0u);

  SectionLocation p1[KNOWN_SECTION_COUNT] = {};
  ASSERT_EQ(locate(1, p1), EFI_SUCCESS);
  EXPECT_EQ(p1[KNOWN_SECTION_PROFILE].mem_offset, li.img.sections[4].virtual_address);
  EXPECT_EQ(p1[KNOWN_SECTION_OSREL].mem_size, 4u);
  EXPECT_EQ(p1[KNOWN_SECTION_CMDLINE].mem_size, 0u);

  SectionLocation p2[KNOWN_SECTION_COUNT] = {};
  // There are two .profile headers, numbered from 0, so 2 is the first number without a range.
  EXPECT_EQ(locate(2, p2), EFI_NOT_FOUND);

  // A profile lookup into the base entries overrides only what the profile has.
  ASSERT_EQ(locate(0, base), EFI_SUCCESS);
  // Works because entries that the range does not contain are left as they were. The order
  // matters: the base has to be looked up first and the profile second, into the same array.
  EXPECT_EQ(base[KNOWN_SECTION_TOVAK].mem_size, 6u);
  EXPECT_EQ(base[KNOWN_SECTION_CMDLINE].mem_size, 12u);
}

TEST_F(PeTest, base_range_empty_when_the_first_header_is_a_profile) {
  located_image li;
  li.img.add_text(".profile", "ID=one");
  li.img.add_text(".tovak", "kernel");
  li.load();
  SectionLocation s[KNOWN_SECTION_COUNT] = {};
  // An empty base range in an existing table is a success that locates nothing. .tovak follows the
  // .profile header and so belongs to profile 0. With no table at all, the next test expects
  // EFI_NOT_FOUND instead.
  EXPECT_EQ(pe_locate_profile_sections(li.table, li.n, PROFILE_BASE, li.base(), li.size_of_image, s), EFI_SUCCESS);
  SectionLocation zero[KNOWN_SECTION_COUNT] = {};
  EXPECT_EQ(0, std::memcmp(s, zero, sizeof s));
}

TEST_F(PeTest, profiles_of_no_table_are_not_found) {
  SectionLocation s[KNOWN_SECTION_COUNT] = {};
  EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, PROFILE_BASE, 0, 0, s), EFI_NOT_FOUND);
  EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, 0, 0, 0, s), EFI_NOT_FOUND);
}

// ---- kernel image headers ------------------------------------------------------------------

struct kernel_result {
  EFI_STATUS status;
  uint32_t entry = 0, compat = 0, size_of_image = 0, alignment = 0;
};

// The results start at 0, but they have a meaning only when the status is EFI_SUCCESS, so the
// tests compare them just in that case.
kernel_result kernel_info(const std::vector<uint8_t> &b) {
  kernel_result r;
  r.status = pe_kernel_info(b.data(), b.size(), &r.entry, &r.compat, &r.size_of_image, &r.alignment);
  return r;
}

image kernel_image() {
  image img;
  img.add(".text", std::vector<uint8_t>(0x100, 0x11)).characteristics = IMAGE_SCN_CNT_CODE;
  // Lies within .text, which covers 0x1000 to 0x10FF. SizeOfImage comes out as 0x2000, the first
  // value that is too large for an entry point.
  img.entry_point = 0x1010;
  return img;
}

TEST_F(PeTest, kernel_info_native) {
  struct {
    const char *name;
    std::function<void(image &)> mutate;
    EFI_STATUS want;
    uint32_t entry, alignment;
  } cases[] = {
      {"valid", [](image &) {}, EFI_SUCCESS, 0x1010, 0x1000},
      {"entry 0", [](image &i) { i.entry_point = 0; }, EFI_SUCCESS, 0, 0x1000},
      {"entry at SizeOfImage", [](image &i) { i.entry_point = i.computed_size_of_image(); }, EFI_LOAD_ERROR, 0, 0},
      {"major version 0", [](image &i) { i.major_image_version = 0; }, EFI_UNSUPPORTED, 0, 0},
      {"alignment 2 MiB", [](image &i) { i.section_alignment = 0x200000; }, EFI_SUCCESS, 0x1010, 0x200000},
      {"alignment 6144", [](image &i) { i.section_alignment = 6144; }, EFI_SUCCESS, 0x1010, 4096},
      {"alignment 0", [](image &i) { i.section_alignment = 0; }, EFI_SUCCESS, 0x1010, 4096},
      {"machine x86", [](image &i) { i.machine = 0x014C; }, EFI_LOAD_ERROR, 0, 0},
  };
  for (auto &c : cases) {
    image img = kernel_image();
    c.mutate(img);
    kernel_result r = kernel_info(img.file());
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want != EFI_SUCCESS) continue;
    EXPECT_EQ(r.entry, c.entry) << c.name;
    EXPECT_EQ(r.compat, 0u) << c.name;
    EXPECT_EQ(r.alignment, c.alignment) << c.name;
    EXPECT_EQ(r.size_of_image, img.computed_size_of_image()) << c.name;
  }
}

TEST_F(PeTest, kernel_alignment_warning_text) {
  image img = kernel_image();
  img.section_alignment = 6144;
  ASSERT_EQ(kernel_info(img.file()).status, EFI_SUCCESS);
  std::string out = fake::fw().output_utf8();
  EXPECT_NE(out.find("../src/boot/pe:"), std::string::npos) << out;
  EXPECT_NE(out.find("@pe_kernel_info: PE SectionAlignment 6144 is not a power of 2, falling back to page alignment."),
            std::string::npos)
      << out;
}

// A machine-0 kernel whose .compat records lie at the same offset in the file as in memory.
image compat_kernel(std::vector<uint8_t> records) {
  image img = kernel_image();
  img.machine = 0;
  petest::section &c = img.add(".compat", std::move(records));
  // .text ends at 0x1100, so .compat goes to 0x2000 in memory. The same position in the file lets
  // the records be found there in a kernel buffer that has not been laid out in memory.
  c.raw_pointer = c.virtual_address;
  return img;
}

std::vector<uint8_t> compat_record(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry) {
  std::vector<uint8_t> r(size, 0);
  r[0] = type;
  r[1] = size;
  // put16() and put32() grow the vector when they write past its end, so small records skip the
  // fields they have no room for. The size must be at least 2 for the type and length bytes.
  if (size >= 4) put16(r, 2, machine);
  if (size >= 8) put32(r, 4, entry);
  r.resize(size);
  return r;
}

std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The .compat section is a chain of records, each giving its own length. The walk steps by that
// length until it meets a type 1 record for this machine. For the type 2 record the step is 12
// bytes, and its entry 0x1020 must not be used.
TEST_F(PeTest, kernel_info_compat_entries) {
  struct {
    const char *name;
    std::vector<uint8_t> records;
    EFI_STATUS want;
    uint32_t compat;
  } cases[] = {
      {"second record is ours",
       concat({compat_record(1, 8, 0x014C, 0x1020), compat_record(1, 8, 0xAA64, 0x1040)}), EFI_SUCCESS, 0x1040},
      {"walk ends before a second record",
       concat({compat_record(1, 8, 0x014C, 0x1020), std::vector<uint8_t>(4, 1)}), EFI_UNSUPPORTED, 0},
      {"type 0", concat({compat_record(0, 8, 0xAA64, 0x1040)}), EFI_UNSUPPORTED, 0},
      {"size 0", [] { auto r = compat_record(1, 8, 0xAA64, 0x1040); r[1] = 0; return r; }(), EFI_UNSUPPORTED, 0},
      {"record longer than the section",
       [] { auto r = compat_record(1, 8, 0xAA64, 0x1040); r[1] = 9; return r; }(), EFI_UNSUPPORTED, 0},
      {"entry 0", compat_record(1, 8, 0xAA64, 0), EFI_UNSUPPORTED, 0},
      {"entry past the image", compat_record(1, 8, 0xAA64, 0x100000), EFI_LOAD_ERROR, 0},
      {"section of 7 bytes", std::vector<uint8_t>(7, 1), EFI_UNSUPPORTED, 0},
      {"other record type skipped",
       concat({compat_record(2, 12, 0xAA64, 0x1020), compat_record(1, 8, 0xAA64, 0x1080)}), EFI_SUCCESS, 0x1080},
  };
  for (auto &c : cases) {
    image img = compat_kernel(c.records);
    kernel_result r = kernel_info(img.file());
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want != EFI_SUCCESS) continue;
    // A machine 0 kernel has no native entry point to offer, so that result is 0 although the
    // header holds 0x1010. Callers tell the two kinds apart by which entry is nonzero.
    EXPECT_EQ(r.entry, 0u) << c.name;
    EXPECT_EQ(r.compat, c.compat) << c.name;
  }
}

TEST_F(PeTest, kernel_without_compat_section_is_unsupported) {
  image img = kernel_image();
  img.machine = 0;
  EXPECT_EQ(kernel_info(img.file()).status, EFI_UNSUPPORTED);
  // A .compat whose bytes lie beyond the kernel buffer.
  image far = compat_kernel(compat_record(1, 8, 0xAA64, 0x1040));
  std::vector<uint8_t> b = far.file();
  // Cuts the buffer in the middle of the 8-byte record. The section header still promises all of
  // it, so the bounds must come from the buffer's size.
  b.resize(far.sections.back().virtual_address + 4);
  EXPECT_EQ(kernel_info(b).status, EFI_UNSUPPORTED);
}

TEST_F(PeTest, kernel_relocation_and_nx_checks) {
  // The relocation directory's size is at pe + 180 in PE32+ and at pe + 164 in PE32, so both
  // formats have to be tried. The NX flag is at the same offset in both.
  for (uint16_t magic : {uint16_t(0x20B), uint16_t(0x10B)}) {
    image img = kernel_image();
    img.magic = magic;
    std::vector<uint8_t> b = img.file();
    EXPECT_EQ(pe_kernel_check_no_relocation(b.data()), EFI_SUCCESS) << magic;
    EXPECT_FALSE(pe_kernel_check_nx_compat(b.data()));
    // Any size other than 0 in the directory counts as relocations being present; no section with
    // them has to exist.
    img.reloc_directory_size = 12;
    img.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
    b = img.file();
    fake::fw().clear_output();
    EXPECT_EQ(pe_kernel_check_no_relocation(b.data()), EFI_LOAD_ERROR) << magic;
    EXPECT_TRUE(pe_kernel_check_nx_compat(b.data()));
    EXPECT_NE(fake::fw().output_utf8().find(
                  "@pe_kernel_check_no_relocation: Inner kernel image contains base relocations, which we do not "
                  "support."),
              std::string::npos);
  }
}

// ---- damaged headers ---------------------------------------------------------------------

// Randomly damaged headers of a unified image and of a compat kernel are refused or read
// within the bytes given (a read past them faults).
TEST_F(PeTest, damaged_headers_are_read_within_bounds) {
  image uki;
  uki.add_text(".tovak", "kernel");
  uki.add_text(".profile", "ID=a");
  uki.add(".efifw", efifw_blob("fw-a", 5, 8));
  uki.add_text(".cmdline", "x");
  image kernel = compat_kernel(concat({compat_record(1, 8, 0x014C, 0x1020), compat_record(1, 8, 0xAA64, 0x1040)}));
  // The unified image is used as laid out in memory, the way its sections are looked up at run
  // time, and the kernel as a file, the way pe_kernel_info() receives it. Even rounds damage the
  // first, odd rounds the second.
  const std::vector<uint8_t> originals[] = {uki.memory(), kernel.file()};

  std::mt19937 random(20261221);
  for (int round = 0; round < 3000; round++) {
    std::vector<uint8_t> b = originals[round % 2];
    // Damage goes to the first 1024 bytes, where the headers and the section table are; changes to
    // section contents would rarely reach a check.
    size_t header_end = std::min<size_t>(b.size(), 0x400);
    for (int k = 0, n = 1 + int(random() % 6); k < n; k++) b[random() % header_end] = uint8_t(random());
    if (random() % 4 == 0) b.resize(random() % b.size());
    // Has to be made after the truncation, so that the guard begins right behind the last byte
    // that is left.
    guarded_bytes g(b);

    const IMAGE_SECTION_HEADER *table;
    size_t n, size_of_image;
    if (pe_section_table_from_base(g.data(), g.size(), &table, &n, &size_of_image) == EFI_SUCCESS) {
      SectionLocation s[KNOWN_SECTION_COUNT] = {};
      // The status does not matter, as damage may remove a profile. The array is shared by the
      // three lookups on purpose, and whatever any of them stored has to lie within the buffer.
      for (uint32_t profile : {PROFILE_BASE, 0u, 1u})
        (void)pe_locate_profile_sections(table, n, profile, reinterpret_cast<size_t>(g.data()), g.size(), s);
      for (const SectionLocation &l : s) ASSERT_LE(l.mem_offset + l.mem_size, g.size()) << round;
    }
    uint32_t entry, compat, size, alignment;
    if (pe_kernel_info(g.data(), g.size(), &entry, &compat, &size, &alignment) == EFI_SUCCESS) {
      // Covers native and compatible kernels in one check, since the entry that does not apply is
      // 0.
      ASSERT_LT(std::max(entry, compat), size) << round;
      // Holds for damaged alignment fields as well, because unusable values are replaced by the
      // page size instead of being passed on.
      ASSERT_TRUE(alignment && (alignment & (alignment - 1)) == 0) << round;
      (void)pe_kernel_check_no_relocation(g.data());
      (void)pe_kernel_check_nx_compat(g.data());
    }
  }
}

}  // namespace
