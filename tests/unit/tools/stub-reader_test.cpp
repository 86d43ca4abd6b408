// What the builder writes, read back by the stub's own PE reader: the image is placed in
// memory the way a loader places it (headers, then each section at its RVA) and its
// sections and profiles are looked up as the stub looks them up.
#include <gtest/gtest.h>

#include "boot/pe.h"
#include "boot/support_fixture.h"
#include "fixture-pe.h"
#include "loaded-image.h"
#include "pe-file.h"

namespace {

using tools::bytes;

class StubReader : public supporttest::SupportTest {
 protected:
  static std::string text(const std::vector<uint8_t>& mem, const mirvane::SectionLocation& loc) {
    return std::string(mem.begin() + loc.mem_offset, mem.begin() + loc.mem_offset + loc.mem_size);
  }
};

bytes build(const bytes& base, const std::vector<tools::pe_new_section>& add) {
  tools::pe_image img;
  EXPECT_TRUE(tools::pe_parse(base, "base", &img).ok());
  bytes out;
  std::vector<std::string> notes;
  EXPECT_TRUE(tools::pe_append_sections(img, add, &out, &notes).ok());
  return out;
}

tools::pe_new_section text_section(const std::string& name, const std::string& content) {
  return {name, bytes(content.begin(), content.end())};
}

TEST_F(StubReader, FindsBaseAndProfileSectionsOfABuiltImage) {
  // Seven sections: more than the fixture's headers hold, so the existing data moves.
  std::vector<uint8_t> mem = load_like_firmware(build(fixture::image(), {
      text_section(".osrel", "ID=test\n"), text_section(".cmdline", "quiet"), text_section(".profile", "ID=a"),
      text_section(".cmdline", "debug"), text_section(".profile", ""), text_section(".uname", "6.1.5")}));
  const IMAGE_SECTION_HEADER* table;
  size_t n, size_of_image;
  ASSERT_EQ(mirvane::pe_section_table_from_base(mem.data(), mem.size(), &table, &n, &size_of_image), EFI_SUCCESS);
  ASSERT_EQ(n, 8u);
  size_t base = reinterpret_cast<size_t>(mem.data());

  mirvane::SectionLocation s[mirvane::KNOWN_SECTION_COUNT] = {};
  ASSERT_EQ(mirvane::pe_locate_profile_sections(table, n, mirvane::PROFILE_BASE, base, size_of_image, s), EFI_SUCCESS);
  EXPECT_EQ(text(mem, s[mirvane::KNOWN_SECTION_OSREL]), "ID=test\n");
  EXPECT_EQ(text(mem, s[mirvane::KNOWN_SECTION_CMDLINE]), "quiet");
  EXPECT_EQ(s[mirvane::KNOWN_SECTION_UNAME].mem_size, 0u);

  mirvane::SectionLocation p0[mirvane::KNOWN_SECTION_COUNT] = {};
  ASSERT_EQ(mirvane::pe_locate_profile_sections(table, n, 0, base, size_of_image, p0), EFI_SUCCESS);
  EXPECT_EQ(text(mem, p0[mirvane::KNOWN_SECTION_PROFILE]), "ID=a");
  EXPECT_EQ(text(mem, p0[mirvane::KNOWN_SECTION_CMDLINE]), "debug");

  mirvane::SectionLocation p1[mirvane::KNOWN_SECTION_COUNT] = {};
  ASSERT_EQ(mirvane::pe_locate_profile_sections(table, n, 1, base, size_of_image, p1), EFI_SUCCESS);
  EXPECT_EQ(text(mem, p1[mirvane::KNOWN_SECTION_UNAME]), "6.1.5");
  EXPECT_EQ(mirvane::pe_locate_profile_sections(table, n, 2, base, size_of_image, p1), EFI_NOT_FOUND);
}

TEST_F(StubReader, ReadsTheSectionsOfAnAddon) {
  std::vector<uint8_t> mem =
      load_like_firmware(build(tools::pe_minimal_image(), {text_section(".cmdline", "console=ttyAMA0"), text_section(".initrd", "CPIO")}));
  const IMAGE_SECTION_HEADER* table;
  size_t n, size_of_image;
  ASSERT_EQ(mirvane::pe_section_table_from_base(mem.data(), mem.size(), &table, &n, &size_of_image), EFI_SUCCESS);
  mirvane::SectionLocation s[mirvane::KNOWN_SECTION_COUNT] = {};
  mirvane::pe_locate_sections(table, n, mirvane::known_section_names, reinterpret_cast<size_t>(mem.data()),
                              size_of_image, s);
  EXPECT_EQ(text(mem, s[mirvane::KNOWN_SECTION_CMDLINE]), "console=ttyAMA0");
  EXPECT_EQ(text(mem, s[mirvane::KNOWN_SECTION_INITRD]), "CPIO");
  EXPECT_EQ(s[mirvane::KNOWN_SECTION_TOVAK].mem_size, 0u);
}

}  // namespace
