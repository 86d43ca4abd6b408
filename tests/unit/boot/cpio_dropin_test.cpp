// Archives of drop-in directories: which files are taken, their order, the empty outcomes,
// the measurement, and every failure with what it leaves behind.
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "boot/cpio.h"
#include "boot/util.h"
#include "cpio_reader.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_files.h"
#include "firmware/fake_tcg2.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using cpiotest::read_archive;
using cpiotest::record;
using fake::fw;
using supporttest::SupportTest;

// The tests run pack_cpio over fake volumes and check the archive, the TPM event, the log and what
// stays allocated or open. image_on() must come first: it builds the volume and points the loaded
// image at it. pack() then makes the call and stores the results in an outcome, which owns the
// archive and frees it. A null directory means the image's own uki.efi.extra.d, while a path names
// a global directory on the same volume. Tests that look at leaks() themselves need the outcome to
// be empty or dropped by then.
constexpr CpioTarget CREDENTIALS = {".extra/credentials", 0500, 0400, 12};
constexpr CpioTarget SYSEXT = {".extra/sysext", 0555, 0444, 13};
constexpr CpioTarget GLOBAL_SYSEXT = {".extra/global_sysext", 0555, 0444, 13};
constexpr CpioTarget GLOBAL_CONFEXT = {".extra/global_confext", 0555, 0444, 12};

// The image's own directory for an image at \EFI\Images\uki.efi.
const std::u16string OWN = u"EFI\\Images\\uki.efi.extra.d\\";

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }
// The terminator belongs to the measured data, so 18 characters give (18 + 1) * 2 = 38 bytes.
// c_str() guarantees that the last unit can be read.
std::vector<uint8_t> utf16_with_nul(const std::u16string &s) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(s.c_str());
  return {p, p + (s.size() + 1) * 2};
}

// A marker that is compared and must not be dereferenced or freed. It is not null, so a call that
// stores null is noticed as well.
void *const UNTOUCHED = reinterpret_cast<void *>(uintptr_t(0x1234));

// One call's results, the out-parameters preset to values a call must not keep on success.
struct outcome {
  EFI_STATUS status;
  iovec archive = {UNTOUCHED, 7};
  // Starts as true because a success without a measurement has to write false.
  bool measured = true;
  std::string output;
  // Pass an outcome by reference: a copy would free the same archive a second time.
  ~outcome() { drop(); }
  // Frees an archive the call handed out.
  void drop() {
    // The marker did not come from the pool and must not be given back to it.
    if (archive.iov_base != UNTOUCHED) mirvane::free(archive.iov_base);
    // Back to the presets, so that the destructor after an explicit drop() does not free the block
    // again.
    archive = {UNTOUCHED, 7};
  }
  // read_archive checks the format while it reads, so asking for the names also tests the archive
  // as a whole.
  std::vector<std::string> names() const { return cpiotest::names(read_archive(archive.iov_base, archive.iov_len)); }
  // With measured preset to true, a call that clears it before failing is caught too.
  bool untouched() const { return archive.iov_base == UNTOUCHED && archive.iov_len == 7 && measured; }
};

class CpioDropin : public SupportTest {
 protected:
  // Open handles are counted before the base class takes the fixture down.
  void TearDown() override {
    EXPECT_EQ(fake::open_file_handles(), 0) << "a file or directory left open";
    SupportTest::TearDown();
  }
  // Puts the running image at \EFI\Images\uki.efi on a new volume holding files.
  EFI_LOADED_IMAGE_PROTOCOL *image_on(fake::file_tree files, fake::volume_options options = {}) {
    // Set on each call, because some tests use fw().reset() and then build a new image.
    mirvane::ST = st();
    mirvane::BS = bs();
    mirvane::RT = rt();
    // FilePath points into this member, so the path has to live in the fixture and outlast the
    // pack() call. Starting from an empty path also drops what an earlier table row did to it.
    image_path_ = {};
    image_path_.file(u"\\EFI\\Images\\uki.efi");
    EFI_LOADED_IMAGE_PROTOCOL *image = fw().loaded_image();
    image->DeviceHandle = fake::install_volume(std::move(files), nullptr, 0, options);
    image->FilePath = image_path_.get();
    return image;
  }
  static void pack(outcome &o, EFI_LOADED_IMAGE_PROTOCOL *image, const char16_t *dir, const char16_t *match,
                   const char16_t *exclude, const CpioTarget &target, const char16_t *description) {
    // Cleared first, so that o.output holds the messages of this call alone.
    fw().clear_output();
    o.status = pack_cpio(image, dir, match, exclude, &target, description, &o.archive, &o.measured);
    o.output = fw().output_utf8();
  }
  fake::device_path image_path_;
};

TEST_F(CpioDropin, own_directory_takes_visible_ascii_files_with_the_suffix) {
  expect_no_leaks();
  fake::install_tcg2();
  // With ".cred" these make 255 and 256 characters, one on each side of the longest accepted name.
  std::u16string longest(250, u'n'), too_long(251, u'n');
  // Four files qualify: foo.CRED, as the suffix matches in either case, B.cred, the empty a.cred
  // and the 255-character name. The others fail for one reason each: too long, not ASCII, a slash
  // in the name, a leading dot, a directory, or no ".cred" at the end.
  EFI_LOADED_IMAGE_PROTOCOL *image = image_on({
      {OWN + u"foo.CRED", bytes("secret")},
      {OWN + u"B.cred", bytes("bee")},
      {OWN + u"a.cred", {}},
      {OWN + longest + u".cred", bytes("255")},
      {OWN + too_long + u".cred", bytes("256")},
      {OWN + u"caf\u00e9.cred", bytes("x")},
      {OWN + u"sub/escape.cred", bytes("x")},  // unpacked, it would lie outside .extra/credentials
      {OWN + u".hidden.cred", bytes("x")},
      {OWN + u"x.cred\\inner.cred", bytes("x")},
      {OWN + u"notes.txt", bytes("x")},
      {OWN + u"cred", bytes("x")},
  });
  outcome o;
  pack(o, image, nullptr, u".cred", nullptr, CREDENTIALS, u"Credentials initrd");
  ASSERT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.output, "") << "skipped names are not reported";

  std::vector<record> r = read_archive(o.archive.iov_base, o.archive.iov_len);
  std::string base = ".extra/credentials/";
  std::vector<std::string> want = {".extra", ".extra/credentials", base + "B.cred", base + "a.cred",
                                   base + "foo.CRED", base + std::string(250, 'n') + ".cred"};
  // 'B' is 0x42 and 'a' is 0x61, so B.cred comes before a.cred.
  EXPECT_EQ(cpiotest::names(r), want) << "code-unit order: upper case first";
  // names() leaves the trailer out, while read_archive returns it as one more record.
  ASSERT_EQ(r.size(), want.size() + 1);
  // Directories and files share one numbering from 1, in archive order.
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(r[i].inode, i + 1) << r[i].name;
  // The target's 0500 applies to the last directory; the parent .extra gets 0555.
  EXPECT_EQ(r[0].mode, 040555u);
  EXPECT_EQ(r[1].mode, 040500u);
  EXPECT_EQ(r[2].mode, 0100400u);
  EXPECT_EQ(r[2].contents, "bee");
  // An empty file is packed as a record without contents and is not left out.
  EXPECT_EQ(r[3].file_size, 0u);
  EXPECT_EQ(r[4].contents, "secret");

  EXPECT_TRUE(o.measured);
  ASSERT_EQ(fake::tcg2_events().size(), 1u);
  const fake::measured_event &e = fake::tcg2_events()[0];
  EXPECT_EQ(e.index, 12u);
  EXPECT_EQ(e.type, EV_IPL);
  // The digest covers the archive as it is handed out, trailer included, so a byte changed after
  // measuring would show.
  EXPECT_EQ(e.digest, fake::sha256(o.archive.iov_base, o.archive.iov_len)) << "the whole archive";
  EXPECT_EQ(e.data, utf16_with_nul(u"Credentials initrd"));
}

TEST_F(CpioDropin, confext_files_stay_out_of_the_sysext_archive) {
  expect_no_leaks();
  fake::install_tcg2();
  EFI_LOADED_IMAGE_PROTOCOL *image = image_on({
      {u"loader\\extensions\\a.confext.raw", bytes("conf")},
      {u"loader\\extensions\\b.raw", bytes("sys")},
      {u"loader\\extensions\\C.RAW", bytes("SYS")},
      {u"loader\\extensions\\d.CONFEXT.RAW", bytes("CONF")},
  });
  outcome sysext, confext;
  // ".confext.raw" ends in ".raw" as well, so without the exclusion all four files would land
  // here. Like the suffix, the exclusion ignores case, which keeps d.CONFEXT.RAW out.
  pack(sysext, image, u"\\loader\\extensions", u".raw", u".confext.raw", GLOBAL_SYSEXT,
       u"Global system extension initrd");
  pack(confext, image, u"\\loader\\extensions", u".confext.raw", nullptr, GLOBAL_CONFEXT,
       u"Global configuration extension initrd");
  ASSERT_EQ(sysext.status, EFI_SUCCESS);
  ASSERT_EQ(confext.status, EFI_SUCCESS);
  // 'C' is 0x43 and 'b' is 0x62, so the upper-case name leads again.
  EXPECT_EQ(sysext.names(), (std::vector<std::string>{".extra", ".extra/global_sysext", ".extra/global_sysext/C.RAW",
                                                      ".extra/global_sysext/b.raw"}));
  EXPECT_EQ(confext.names(),
            (std::vector<std::string>{".extra", ".extra/global_confext", ".extra/global_confext/a.confext.raw",
                                      ".extra/global_confext/d.CONFEXT.RAW"}));
  std::vector<record> r = read_archive(sysext.archive.iov_base, sysext.archive.iov_len);
  EXPECT_EQ(r[1].mode, 040555u);
  EXPECT_EQ(r[2].mode, 0100444u);

  // One event per call, in call order, each in the register of its own target.
  ASSERT_EQ(fake::tcg2_events().size(), 2u);
  EXPECT_EQ(fake::tcg2_events()[0].index, 13u);
  EXPECT_EQ(fake::tcg2_events()[1].index, 12u);
  EXPECT_EQ(fake::tcg2_events()[1].data, utf16_with_nul(u"Global configuration extension initrd"));
}

TEST_F(CpioDropin, files_are_packed_in_code_unit_order_whatever_the_directory_order) {
  expect_no_leaks();
  // The fake lists a directory in the order of its keys, and "IMAGES" comes before "Images":
  // a.raw is listed first, then Z.raw and the m*.raw, 40 names in all (the name list grows
  // twice on the way).
  fake::file_tree tree = {{u"EFI\\IMAGES\\uki.efi.extra.d\\a.raw", bytes("a")}, {OWN + u"Z.raw", bytes("Z")}};
  std::vector<std::string> want = {".extra", ".extra/sysext", ".extra/sysext/Z.raw", ".extra/sysext/a.raw"};
  for (int i = 38; i-- > 0;) {
    // Counting from 10 keeps two digits, m10 to m47, so that text order equals number order; m9
    // would sort after m10.
    std::string n = "m" + std::to_string(10 + i) + ".raw";
    tree[OWN + std::u16string(n.begin(), n.end())] = bytes(n);
  }
  for (int i = 0; i < 38; i++) want.push_back(".extra/sysext/m" + std::to_string(10 + i) + ".raw");

  outcome o;
  // The two spellings of the directory name the same place, since the lookup ignores case, so the
  // 40 files are found together.
  pack(o, image_on(tree), nullptr, u".raw", u".confext.raw", SYSEXT, u"System extension initrd");
  ASSERT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.names(), want);
  // No TCG2 protocol is installed here. The archive is still delivered, and the preset true must
  // be overwritten.
  EXPECT_FALSE(o.measured) << "no TPM";
  std::vector<record> r = read_archive(o.archive.iov_base, o.archive.iov_len);
  EXPECT_EQ(r[2].contents, "Z");
  // The trailer carries inode 0 and takes no number.
  EXPECT_EQ(r.back().inode, 0u);
  // Two directories and 40 files end at inode 42.
  EXPECT_EQ(r[r.size() - 2].inode, 42u);
}

TEST_F(CpioDropin, nothing_to_pack_is_an_empty_success) {
  struct empty_case {
    const char *name;
    // nullptr for the image's own directory.
    const char16_t *dir;
    fake::file_tree files;
    // Runs after image_on() and breaks the image or its path; nullptr leaves them as built.
    std::function<void(EFI_LOADED_IMAGE_PROTOCOL *, fake::device_path &)> change;
  } cases[] = {
      {"no device handle", nullptr, {{OWN + u"a.cred", bytes("x")}},
       [](EFI_LOADED_IMAGE_PROTOCOL *image, fake::device_path &) { image->DeviceHandle = nullptr; }},
      {"device without a file system", nullptr, {{OWN + u"a.cred", bytes("x")}},
       [](EFI_LOADED_IMAGE_PROTOCOL *image, fake::device_path &) { image->DeviceHandle = fw().image_handle(); }},
      {"image path without a file name", nullptr, {{OWN + u"a.cred", bytes("x")}},
       [](EFI_LOADED_IMAGE_PROTOCOL *image, fake::device_path &path) {
         path = {};
         path.pci(0, 1);
         image->FilePath = path.get();
       }},
      {"no own directory", nullptr, {{u"EFI\\Images\\uki.efi", bytes("MZ")}}, nullptr},
      {"no global directory", u"\\loader\\credentials", {{u"loader\\random-seed", bytes("x")}}, nullptr},
      {"empty directory", nullptr, {{OWN, {}}}, nullptr},
      {"no matching name", nullptr, {{OWN + u"a.txt", bytes("x")}, {OWN + u"d.cred\\x", bytes("x")}}, nullptr},
  };
  for (const empty_case &c : cases) {
    fw().reset();
    fake::install_tcg2();
    EFI_LOADED_IMAGE_PROTOCOL *image = image_on(c.files);
    if (c.change) c.change(image, image_path_);
    outcome o;
    pack(o, image, c.dir, u".cred", nullptr, CREDENTIALS, u"Credentials initrd");
    EXPECT_EQ(o.status, EFI_SUCCESS) << c.name;
    // An empty result is written as null and 0, so a caller can tell it from an archive without
    // looking at the status.
    EXPECT_EQ(o.archive.iov_base, nullptr) << c.name;
    EXPECT_EQ(o.archive.iov_len, 0u) << c.name;
    EXPECT_FALSE(o.measured) << c.name;
    EXPECT_EQ(o.output, "") << c.name;
    // With a TPM present, nothing may be recorded for an archive that does not exist.
    EXPECT_TRUE(fake::tcg2_events().empty()) << c.name;
    EXPECT_TRUE(fw().leaks().empty()) << c.name << fake::describe(fw().leaks());
    EXPECT_EQ(fake::open_file_handles(), 0) << c.name;
  }
}

TEST_F(CpioDropin, unreadable_files_are_skipped_with_a_warning) {
  expect_no_leaks();
  fake::install_tcg2();
  fake::volume_options options;
  // The volume claims a size just above the reader's limit, while the real contents stay one byte
  // long.
  options.file_sizes[OWN + u"bad.cred"] = FILE_READ_MAX + 1;  // refused by the file reader
  options.file_sizes[OWN + u"worse.cred"] = FILE_READ_MAX + 1;
  EFI_LOADED_IMAGE_PROTOCOL *image = image_on(
      {{OWN + u"bad.cred", bytes("x")}, {OWN + u"good.cred", bytes("ok")}, {OWN + u"worse.cred", bytes("x")}},
      options);
  outcome o;
  pack(o, image, nullptr, u".cred", nullptr, CREDENTIALS, u"Credentials initrd");
  ASSERT_EQ(o.status, EFI_SUCCESS);
  // The pattern is anchored at both ends: these two warnings, in name order, and nothing else.
  EXPECT_TRUE(std::regex_search(
      o.output, std::regex(supporttest::message_pattern(
                    "^../src/boot/cpio:#@pack_cpio: Failed to read bad.cred, ignoring: Bad buffer size\r\n"
                    "../src/boot/cpio:#@pack_cpio: Failed to read worse.cred, ignoring: Bad buffer size\r\n$"))))
      << o.output;
  std::vector<record> r = read_archive(o.archive.iov_base, o.archive.iov_len);
  EXPECT_EQ(cpiotest::names(r),
            (std::vector<std::string>{".extra", ".extra/credentials", ".extra/credentials/good.cred"}));
  EXPECT_EQ(r[2].inode, 3u) << "a skipped file takes no inode";
  EXPECT_TRUE(o.measured);

  // When no file can be read the archive still holds the directories and the trailer.
  fake::volume_options all_bad;
  all_bad.file_sizes[u"loader\\credentials\\bad.cred"] = FILE_READ_MAX + 1;
  // The firmware is not reset, so the event of the first archive stays in the log and this one
  // adds the second.
  image = image_on({{u"loader\\credentials\\bad.cred", bytes("x")}}, all_bad);
  outcome none;
  pack(none, image, u"\\loader\\credentials", u".cred", nullptr, CREDENTIALS, u"Global credentials initrd");
  ASSERT_EQ(none.status, EFI_SUCCESS);
  EXPECT_EQ(none.names(), (std::vector<std::string>{".extra", ".extra/credentials"}));
  // ".extra" takes 110 + 7 = 117, padded to 120, and ".extra/credentials" takes 110 + 19 = 129,
  // padded to 132.
  EXPECT_EQ(none.archive.iov_len, 120u + 132u + CPIO_TRAILER_SIZE);
  // An archive of directories alone still counts as an archive and is measured, unlike the case
  // where no name matches.
  EXPECT_TRUE(none.measured);
  ASSERT_EQ(fake::tcg2_events().size(), 2u);
  EXPECT_EQ(fake::tcg2_events()[1].digest, fake::sha256(none.archive.iov_base, none.archive.iov_len));
}

TEST_F(CpioDropin, failures_are_logged_and_leave_the_results_alone) {
  struct failure_case {
    const char *service;
    // 0 arms no fault; that row fails because a plain file stands where the directory should be.
    unsigned nth;
    EFI_STATUS status;
    const char16_t *dir;
    fake::file_tree files;
    const char *message;
  } cases[] = {
      {"Fs.OpenVolume", 1, EFI_DEVICE_ERROR, nullptr, {{OWN + u"a.cred", bytes("x")}},
       "Unable to open root directory: Device error"},
      {"", 0, EFI_SUCCESS, u"\\loader\\credentials", {{u"loader\\credentials", bytes("a file")}},
       "Failed to open extra directory of loaded image: Load error"},
      {"File.Open", 1, EFI_ACCESS_DENIED, u"\\loader\\credentials", {{u"loader\\credentials\\a.cred", bytes("x")}},
       "Failed to open extra directory of loaded image: Access denied"},
      {"File.Read", 1, EFI_DEVICE_ERROR, nullptr, {{OWN + u"a.cred", bytes("x")}},
       "Failed to read extra directory of loaded image: Device error"},
      {"File.Read", 2, EFI_VOLUME_CORRUPTED, nullptr, {{OWN + u"a.cred", bytes("x")}, {OWN + u"b.cred", bytes("y")}},
       "Failed to read extra directory of loaded image: Volume corrupt"},
      {"Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR, nullptr, {{OWN + u"a.cred", bytes("x")}},
       "Unable to add cpio TPM measurement for PCR 12 (Credentials initrd): Device error"},
  };
  for (const failure_case &c : cases) {
    fw().reset();
    fake::install_tcg2();
    EFI_LOADED_IMAGE_PROTOCOL *image = image_on(c.files);
    // Reading directory entries counts as File.Read too. The faults on reads 1 and 2 both hit the
    // listing, the second after one name has been collected, and a listing that breaks off fails
    // the call instead of packing part of the files.
    if (c.nth) fw().fail_at(c.service, c.nth, c.status);
    outcome o;
    pack(o, image, c.dir, u".cred", nullptr, CREDENTIALS, u"Credentials initrd");
    EXPECT_TRUE(EFI_ERROR(o.status)) << c.message;
    // This includes the failed measurement: the archive is complete by then, yet it is freed and
    // not handed out unmeasured.
    EXPECT_TRUE(o.untouched()) << c.message;
    // Anchored, so the failure is reported once and without further messages.
    std::string want = std::string("^../src/boot/cpio:#@pack_cpio: ") + c.message + "\r\n$";
    EXPECT_TRUE(std::regex_search(o.output, std::regex(supporttest::message_pattern(want)))) << o.output;
    EXPECT_TRUE(fw().leaks().empty()) << c.message << fake::describe(fw().leaks());
    EXPECT_EQ(fake::open_file_handles(), 0) << c.message;
  }
}

TEST_F(CpioDropin, every_failing_firmware_call_leaves_nothing_behind) {
  fake::file_tree tree = {{OWN + u"a.cred", bytes("alpha")}, {OWN + u"b.cred", bytes("beta")}};
  for (const char *service :
       {"Fs.OpenVolume", "File.Open", "File.GetInfo", "File.Read", "File.Close", "Tcg2.HashLogExtendEvent"}) {
    fake::sweep_failures(
        service, EFI_DEVICE_ERROR,
        [&] {
          fake::install_tcg2();
          image_on(tree);
        },
        [&](unsigned k) {
          outcome o;
          pack(o, fw().loaded_image(), nullptr, u".cred", nullptr, CREDENTIALS, u"Credentials initrd");
          // Success is possible despite the fault, because a file that cannot be read costs only
          // that file.
          if (o.status == EFI_SUCCESS) {
            // A file that failed to read is left out; the rest is a whole archive.
            std::vector<std::string> names = o.names();
            // The two directory records are there even if both files were skipped.
            EXPECT_GE(names.size(), 2u) << service << " " << k;
          } else {
            EXPECT_EQ(o.status, EFI_DEVICE_ERROR) << service << " " << k;
            EXPECT_TRUE(o.untouched()) << service << " " << k;
          }
          // The archive is pool memory and would be listed by the leak check below; the destructor
          // would run too late.
          o.drop();
          EXPECT_TRUE(fw().leaks().empty()) << service << " " << k << fake::describe(fw().leaks());
          // A Close the fake fails leaves its record open; every other path closes all.
          if (std::string(service) != "File.Close") EXPECT_EQ(fake::open_file_handles(), 0) << service << " " << k;
        });
  }
  // TearDown() expects no open handles, so nothing of the sweep may remain in the fake.
  fw().reset();
}

// A null image is a mistake of the caller and halts, whereas an image with a null DeviceHandle is
// an empty success.
TEST_F(CpioDropin, broken_contracts_halt) {
  iovec out = {};
  bool measured = false;
  EXPECT_HALTS_WITH((void)pack_cpio(nullptr, nullptr, u".cred", nullptr, &CREDENTIALS, u"d", &out, &measured),
                    "Assertion 'loaded_image' failed at ../src/boot/cpio:#@pack_cpio");
}

}  // namespace
