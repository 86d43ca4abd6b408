// What the builder writes, read back by the stub's own PE reader: sections and profiles
// of a unified image and the sections of an addon are found as the stub looks them up.
#include <gtest/gtest.h>

#include "boot/support_fixture.h"
#include "fixture-pe.h"
#include "stub-view.h"

namespace {

using tools::bytes;

// Round trip between the section builder and the stub's reader: sections are appended to a base
// image, load_for_stub lays the result out in memory, and lookups are checked by content. Each
// .profile section opens a profile that lasts until the next one; what precedes the first is the
// base. A section absent from the requested part shows as mem_size 0, not as an error.
class StubReader : public supporttest::SupportTest {};

tools::pe_new_section text_section(const std::string& name, const std::string& content) {
  return {name, bytes(content.begin(), content.end())};
}

TEST_F(StubReader, FindsBaseAndProfileSectionsOfABuiltImage) {
  // Eight sections: more than the fixture's headers hold, so the existing data moves.
  stub_view v;
  ASSERT_TRUE(load_for_stub(build_on(fixture::image(), {text_section(".osrel", "ID=test\n"),
                                                        text_section(".cmdline", "quiet"),
                                                        text_section(".profile", "ID=a"),
                                                        text_section(".cmdline", "debug"),
                                                        text_section(".profile", ""),
                                                        text_section(".uname", "6.1.5")}),
                            &v));
  // Two sections of the fixture plus the six added.
  ASSERT_EQ(v.n, 8u);

  mirvane::SectionLocation s[mirvane::KNOWN_SECTION_COUNT] = {};
  ASSERT_EQ(mirvane::pe_locate_profile_sections(v.table, v.n, mirvane::PROFILE_BASE, v.base(), v.size_of_image, s),
            EFI_SUCCESS);
  EXPECT_EQ(v.text(s[mirvane::KNOWN_SECTION_OSREL]), "ID=test\n");
  EXPECT_EQ(v.text(s[mirvane::KNOWN_SECTION_CMDLINE]), "quiet");
  // .uname exists only in the second profile, so a base lookup has to stop at the first .profile.
  EXPECT_EQ(s[mirvane::KNOWN_SECTION_UNAME].mem_size, 0u);

  // A fresh zeroed array, so results of the base lookup cannot pass for those of profile 0.
  mirvane::SectionLocation p0[mirvane::KNOWN_SECTION_COUNT] = {};
  ASSERT_EQ(mirvane::pe_locate_profile_sections(v.table, v.n, 0, v.base(), v.size_of_image, p0), EFI_SUCCESS);
  EXPECT_EQ(v.text(p0[mirvane::KNOWN_SECTION_PROFILE]), "ID=a");
  EXPECT_EQ(v.text(p0[mirvane::KNOWN_SECTION_CMDLINE]), "debug");

  mirvane::SectionLocation p1[mirvane::KNOWN_SECTION_COUNT] = {};
  ASSERT_EQ(mirvane::pe_locate_profile_sections(v.table, v.n, 1, v.base(), v.size_of_image, p1), EFI_SUCCESS);
  // The .profile that opens this profile is empty, yet it still ends profile 0 and counts as a
  // profile.
  EXPECT_EQ(v.text(p1[mirvane::KNOWN_SECTION_UNAME]), "6.1.5");
  // Profiles are numbered from 0, so with two of them index 2 is the first one missing.
  EXPECT_EQ(mirvane::pe_locate_profile_sections(v.table, v.n, 2, v.base(), v.size_of_image, p1), EFI_NOT_FOUND);
}

TEST_F(StubReader, ReadsTheSectionsOfAnAddon) {
  stub_view v;
  // There is no .profile here, so the plain lookup in locate_known is enough.
  ASSERT_TRUE(load_for_stub(
      build_on(tools::pe_minimal_image(), {text_section(".cmdline", "console=ttyAMA0"), text_section(".initrd", "CPIO")}),
      &v));
  mirvane::SectionLocation s[mirvane::KNOWN_SECTION_COUNT] = {};
  v.locate_known(s);
  EXPECT_EQ(v.text(s[mirvane::KNOWN_SECTION_CMDLINE]), "console=ttyAMA0");
  EXPECT_EQ(v.text(s[mirvane::KNOWN_SECTION_INITRD]), "CPIO");
  EXPECT_EQ(s[mirvane::KNOWN_SECTION_TOVAK].mem_size, 0u);
}

}  // namespace
