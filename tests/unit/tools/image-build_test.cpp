/*
 * Runs the unified image and add-on builders on real files in a temporary directory. Each test
 * gets a fresh directory with a stub and a small initrd, builds a request from NAME=value
 * arguments, and then inspects the output file or the error. Failure tests also count the
 * directory entries, because a failed build must leave neither a changed output nor a temporary
 * file. Tests that write more files must allow for them in those counts.
 */
#include "image-build.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "file-io.h"
#include "fixture-pe.h"
#include "pe-file.h"
#include "section-arg.h"

using namespace tools;
namespace fs = std::filesystem;

namespace {

class ImageBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mvimage-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    write("stub.efi", fixture::image());
    write("initrd.bin", bytes{1, 2, 3, 4, 5, 6, 7});
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  void write(const std::string& name, const bytes& b) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a build opens the file.
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  bytes read(const std::string& name) {
    bytes b;
    EXPECT_TRUE(read_file(path(name), &b).ok());
    return b;
  }
  // Counts every entry of the directory; SetUp alone accounts for two.
  size_t files_in_dir() const { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

  image_request request(std::vector<std::string> sections) {
    // The values fill image_request in member order. The final true turns on check_addon_sections,
    // which the add-on tests rely on.
    return {path("stub.efi"), path("out.efi"), std::move(sections), true};
  }

  fs::path dir;
  // The builders need somewhere to put their notes; no test in this fixture looks at them.
  std::vector<std::string> notes;
};

TEST_F(ImageBuild, SectionArgumentsTakeTextOrFileBytes) {
  ASSERT_TRUE(build_unified_image(request({".cmdline=quiet splash", ".initrd=@" + path("initrd.bin"), ".dtbauto="}), &notes)
                  .ok());
  bytes out = read("out.efi");
  // The fixture stub brings .text and .data, so the three new sections have indexes 2 to 4.
  ASSERT_EQ(fixture::section_count(out), 5u);
  fixture::section cmdline = fixture::section_at(out, 2), initrd = fixture::section_at(out, 3);
  EXPECT_EQ(std::string(out.begin() + cmdline.pointer_to_raw_data, out.begin() + cmdline.pointer_to_raw_data + 12),
            "quiet splash");
  // The size is that of the text alone, with no terminating NUL added.
  EXPECT_EQ(cmdline.virtual_size, 12u);
  EXPECT_EQ(bytes(out.begin() + initrd.pointer_to_raw_data, out.begin() + initrd.pointer_to_raw_data + 7),
            read("initrd.bin"));
  EXPECT_EQ(fixture::section_at(out, 4).name, ".dtbauto");  // an 8-byte name fills the field
  EXPECT_EQ(fixture::section_at(out, 4).virtual_size, 0u);
}

// One argument that must be refused, and a part of the message it must give.
struct bad_arg_case {
  const char* arg;
  const char* message;
};

const bad_arg_case bad_arg_cases[] = {
    {".cmdline", "not of the form NAME=@FILE"},
    {".toolongx=1", "longer than 8 bytes"},
    {"cmdline=1", "not of the form '.name'"},
    {".=1", "not of the form '.name'"},
    {".a-b=1", "not of the form '.name'"},
    {"=1", "not of the form '.name'"},
    {".initrd=@", "no file name"},
    {".initrd=@/nonexistent/file", "cannot read '/nonexistent/file'"},
};

TEST_F(ImageBuild, RefusesBadSectionArgumentsAndLeavesTheOutputAlone) {
  write("out.efi", bytes{'o', 'l', 'd'});
  for (const bad_arg_case& c : bad_arg_cases) {
    // A valid section comes first, so the build has to fail as a whole even when only a later
    // argument is bad.
    status st = build_unified_image(request({".cmdline=ok", c.arg}), &notes);
    ASSERT_FALSE(st.ok()) << c.arg;
    EXPECT_NE(st.message().find(c.message), std::string::npos) << c.arg << ": " << st.message();
  }
  EXPECT_EQ(read("out.efi"), (bytes{'o', 'l', 'd'}));
  EXPECT_EQ(files_in_dir(), 3u);  // stub, initrd, the old output: no temporary left behind
}

TEST_F(ImageBuild, RefusesMissingOrForeignStubs) {
  bytes x86 = fixture::image();
  // Offset 4 from the PE signature is the machine field; this changes it from AArch64 to x86-64
  // and leaves the rest well formed.
  fixture::set16(x86, fixture::PE + 4, 0x8664);
  write("x86.efi", x86);
  image_request missing = request({".cmdline=x"});
  missing.stub = path("missing.efi");
  image_request foreign = request({".cmdline=x"});
  foreign.stub = path("x86.efi");
  image_request not_pe = request({".cmdline=x"});
  // The 7-byte initrd is too short to hold an MZ header.
  not_pe.stub = path("initrd.bin");
  for (const image_request& r : {missing, foreign, not_pe}) EXPECT_FALSE(build_unified_image(r, &notes).ok()) << r.stub;
  EXPECT_FALSE(fs::exists(path("out.efi")));
}

TEST_F(ImageBuild, UnwritableOutputFailsWithoutATemporaryFile) {
  image_request req = request({".cmdline=x"});
  req.out = path("no-such-dir/out.efi");
  status st = build_unified_image(req, &notes);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("no-such-dir/out.efi"), std::string::npos) << st.message();
  // Only the stub and the initrd from SetUp remain.
  EXPECT_EQ(files_in_dir(), 2u);
}

TEST_F(ImageBuild, AddonIsAMinimalImageWithTheDataSectionsOnly) {
  image_request req = request({".cmdline=debug", ".initrd=@" + path("initrd.bin"), ".uname=6.1.5"});
  // An add-on is built without a stub, so none of the fixture's sections may show up: exactly the
  // three requested ones are expected.
  req.stub.clear();
  ASSERT_TRUE(build_addon(req, &notes).ok());
  bytes out = read("out.efi");
  pe_image img;
  ASSERT_TRUE(pe_parse(out, "addon", &img).ok());
  ASSERT_EQ(img.sections.size(), 3u);
  for (const pe_section_header& s : img.sections) EXPECT_EQ(s.characteristics & PE_SCN_CNT_CODE, 0u) << s.name;
  EXPECT_EQ(img.sections[0].name, ".cmdline");
  EXPECT_EQ(img.sections[2].name, ".uname");
}

TEST_F(ImageBuild, AddonRefusesAKernelOrNothingTheStubWouldUse) {
  // In turn: no sections at all, a list with .tovak beside an acceptable .cmdline, and a list in
  // which no section is of use to the stub.
  const std::vector<std::vector<std::string>> refused = {{}, {".tovak=x", ".cmdline=y"}, {".osrel=ID=x", ".sbat=s"}};
  for (const auto& sections : refused) {
    image_request req = request(sections);
    req.stub.clear();
    EXPECT_FALSE(build_addon(req, &notes).ok()) << sections.size();
    req.check_addon_sections = false;
    // Turning the check off lifts the rule about section names but not the need for at least one
    // section, so only the empty list still fails.
    EXPECT_EQ(build_addon(req, &notes).ok(), !sections.empty()) << sections.size();
  }
}

}  // namespace
