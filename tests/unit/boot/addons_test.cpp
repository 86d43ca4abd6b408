// Addons: which directory entries are loaded and in what order, the verified load of each
// file, the refusals, the contributions of each section, and that every loaded addon is
// unloaded again and nothing is left behind.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "boot/stub.h"
#include "boot/secure-boot.h"
#include "efi/dt-fixup.h"
#include "efi/shim.h"
#include "fdt_builder.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_files.h"
#include "firmware/fake_image.h"
#include "pe_image_builder.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;

// The vendor number in the device path of the test volume. volume() uses it by default, and the
// first test rebuilds the same path from it to compare with what reached LoadImage.
constexpr uint32_t VOLUME_VENDOR = 7;
// Prefixes for names in a file tree: no leading backslash, and a trailing one so a file name can
// be appended. load() takes the same directories the other way round, as in \loader\addons.
const std::u16string GLOBAL = u"loader\\addons\\";
const std::u16string OWN = u"EFI\\Images\\uki.efi.extra.d\\";

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Turns UTF-16 into text that EXPECT_EQ can print. A null pointer gives an empty string, and each
// code unit outside ASCII becomes one '?', so the length is kept.
std::string narrow(const char16_t *s) {
  std::string out;
  for (; s && *s; s++) out += *s < 0x80 ? char(*s) : '?';
  return out;
}

// An addon file with these sections, each holding the text given.
std::vector<uint8_t> addon(const std::vector<std::pair<std::string, std::string>> &sections) {
  // Sections are added in the order of the list, which is why it is a vector of pairs and not a
  // map.
  petest::image img;
  for (const auto &[name, text] : sections) img.add_text(name, text);
  return img.file();
}
std::vector<uint8_t> cmdline_addon(const std::string &text) { return addon({{".cmdline", text}}); }

// A NamedAddon copied into plain values, so that a whole result array can be compared with one
// EXPECT_EQ on both name and bytes.
struct contribution {
  std::string file_name;
  std::vector<uint8_t> contents;
  bool operator==(const contribution &) const = default;
};

// The fixture keeps the in-out arguments of load_addons as members. A second load() in the same
// test therefore starts from the results of the first, and TearDown can free whatever a test left
// in them.
class Addons : public supporttest::SupportTest {
 protected:
  fake::image_loader *loader = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  fake::device_path image_path;
  char16_t *cmdline = nullptr;
  // Each array goes with its count below: null with 0 is the empty state. A null array with any
  // other count breaks that rule, which the last test does on purpose.
  NamedAddon *dt = nullptr, *initrd = nullptr, *ucode = nullptr;
  size_t n_dt = 0, n_initrd = 0, n_ucode = 0;

  void SetUp() override {
    SupportTest::SetUp();
    expect_no_leaks();
    // Starts from an empty override, so that nothing an earlier test put there decides how this
    // test's addons are verified.
    security_override = {};
    // The path is filled in before attach_image() stores its pointer in the loaded image. It is a
    // member, so it stays valid across fresh_firmware().
    image_path.file(u"\\EFI\\Images\\uki.efi");
    attach_image();
  }
  // The running image at \EFI\Images\uki.efi, with the image loader in place.
  void attach_image() {
    loader = &fake::install_image_loader();
    image = fw().loaded_image();
    image->FilePath = image_path.get();
  }
  // A new firmware for the next case of a table.
  void fresh_firmware() {
    // The reset makes the loader and image pointers stale, so attach_image() fetches both again.
    // Call volume() and fail_at() only after this, and free results of the previous case before
    // it.
    reset_firmware();
    attach_image();
  }
  void TearDown() override {
    free_results();
    EXPECT_EQ(fake::live_images(), 0u) << "an addon left loaded";
    EXPECT_EQ(fake::open_file_handles(), 0) << "a file or directory left open";
    SupportTest::TearDown();
  }
  // Frees the results and puts them back in their empty state. Without the reset, a test that
  // calls this itself would have the same memory freed a second time by TearDown.
  void free_results() {
    named_addon_free_array(dt, n_dt);
    named_addon_free_array(initrd, n_initrd);
    named_addon_free_array(ucode, n_ucode);
    mirvane::free(cmdline);
    cmdline = nullptr;
    dt = initrd = ucode = nullptr;
    n_dt = n_initrd = n_ucode = 0;
  }
  // The running image's volume, with a device path unless told otherwise.
  void volume(fake::file_tree files, uint32_t vendor = VOLUME_VENDOR) {
    // The volume is hung on the current loaded image, so it has to be installed again after each
    // fresh_firmware(). A vendor of 0 gives a handle without a device path.
    image->DeviceHandle = fake::install_volume(std::move(files), nullptr, vendor);
  }
  // Calls load_addons for one directory with the fixture's members as results. The members are not
  // cleared first, so texts and arrays from an earlier call are carried on.
  EFI_STATUS load(const std::u16string &dir = u"\\loader\\addons", const char *uname = nullptr) {
    return load_addons(fw().image_handle(), image, dir.c_str(), uname, &cmdline, &dt, &n_dt, &initrd, &n_initrd,
                       &ucode, &n_ucode);
  }
  // The word NULL tells a command line that was never set from one that is set but empty.
  std::string text() const { return cmdline ? narrow(cmdline) : "NULL"; }
  std::string out() const { return fw().output_utf8(); }
  static std::vector<contribution> entries(const NamedAddon *array, size_t n) {
    std::vector<contribution> v;
    for (size_t i = 0; i < n; i++) {
      const uint8_t *p = static_cast<const uint8_t *>(array[i].contents.iov_base);
      // The copy takes exactly iov_len bytes, so zero fill at the end of a section, or a wrong
      // length, shows up in the comparison.
      v.push_back({narrow(array[i].file_name), {p, p + array[i].contents.iov_len}});
    }
    return v;
  }
  bool logged(const std::string &literal) const {
    // A search, not a full match: the message may stand among other output unless the pattern
    // itself is anchored.
    return std::regex_search(out(), std::regex(supporttest::message_pattern(literal)));
  }
};

TEST_F(Addons, texts_join_in_load_order_across_both_directories) {
  // The files are listed with b before a, so the expected "quiet splash" comes from sorting the
  // names and not from the order of the tree.
  volume({{GLOBAL + u"b.addon.efi", cmdline_addon("splash")},
          {GLOBAL + u"a.addon.efi", cmdline_addon("quiet")},
          {OWN + u"c.addon.efi", cmdline_addon("  debug\n")}});
  ASSERT_EQ(load(), EFI_SUCCESS) << out();
  EXPECT_EQ(text(), "quiet splash");
  // No free_results() in between: the second directory's text is appended to "quiet splash". The
  // blanks and the newline around "debug" are trimmed, and one space joins the two.
  ASSERT_EQ(load(u"\\EFI\\Images\\uki.efi.extra.d"), EFI_SUCCESS) << out();
  EXPECT_EQ(text(), "quiet splash debug");
  EXPECT_EQ(out(), "");

  // Each addon is loaded from its own file path on the volume, as a child of the stub,
  // never started, and unloaded again.
  ASSERT_EQ(loader->loads.size(), 3u);
  for (const fake::load_image_call &call : loader->loads) {
    EXPECT_EQ(call.parent, fw().image_handle());
    EXPECT_EQ(call.boot_policy, 0);
    // The file's contents are passed to LoadImage along with its path, so the image is loaded from
    // the bytes already read.
    EXPECT_NE(call.buffer, nullptr);
  }
  std::vector<uint8_t> want = fake::volume_device_path(VOLUME_VENDOR);
  // Drops the 4-byte end node, so that the file's node can follow the volume's path directly.
  want.resize(want.size() - 4);
  std::vector<uint8_t> node = fake::file_path_node(u"\\loader\\addons\\a.addon.efi");
  want.insert(want.end(), node.begin(), node.end());
  const uint8_t *first = reinterpret_cast<const uint8_t *>(loader->loads[0].device_path);
  // Compares only as many bytes as the expected path has; the end node behind it is not looked at.
  // The first load is a.addon.efi because it sorts first.
  EXPECT_EQ(std::vector<uint8_t>(first, first + want.size()), want);
  EXPECT_EQ(loader->starts, 0u);
  EXPECT_EQ(loader->unloads, 3u);
}

TEST_F(Addons, scan_takes_visible_ascii_files_named_addon_efi_in_code_unit_order) {
  // The suffix ".addon.efi" is 10 characters long, so these stems give names of exactly 255 and
  // 256 characters, one on each side of the accepted length.
  const std::u16string long_stem(255 - 10, u'l'), too_long_stem(256 - 10, u'm');
  // Eleven entries, four of them eligible. The suffix matches in any case but must end the name; a
  // leading dot, a directory, a file in a subdirectory, a non-ASCII letter and an overlong name
  // each rule an entry out.
  volume({{GLOBAL + u"b.addon.efi", cmdline_addon("b")},
          {GLOBAL + u"FOO.ADDON.EFI", cmdline_addon("FOO")},
          {GLOBAL + u"a.Addon.Efi", cmdline_addon("a")},
          {GLOBAL + u"foo.addon.efi.bak", cmdline_addon("bak")},
          {GLOBAL + u"foo.efi", cmdline_addon("efi")},
          {GLOBAL + u".hidden.addon.efi", cmdline_addon("hidden")},
          {GLOBAL + u"x.addon.efi\\", {}},
          {GLOBAL + u"x.addon.efi\\inner.addon.efi", cmdline_addon("inner")},
          {GLOBAL + u"caf\u00e9.addon.efi", cmdline_addon("non-ascii")},
          {GLOBAL + long_stem + u".addon.efi", cmdline_addon("255")},
          {GLOBAL + too_long_stem + u".addon.efi", cmdline_addon("256")}});
  ASSERT_EQ(load(), EFI_SUCCESS) << out();
  // Upper case sorts before lower case: ordinal order, not case-folded.
  EXPECT_EQ(text(), "FOO a b 255");
  // Rejected names are dropped during the scan: they never reach LoadImage, rather than being
  // loaded and then ignored.
  EXPECT_EQ(loader->loads.size(), 4u);
}

TEST_F(Addons, nothing_to_scan_is_success_and_leaves_the_results_alone) {
  struct empty_case {
    const char *name;
    bool device;
    bool file_system;
    fake::file_tree files;
  };
  const empty_case cases[] = {
      {"no device handle", false, false, {}},
      {"volume without a file system", true, false, {}},
      {"no addons directory", true, true, {{u"loader\\random-seed", bytes("seed")}}},
      {"no matching names", true, true, {{GLOBAL + u"readme.txt", bytes("x")}, {GLOBAL + u"sub\\", {}}}},
  };
  for (const empty_case &c : cases) {
    fresh_firmware();
    // A case with a file system gets a volume; one with only a device gets a handle that carries a
    // device path and nothing else; the first case gets no handle here at all.
    if (c.file_system)
      volume(c.files);
    else if (c.device)
      image->DeviceHandle = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, image_path.get());
    // An existing command line shows that finding nothing neither clears nor replaces it. It is
    // allocated after the reset, with a function whose result free_results() can free.
    cmdline = xstrdup16(u"kept");
    EXPECT_EQ(load(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(text(), "kept") << c.name;
    EXPECT_EQ(n_dt + n_initrd + n_ucode, 0u) << c.name;
    EXPECT_EQ(out(), "") << c.name;
    EXPECT_TRUE(loader->loads.empty()) << c.name;
    free_results();
    EXPECT_TRUE(fw().leaks().empty()) << c.name;
  }
}

TEST_F(Addons, directory_failures_are_returned_with_their_message) {
  struct failure_case {
    const char *name;
    fake::file_tree files;
    // Null when no failure is injected. The "not a directory" case needs none: its tree has a
    // plain file named loader\addons, and that alone leads to the load error.
    const char *service;
    unsigned nth;
    EFI_STATUS want;
    const char *message;
    const char *written;  // the part of the message the source spells on one line
  };
  const failure_case cases[] = {
      {"root", {{GLOBAL + u"a.addon.efi", cmdline_addon("a")}}, "Fs.OpenVolume", 1, EFI_DEVICE_ERROR,
       "^../src/boot/stub:#@load_addons: Unable to open root directory: Device error\r\n$",
       "Unable to open root directory"},
      {"open", {{GLOBAL + u"a.addon.efi", cmdline_addon("a")}}, "File.Open", 1, EFI_ACCESS_DENIED,
       "^../src/boot/stub:#@load_addons_from_dir: Failed to open addons directory '\\loader\\addons': Access "
       "denied\r\n$",
       "Failed to open addons directory"},
      {"not a directory", {{u"loader\\addons", bytes("file")}}, nullptr, 0, EFI_LOAD_ERROR,
       "@load_addons_from_dir: Failed to open addons directory '\\loader\\addons': Load error\r\n",
       "Failed to open addons directory"},
      {"read", {{GLOBAL + u"a.addon.efi", cmdline_addon("a")}}, "File.Read", 1, EFI_DEVICE_ERROR,
       "^../src/boot/stub:#@load_addons_from_dir: Failed to read addons directory of loaded image: Device "
       "error\r\n$",
       "Failed to read addons directory"},
  };
  for (const failure_case &c : cases) {
    fresh_firmware();
    volume(c.files);
    // The root comes from OpenVolume, so the first File.Open is the one for the addons directory.
    // The failure is armed after the reset, which would otherwise discard it.
    if (c.service) fw().fail_at(c.service, c.nth, c.want);
    EXPECT_EQ(load(), c.want) << c.name;
    EXPECT_TRUE(logged(c.message)) << c.name << ": " << out();
    // The location in front of the message names the line that writes it.
    EXPECT_TRUE(supporttest::located_where_written(out(), c.written)) << c.name;
    EXPECT_TRUE(loader->loads.empty()) << c.name;
    EXPECT_EQ(cmdline, nullptr) << c.name;
    EXPECT_EQ(fake::open_file_handles(), 0) << c.name;
    EXPECT_TRUE(fw().leaks().empty()) << c.name;
  }
}

TEST_F(Addons, device_path_failure_skips_the_rest_of_the_directory) {
  // No device path on the volume's handle.
  volume({{GLOBAL + u"a.addon.efi", cmdline_addon("a")}, {GLOBAL + u"b.addon.efi", cmdline_addon("b")}}, 0);
  // Unlike a refused addon, which is skipped with success, this error is returned. Only
  // a.addon.efi is reported and b.addon.efi is not tried.
  EXPECT_EQ(load(), EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("^../src/boot/stub:#@load_addons: Error making device path for "
                     "\\loader\\addons\\a.addon.efi: Unsupported\r\n$"))
      << out();
  EXPECT_TRUE(loader->loads.empty());

  // A path text whose UCS-2 bytes with the NUL pass 0xFFFB.
  fresh_firmware();
  // A device path node has a 16-bit length that includes its 4-byte header, which leaves 0xFFFB
  // (65531) bytes of text. Here the directory has 32761 characters, "\a.addon.efi" 12 and the NUL
  // 1: 32774 characters, or 65548 bytes.
  const std::u16string dir = u"\\" + std::u16string(32760, u'd');
  // Tree names have no leading backslash, so the first character is cut off.
  volume({{dir.substr(1) + u"\\a.addon.efi", cmdline_addon("a")}});
  EXPECT_EQ(load(dir), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(logged("@load_addons: Error making device path for \\ddd")) << out().substr(0, 200);
  EXPECT_TRUE(loader->loads.empty());
}

TEST_F(Addons, refused_addons_contribute_nothing_and_the_next_one_is_taken) {
  // Lets messages up to debug level through, since the cases look for the reason of each refusal
  // in the output.
  log_max_level = LOG_DEBUG;
  petest::image bad_table;
  bad_table.magic = 0x1234;  // the firmware loads it, the section table reader refuses it
  bad_table.add_text(".cmdline", "bad-table");
  struct refusal_case {
    const char *name;
    std::vector<uint8_t> file;
    const char *message;
  };
  // The last two cases fix the order of the checks. A kernel section earns the UKI message only
  // beside a usable section; with just .osrel next to it, the file already fails for having
  // nothing applicable. An .efifw section alone does not count as applicable either.
  const refusal_case cases[] = {
      {"not an image", bytes("MZ but nothing more"),
       "^../src/boot/stub:#@load_addons: Failed to read 'a.addon.efi' from '\\loader\\addons\\a.addon.efi', "
       "ignoring: Load error\r\n$"},
      {"section table", bad_table.file(),
       "^../src/boot/stub:#@load_addons: Unable to locate embedded .cmdline/.dtb/.dtbauto/.efifw/.initrd/.ucode "
       "sections in a.addon.efi, ignoring: Load error\r\n$"},
      {"no usable section", addon({{".osrel", "ID=x"}, {".splash", "BM"}, {".efifw", "blob"}}),
       "^../src/boot/stub:#@load_addons: No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in "
       "a.addon.efi, ignoring.\r\n$"},
      {"kernel and text", addon({{".tovak", "MZ"}, {".cmdline", "kernel"}}),
       "^../src/boot/stub:#@load_addons: a.addon.efi is a UKI, not an addon, ignoring.\r\n$"},
      {"kernel only", addon({{".tovak", "MZ"}, {".osrel", "ID=x"}}),
       "@load_addons: No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in a.addon.efi, "
       "ignoring.\r\n$"},
  };
  for (const refusal_case &c : cases) {
    fresh_firmware();
    // z.addon.efi sorts after the refused file, so its text "next" proves that the scan went on.
    volume({{GLOBAL + u"a.addon.efi", c.file}, {GLOBAL + u"z.addon.efi", addon({{".cmdline", "next"}})}});
    EXPECT_EQ(load(), EFI_SUCCESS) << c.name;
    EXPECT_TRUE(logged(c.message)) << c.name << ": " << out();
    EXPECT_EQ(text(), "next") << c.name;
    EXPECT_EQ(n_dt + n_initrd + n_ucode, 0u) << c.name;
    EXPECT_EQ(fake::live_images(), 0u) << c.name;
    free_results();
    EXPECT_TRUE(fw().leaks().empty()) << c.name;
  }
}

TEST_F(Addons, uname_is_checked_over_the_addon_section_only) {
  struct uname_case {
    const char *name;
    const char *image_uname;
    std::vector<uint8_t> file;
    bool accepted;
  };
  // The addon's text has to be a prefix of the image's: "6.1" fits "6.1.5", "6.2" does not. If
  // either side has no uname, the check is passed. The explicit length 8 keeps "junk" behind the
  // NUL in the section, and the comparison must stop before it.
  const uname_case cases[] = {
      {"prefix of the image's", "6.1.5", addon({{".uname", "6.1"}, {".cmdline", "x"}}), true},
      {"NUL inside the section", "6.1", addon({{".uname", std::string("6.1\0junk", 8)}, {".cmdline", "x"}}), true},
      {"different", "6.1.5", addon({{".uname", "6.2"}, {".cmdline", "x"}}), false},
      {"addon without .uname", "6.1.5", cmdline_addon("x"), true},
      {"image without .uname", nullptr, addon({{".uname", "6.2"}, {".cmdline", "x"}}), true},
  };
  for (const uname_case &c : cases) {
    fresh_firmware();
    volume({{GLOBAL + u"u.addon.efi", c.file}});
    // A mismatch only drops the addon; the call still succeeds.
    EXPECT_EQ(load(u"\\loader\\addons", c.image_uname), EFI_SUCCESS) << c.name;
    EXPECT_EQ(text(), c.accepted ? "x" : "NULL") << c.name;
    // Compares two booleans, so the message must appear for a refused addon and must be absent for
    // an accepted one.
    EXPECT_EQ(logged("^../src/boot/stub:#@load_addons: .uname mismatch between u.addon.efi and UKI, ignoring\r\n$"),
              !c.accepted)
        << c.name << ": " << out();
    free_results();
  }
}

TEST_F(Addons, sections_become_copies_with_their_memory_size) {
  petest::image img;
  img.add_text(".cmdline", "rw");
  img.add(".initrd", bytes("INITRD"), 4096 + 8);  // the memory size covers the zero fill
  img.add_text(".ucode", "UCODE");
  img.add_text(".dtb", "DTB");
  img.add_text(".osrel", "ID=ignored");
  img.add_text(".splash", "ignored");
  volume({{GLOBAL + u"all.addon.efi", img.file()}, {GLOBAL + u"more.addon.efi", addon({{".ucode", "MORE"}})}});
  ASSERT_EQ(load(), EFI_SUCCESS) << out();

  std::vector<uint8_t> initrd_bytes = bytes("INITRD");
  // The expected copy has the section's memory size of 4104 bytes: the 6 bytes of "INITRD" and
  // then 4098 zeros.
  initrd_bytes.resize(4096 + 8);
  EXPECT_EQ(text(), "rw");
  EXPECT_EQ(entries(initrd, n_initrd), (std::vector<contribution>{{"all.addon.efi", initrd_bytes}}));
  EXPECT_EQ(entries(ucode, n_ucode),
            (std::vector<contribution>{{"all.addon.efi", bytes("UCODE")}, {"more.addon.efi", bytes("MORE")}}));
  EXPECT_EQ(entries(dt, n_dt), (std::vector<contribution>{{"all.addon.efi", bytes("DTB")}}));
  // Every entry owns its own name, and the copies outlive the unloaded images.
  EXPECT_NE(initrd[0].file_name, ucode[0].file_name);
  EXPECT_NE(dt[0].file_name, initrd[0].file_name);
  EXPECT_EQ(fake::live_images(), 0u);
}

TEST_F(Addons, dtbauto_matching_the_machine_takes_precedence_over_dtb) {
  // The firmware's own tree names the machine; a .dtbauto for it is chosen.
  std::vector<uint8_t> firmware = fdttest::board_tree({"acme,frob2"}).bytes();
  // The configuration table holds a pointer to the tree, not a copy, so the vector has to live
  // until load() has returned.
  ASSERT_EQ(bs()->InstallConfigurationTable(const_cast<EFI_GUID *>(&EFI_DTB_TABLE_GUID), firmware.data()),
            EFI_SUCCESS);
  std::vector<uint8_t> matching = fdttest::board_tree({"acme,frob2"}).bytes();
  std::vector<uint8_t> other = fdttest::board_tree({"acme,other"}).bytes();
  petest::image a, b;
  // One addon has .dtb first and the other .dtbauto first, so the order of sections cannot explain
  // the result. For a the matching .dtbauto replaces PLAIN-A; for b the tree is for another
  // machine, so PLAIN-B is used.
  a.add(".dtb", bytes("PLAIN-A"));
  a.add(".dtbauto", matching);
  b.add(".dtbauto", other);
  b.add(".dtb", bytes("PLAIN-B"));
  volume({{GLOBAL + u"a.addon.efi", a.file()}, {GLOBAL + u"b.addon.efi", b.file()}});
  ASSERT_EQ(load(), EFI_SUCCESS) << out();
  EXPECT_EQ(entries(dt, n_dt),
            (std::vector<contribution>{{"a.addon.efi", matching}, {"b.addon.efi", bytes("PLAIN-B")}}));
}

// The first-stage loader's verification: passes only the one signed file.
const std::vector<uint8_t> *signed_addon = nullptr;
unsigned shim_verify_calls = 0;
// The protocol's function gets no context argument, so the accepted file and the call count are
// kept at file scope. The size is compared before the bytes, which keeps memcmp within both
// buffers; with no signed file set, everything is refused.
EFI_STATUS EFIAPI shim_verify(const void *buffer, UINT32 size) {
  shim_verify_calls++;
  bool ok = signed_addon && size == signed_addon->size() && std::memcmp(buffer, signed_addon->data(), size) == 0;
  return ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

TEST_F(Addons, under_secure_boot_the_loader_verifies_each_addon) {
  std::vector<uint8_t> good = cmdline_addon("signed");
  // Points at a local vector, so it is set back to null at the end of the test.
  signed_addon = &good;
  shim_verify_calls = 0;
  fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
  SHIM_LOCK shim_lock = {shim_verify, {}};
  fw().install_protocol(nullptr, SHIM_LOCK_GUID, &shim_lock);
  // The firmware's own verdict is a violation for both files. That "signed" is loaded all the same
  // shows that the shim's approval took the place of that verdict.
  fake::security_protocols &sec = fake::install_security(true, true, EFI_SECURITY_VIOLATION);
  volume({{GLOBAL + u"a.addon.efi", cmdline_addon("unsigned")}, {GLOBAL + u"b.addon.efi", good}});

  ASSERT_EQ(load(), EFI_SUCCESS) << out();
  EXPECT_EQ(text(), "signed");
  EXPECT_TRUE(logged("^../src/boot/stub:#@load_addons: Failed to read 'a.addon.efi' from "
                     "'\\loader\\addons\\a.addon.efi', ignoring: Security violation\r\n$"))
      << out();
  EXPECT_EQ(shim_verify_calls, 2u);
  EXPECT_EQ(sec.security2_calls, 1u);  // the unsigned one fell through to the firmware's check
  // The hooks are in place only during a load: afterwards both security protocols must have
  // something other than the hooks in their function pointers again.
  EXPECT_NE(sec.security2.FileAuthentication, security2_hook);
  EXPECT_NE(sec.security.FileAuthenticationState, security_hook);
  // The refused image got a handle all the same, and was unloaded like the accepted one.
  EXPECT_EQ(loader->unloads, 2u);

  // With the loader's own image loader in charge, or without Secure Boot, the override
  // stays out and the firmware alone decides.
  int shim_loader = 0;
  fw().install_protocol(nullptr, SHIM_IMAGE_LOADER_GUID, &shim_loader);
  free_results();
  shim_verify_calls = 0;
  ASSERT_EQ(load(), EFI_SUCCESS) << out();
  // With the override out, the firmware's violation verdict applies to both addons, the signed one
  // included.
  EXPECT_EQ(text(), "NULL");
  EXPECT_EQ(shim_verify_calls, 0u);

  fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {0});
  // The firmware now accepts everything, so with Secure Boot off both texts arrive in name order
  // and the shim is not asked.
  sec.verdict = EFI_SUCCESS;
  ASSERT_EQ(load(), EFI_SUCCESS) << out();
  EXPECT_EQ(text(), "unsigned signed");
  EXPECT_EQ(shim_verify_calls, 0u);
  signed_addon = nullptr;
}

// HandleProtocol that finds the loaded image of the first addon but not of the second.
EFI_HANDLE stub_handle = nullptr;
unsigned addon_lookups = 0;
decltype(EFI_BOOT_SERVICES::HandleProtocol) real_handle_protocol = nullptr;
EFI_STATUS EFIAPI handle_protocol_losing_second_addon(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
  // The order of the conditions matters: the counter goes up only for a loaded-image lookup on a
  // handle other than the stub's. The first such lookup is for a.addon.efi, the second, which
  // fails, for b.addon.efi.
  if (handle != stub_handle && std::memcmp(guid, &EFI_LOADED_IMAGE_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0 &&
      ++addon_lookups == 2)
    return EFI_UNSUPPORTED;
  return real_handle_protocol(handle, guid, interface);
}

TEST_F(Addons, missing_loaded_image_protocol_unloads_the_addon_and_ends_the_directory) {
  volume({{GLOBAL + u"a.addon.efi", addon({{".cmdline", "a"}, {".initrd", "A"}})},
          {GLOBAL + u"b.addon.efi", cmdline_addon("b")},
          {GLOBAL + u"c.addon.efi", cmdline_addon("c")}});
  stub_handle = fw().image_handle();
  addon_lookups = 0;
  // Saved before the replacement goes in; otherwise the wrapper would forward to itself without
  // end.
  real_handle_protocol = bs()->HandleProtocol;
  bs()->HandleProtocol = handle_protocol_losing_second_addon;
  EFI_STATUS status = load();
  // Restored before the checks, so that they and TearDown run with the normal service.
  bs()->HandleProtocol = real_handle_protocol;
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("^../src/boot/stub:#@load_addons: Failed to find protocol in b.addon.efi: Unsupported\r\n$"))
      << out();
  // The first addon's contributions stay; the third is never loaded.
  EXPECT_EQ(text(), "a");
  EXPECT_EQ(entries(initrd, n_initrd), (std::vector<contribution>{{"a.addon.efi", bytes("A")}}));
  // b.addon.efi was already loaded when its lookup failed, so it counts among the loads and must
  // be unloaded too.
  EXPECT_EQ(loader->loads.size(), 2u);
  EXPECT_EQ(loader->unloads, 2u);
}

TEST_F(Addons, contract_violations_halt) {
  EXPECT_HALTS_WITH((void)load_addons(nullptr, image, u"\\loader\\addons", nullptr, &cmdline, &dt, &n_dt, &initrd,
                                      &n_initrd, &ucode, &n_ucode),
                    "Assertion 'stub_image' failed at ../src/boot/stub:#@load_addons");
  n_dt = 1;  // an array of NULL with a count
  volume({{GLOBAL + u"a.addon.efi", addon({{".dtb", "DTB"}})}});
  EXPECT_HALTS_WITH((void)load(), "Assertion 'p || old_size == 0' failed at ../src/boot/stub:#@load_addons");
  // Back to the empty state; otherwise TearDown would pass a null array with a count of 1 to be
  // freed.
  n_dt = 0;
}

}  // namespace
