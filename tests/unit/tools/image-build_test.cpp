/*
 * Builds unified images and addons from small inputs in a temporary directory and checks both what
 * is written and what is refused. A test puts section arguments into a request, passes it to
 * build_unified_image or build_addon, then reads out.efi back or searches the returned status for
 * its message. The tables of refusals also name the flag that switches a check off, and the same
 * request must then succeed, which shows that this check alone stood in the way. Some tests use
 * one build's output as the stub of the next, so the order of their steps matters.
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

// The fixture with the stub's name in its .text (grown to its whole raw data), as
// mirvane-stub carries it in its data.
bytes named_stub(bytes f) {
  // Fifteen UTF-16 units with the terminator, 30 bytes in all, so the copy fills 0x220 to 0x23D,
  // well inside the raw data of .text at 0x200 to 0x3FF.
  const char16_t name[] = u"mirvane-stub 0";
  // Offset 8 of the first section header is its virtual size. The fixture's 0x10 would end .text
  // at file offset 0x210, before the name, so a reader that honours the virtual size would miss
  // it.
  fixture::set32(f, fixture::TABLE + 8, 0x200);
  std::memcpy(f.data() + 0x220, name, sizeof name);
  return f;
}

// Gives each test its own directory with a named stub, a kernel without that name and a seven-byte
// initrd. Tests count the files in it, so adding one to SetUp changes the expected totals of 3 and
// 4.
class ImageBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/mvimage-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    write("stub.efi", named_stub(fixture::image()));
    write("kernel.efi", fixture::image());
    write("initrd.bin", bytes{1, 2, 3, 4, 5, 6, 7});
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  void write(const std::string& name, const bytes& b) {
    // The stream is a temporary, closed and flushed at the end of the statement, so the builder
    // can read the file as soon as write returns.
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  bytes read(const std::string& name) {
    bytes b;
    EXPECT_TRUE(read_file(path(name), &b).ok());
    return b;
  }
  // A unified image of the stub with .tovak, then the sections.
  void build_on_stub(const std::string& name, std::vector<std::string> sections) {
    // Going first keeps .tovak in the base profile even when the sections open another with
    // .profile; request() puts it last instead, in whichever profile is open by then.
    sections.insert(sections.begin(), ".tovak=@" + path("kernel.efi"));
    // A fatal assertion needs a function returning void, and it leaves only this helper, not the
    // test that called it.
    ASSERT_TRUE(build_unified_image({path("stub.efi"), path(name), std::move(sections)}, &notes).ok()) << name;
  }
  size_t files_in_dir() const { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

  // A unified image of the stub with the sections, then the fixture kernel as .tovak.
  image_request request(std::vector<std::string> sections) {
    sections.push_back(".tovak=@" + path("kernel.efi"));
    return {path("stub.efi"), path("out.efi"), std::move(sections)};
  }
  image_request addon_request(std::vector<std::string> sections) {
    // The stub path is empty because an addon is not built on a stub.
    return {"", path("out.efi"), std::move(sections)};
  }

  fs::path dir;
  // Passed to every build for its remarks. GoogleTest makes a new fixture object per test, so it
  // starts out empty each time.
  std::vector<std::string> notes;
};

TEST_F(ImageBuild, SectionArgumentsTakeTextOrFileBytes) {
  ASSERT_TRUE(build_unified_image(request({".cmdline=quiet splash", ".initrd=@" + path("initrd.bin"), ".dtbauto=dtb"}), &notes)
                  .ok());
  bytes out = read("out.efi");
  // The stub's .text and .data, the three sections asked for and the .tovak that request() adds;
  // the new ones therefore start at index 2.
  ASSERT_EQ(fixture::section_count(out), 6u);
  fixture::section cmdline = fixture::section_at(out, 2), initrd = fixture::section_at(out, 3);
  EXPECT_EQ(std::string(out.begin() + cmdline.pointer_to_raw_data, out.begin() + cmdline.pointer_to_raw_data + 12),
            "quiet splash");
  // The virtual size is the exact length of the text, with no terminator or file-alignment padding
  // counted.
  EXPECT_EQ(cmdline.virtual_size, 12u);
  EXPECT_EQ(bytes(out.begin() + initrd.pointer_to_raw_data, out.begin() + initrd.pointer_to_raw_data + 7),
            read("initrd.bin"));
  EXPECT_EQ(fixture::section_at(out, 4).name, ".dtbauto");  // an 8-byte name fills the field
  EXPECT_EQ(fixture::section_at(out, 4).virtual_size, 3u);
}

struct bad_arg_case {
  const char* arg;
  const char* message;
};

// Each argument is tried beside a valid .cmdline and .tovak, so it is the only thing wrong with
// the request. ".toolongx" has nine bytes, one more than a section header's name field holds.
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
  // An existing output shows that a refused build neither truncates nor replaces it; the bytes are
  // compared once all the arguments have been tried.
  write("out.efi", bytes{'o', 'l', 'd'});
  for (const bad_arg_case& c : bad_arg_cases) {
    status st = build_unified_image(request({".cmdline=ok", c.arg}), &notes);
    ASSERT_FALSE(st.ok()) << c.arg;
    EXPECT_NE(st.message().find(c.message), std::string::npos) << c.arg << ": " << st.message();
  }
  EXPECT_EQ(read("out.efi"), (bytes{'o', 'l', 'd'}));
  EXPECT_EQ(files_in_dir(), 4u);  // stub, kernel, initrd, the old output: no temporary left behind
}

TEST_F(ImageBuild, RefusesMissingOrForeignStubs) {
  bytes x86 = fixture::image();
  fixture::set16(x86, fixture::PE + 4, 0x8664);
  write("x86.efi", x86);
  image_request missing = request({".cmdline=x"});
  missing.stub = path("missing.efi");
  image_request foreign = request({".cmdline=x"});
  foreign.stub = path("x86.efi");
  image_request not_pe = request({".cmdline=x"});
  // Seven bytes are too few for even a DOS header.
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
  // Just the three files from SetUp.
  EXPECT_EQ(files_in_dir(), 3u);
}

TEST_F(ImageBuild, AddonIsAMinimalImageWithTheDataSectionsOnly) {
  ASSERT_TRUE(build_addon(addon_request({".cmdline=debug", ".initrd=@" + path("initrd.bin"), ".uname=6.1.5"}), &notes)
                  .ok());
  bytes out = read("out.efi");
  pe_image img;
  ASSERT_TRUE(pe_parse(out, "addon", &img).ok());
  ASSERT_EQ(img.sections.size(), 3u);
  // No section may be flagged as code: an addon only carries data.
  for (const pe_section_header& s : img.sections) EXPECT_EQ(s.characteristics & PE_SCN_CNT_CODE, 0u) << s.name;
  EXPECT_EQ(img.sections[0].name, ".cmdline");
  EXPECT_EQ(img.sections[2].name, ".uname");
}

TEST_F(ImageBuild, AddonRefusesAKernelOrNothingTheStubWouldUseOrARepeat) {
  // In order: nothing at all, a kernel, only sections the stub would not use, and a .cmdline
  // repeated with another section in between, so comparing neighbours would not be enough to find
  // it.
  const std::vector<std::vector<std::string>> refused = {
      {}, {".tovak=x", ".cmdline=y"}, {".osrel=ID=x", ".sbat=s"}, {".cmdline=a", ".initrd=i", ".cmdline=b"}};
  for (const auto& sections : refused) {
    image_request req = addon_request(sections);
    EXPECT_FALSE(build_addon(req, &notes).ok()) << sections.size();
    req.check_addon_sections = false;
    // With the check lifted the other three lists build, but an image without any section is still
    // refused.
    EXPECT_EQ(build_addon(req, &notes).ok(), !sections.empty()) << sections.size();
  }
  // The hardware chooses among several device trees and firmware blobs.
  EXPECT_TRUE(build_addon(addon_request({".dtbauto=a", ".dtbauto=b", ".efifw=c", ".efifw=d"}), &notes).ok());
}

struct unified_refusal {
  const char* name;
  const char* stub;   // a file of the test directory
  const char* tovak;  // the .tovak argument ("@" names a file of the test directory), or nullptr
  const char* message;
  // A pointer to member lets the loop switch off just the flag a row names. Null means that no
  // flag helps, as with a gzip stub, which has no PE headers to build on.
  bool image_request::*lifted_by;  // the check whose lifting lets the image through, if any
  const char* more = nullptr;      // one more section argument, after .tovak
};

// New sections continue the stub's last profile: profiled.efi ends in profile 0 with .uname=1, so
// a further .uname=2 collides there, while the .cmdline added before it does not. The base profile
// is not numbered, so profile 0 is the first one opened by .profile.
const unified_refusal unified_refusals[] = {
    {"no .tovak", "stub.efi", nullptr, "has no .tovak section", &image_request::check_kernel},
    {"gzip .tovak", "stub.efi", "@kernel.gz", "section .tovak is a compressed file (gzip)",
     &image_request::check_kernel},
    {"text .tovak", "stub.efi", "MZ not a kernel", "section .tovak is not a PE image", &image_request::check_kernel},
    {"machine 0 .tovak", "stub.efi", "@machine0.efi", "not an AArch64 image", &image_request::check_kernel},
    {"PE32 .tovak", "stub.efi", "@pe32.efi", "not a PE32+ image", &image_request::check_kernel},
    {"driver .tovak", "stub.efi", "@driver.efi", "not an EFI application (subsystem 11", &image_request::check_kernel},
    {"tovak as stub", "tovak.efi", "@kernel.efi", "is a tovak image, not mirvane-stub", &image_request::check_stub},
    {"another program as stub", "kernel.efi", "@kernel.efi", "is not mirvane-stub", &image_request::check_stub},
    {"gzip stub", "stub.gz", "@kernel.efi", "is a compressed file (gzip), not mirvane-stub", nullptr},
    {"second .cmdline in the base profile", "stub.efi", "@kernel.efi",
     "section .cmdline is given twice in the base profile", &image_request::check_repeats, ".cmdline=y"},
    {"second .tovak on a unified image", "unified.efi", "@kernel.efi",
     "section .tovak: the base profile holds one already, in the stub", &image_request::check_repeats},
    {"repeat in the stub's last profile", "profiled.efi", nullptr,
     "section .uname: profile 0 holds one already, in the stub", &image_request::check_repeats, ".uname=2"},
};

TEST_F(ImageBuild, RefusesAUnifiedImageThatCannotBootUnlessTheCheckIsLifted) {
  // The gzip magic 1f 8b and the deflate method 08 are enough for the file to be named as gzip.
  const bytes gzip = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0};
  write("kernel.gz", gzip);
  write("stub.gz", gzip);
  // Changes one 16-bit header field of an otherwise valid image, so that each file has a single
  // reason to be refused.
  auto patched = [](size_t offset, uint16_t value) {
    bytes b = fixture::image();
    fixture::set16(b, offset, value);
    return b;
  };
  write("machine0.efi", patched(fixture::PE + 4, 0));
  write("pe32.efi", patched(fixture::OPT, 0x10B));
  write("driver.efi", patched(fixture::OPT + 68, 11));  // an EFI boot service driver
  // It carries the stub's name as well, so the refusal must come from the image header and not
  // from a missing name.
  bytes tovak = named_stub(fixture::image());
  std::memcpy(tovak.data() + 4, "zimg", 4);  // tovak's image header in front of its PE header
  write("tovak.efi", tovak);
  build_on_stub("unified.efi", {});
  build_on_stub("profiled.efi", {".profile=ID=p", ".uname=1"});
  for (const unified_refusal& c : unified_refusals) {
    // A new request for each row, so a check lifted for one row is in force again for the next.
    image_request req{path(c.stub), path("out.efi"), {".cmdline=x"}};
    if (c.tovak)
      req.section_args.push_back(std::string(".tovak=") + (c.tovak[0] == '@' ? "@" + path(c.tovak + 1) : c.tovak));
    if (c.more) req.section_args.push_back(c.more);
    status st = build_unified_image(req, &notes);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.message().find(c.message), std::string::npos) << c.name << ": " << st.message();
    EXPECT_FALSE(fs::exists(path("out.efi"))) << c.name;
    if (!c.lifted_by) continue;
    req.*c.lifted_by = false;
    EXPECT_TRUE(build_unified_image(req, &notes).ok()) << c.name;
    // Otherwise the next row would find this output and fail its test that a refused build writes
    // nothing.
    fs::remove(path("out.efi"));
  }
}

TEST_F(ImageBuild, ANameRepeatsOnlyInAnotherProfileOrWhenTheHardwareChoosesOne) {
  build_on_stub("unified.efi", {});
  // The .tovak that follows falls into the last profile opened. In the third row that is the new
  // one, so it does not repeat the .tovak unified.efi holds in its base profile.
  const struct {
    const char* stub;
    std::vector<std::string> sections;  // .tovak from kernel.efi follows
  } accepted[] = {
      {"stub.efi", {".cmdline=a", ".profile=ID=one", ".cmdline=b", ".profile=", ".cmdline=c"}},
      {"stub.efi", {".dtbauto=a", ".dtbauto=b", ".efifw=c", ".efifw=d"}},
      {"unified.efi", {".profile=ID=new kernel"}},
  };
  for (const auto& c : accepted) {
    image_request req = request(c.sections);
    req.stub = path(c.stub);
    status st = build_unified_image(req, &notes);
    EXPECT_TRUE(st.ok()) << c.stub << " " << c.sections[0] << ": " << st.message();
  }
}

// The names of the sections appended to the fixture stub (which has two of its own).
std::vector<std::string> appended_names(const bytes& image) {
  std::vector<std::string> names;
  for (unsigned i = 2; i < fixture::section_count(image); i++) names.push_back(fixture::section_at(image, i).name);
  return names;
}

TEST_F(ImageBuild, EmptySectionsAreLeftOutUnlessTheyHideTheBaseProfilesOrSeparate) {
  write("empty.bin", {});
  // The first .cmdline, .osrel and .dtbauto are dropped, which gives the three notes counted
  // below. The empty .cmdline after .profile stays because it hides "quiet" from the base profile,
  // and the empty .profile stays as the separator.
  ASSERT_TRUE(build_unified_image(request({".cmdline=", ".osrel=@" + path("empty.bin"), ".cmdline=quiet",
                                           ".profile=", ".cmdline=", ".dtbauto="}),
                                  &notes)
                  .ok());
  EXPECT_EQ(appended_names(read("out.efi")),
            (std::vector<std::string>{".cmdline", ".profile", ".cmdline", ".tovak"}));
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                          [](const std::string& n) { return n.find("is empty and left out") != std::string::npos; }),
            3);
  // The .cmdline has no base profile to hide here, and a .profile alone is not something an addon
  // can consist of.
  status st = build_addon(addon_request({".cmdline=", ".profile="}), &notes);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("an addon needs one of"), std::string::npos) << st.message();
}

TEST_F(ImageBuild, AUnifiedImageAsStubBringsItsOwnTovakAlongAndHasItChecked) {
  ASSERT_TRUE(build_unified_image(request({".cmdline=x"}), &notes).ok());
  fs::rename(path("out.efi"), path("base.efi"));
  // No .tovak argument: the one inside base.efi has to satisfy the kernel check.
  image_request rebuilt{path("base.efi"), path("out.efi"), {".uname=6.1.5"}};
  EXPECT_TRUE(build_unified_image(rebuilt, &notes).ok());

  write("kernel.gz", bytes{0x1f, 0x8b, 0x08, 0});
  image_request broken{path("stub.efi"), path("base.efi"), {".tovak=@" + path("kernel.gz")}};
  // Lifted only to get a bad kernel into base.efi. The rebuilt request names that path and keeps
  // its own check on, so running it again must now fail on the .tovak that came with the stub.
  broken.check_kernel = false;
  ASSERT_TRUE(build_unified_image(broken, &notes).ok());
  status st = build_unified_image(rebuilt, &notes);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("section .tovak is a compressed file (gzip)"), std::string::npos) << st.message();
}

}  // namespace
