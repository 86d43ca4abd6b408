// The entry point and the main flow: globals, guard seeding, the failures that end the
// flow and the pause after a failed boot.
#include "boot/stub.h"

#include <algorithm>
#include <string>

#include "boot/devicetree.h"
#include "fdt_builder.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_files.h"
#include "firmware/fake_image.h"
#include "firmware/fake_tcg2.h"
#include "pe_image_builder.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

// The base SetUp points ST, BS and RT at the fake; clearing them here makes a test fail if
// stub_entry relies on values it did not set. Until the entry point runs, tests reach the firmware
// through st(), bs() and rt(). reset_firmware() fills the globals again, so a second boot within
// one test does not start from null.
class Stub : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    // The entry point sets these itself.
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;
  }
};

// Fails the first thing the main flow asks for, so the boot has one message to show. The guard
// starts at its built-in value, which makes the seeding visible as a change, and the status of the
// failed call must come back from the entry point unchanged.
TEST_F(Stub, missing_loaded_image_ends_the_boot_after_the_pause) {
  expect_no_leaks();
  stack_guard = STACK_GUARD_BUILTIN;
  fw().fail_at("HandleProtocol", 1, EFI_UNSUPPORTED);

  EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_UNSUPPORTED);

  EXPECT_EQ(ST, st());
  EXPECT_EQ(BS, bs());
  EXPECT_EQ(RT, rt());
  EXPECT_NE(stack_guard, STACK_GUARD_BUILTIN) << "the guard was seeded";
  std::string out = fw().output_utf8();
  // The prefix "../src/boot/stub:" is 17 characters long; the line number after it is left out so
  // that edits to the source do not break the test.
  EXPECT_EQ(out.substr(0, 17), "../src/boot/stub:");
  EXPECT_NE(out.find("@run: Error getting a LoadedImageProtocol handle: Unsupported\r\n"), std::string::npos) << out;
  // The pause is 2.5 s for each printed message, in microseconds, and it sets the message counter
  // back to 0, which the next check relies on.
  EXPECT_EQ(fw().stalls(), std::vector<UINTN>{2'500'000}) << "one message, 2.5 s";
  EXPECT_EQ(printed_message_count, 0u);
  // The guard is a global that outlives this test, so the seeded value is replaced by the start
  // value again.
  stack_guard = STACK_GUARD_BUILTIN;
}

// The stub's own loaded image, laid out as the firmware loads it.
struct loaded_stub {
  // ImageBase points into this buffer, so the object has to stay in scope until stub_entry has
  // returned.
  std::vector<uint8_t> memory;
  // Takes the image in its in-memory layout, not its file layout, because the stub finds its
  // sections at their virtual addresses. Build it after reset_firmware(), which goes back to a
  // fresh boot.
  explicit loaded_stub(const petest::image &img) : memory(img.memory()) {
    fw().loaded_image()->ImageBase = memory.data();
    fw().loaded_image()->ImageSize = memory.size();
  }
};

// The smallest stub: a .text section and no kernel. Tests append sections to it, and the order of
// the calls becomes the order of the section table, which decides which profile a section belongs
// to.
petest::image stub_image() {
  petest::image img;
  img.add_text(".text", std::string(64, 'x'));
  return img;
}

// Each case boots a different image and names the place where the boot must end. A null message
// stands for the case that gets past the section search and is refused by the kernel hand-off
// instead.
TEST_F(Stub, image_without_usable_sections_ends_the_boot) {
  struct section_case {
    const char *name;
    std::vector<uint8_t> memory;
    EFI_STATUS want;
    const char *message;
  };
  petest::image no_kernel = stub_image();
  // Has a section the stub knows but no kernel in any part of the table, so the search itself must
  // fail.
  no_kernel.add_text(".cmdline", "quiet");
  petest::image profiles_only = stub_image();
  profiles_only.add_text(".profile", "ID=a");
  profiles_only.add_text(".tovak", "MZ");  // in a profile, not a base section
  const section_case cases[] = {
      {"not a PE image", std::vector<uint8_t>(4096, 0x5A), EFI_LOAD_ERROR,
       "@find_sections: Unable to locate PE section table: Load error\r\n"},
      {"no .tovak", no_kernel.memory(), EFI_NOT_FOUND, "@find_sections: Image lacks .tovak section.\r\n"},
      // The two-byte "kernel" is found and handed over, and refused there.
      {"kernel only in profile 0", profiles_only.memory(), EFI_LOAD_ERROR, nullptr},
  };
  for (const section_case &c : cases) {
    // Every case needs a fresh firmware: console output and the leak list would otherwise carry
    // over from the case before.
    reset_firmware();
    // The cases are const while ImageBase needs a writable pointer, hence the copy. loaded_stub
    // cannot be used here because the first case is a plain buffer and not a petest::image.
    std::vector<uint8_t> memory = c.memory;
    fw().loaded_image()->ImageBase = memory.data();
    fw().loaded_image()->ImageSize = memory.size();
    EXPECT_EQ(stub_entry(fw().image_handle(), st()), c.want) << c.name;
    std::string out = fw().output_utf8();
    if (c.message) {
      EXPECT_EQ(out.substr(0, 17), "../src/boot/stub:") << c.name;
      EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    } else {
      // rfind with start position 0 can match at the very beginning alone, so this asks whether
      // the output starts with the text. It also shows that nothing was logged before the
      // hand-off's message.
      EXPECT_EQ(out.rfind("../src/boot/tovak:", 0), 0u) << c.name << ": " << out;
      EXPECT_NE(out.find("@tovak_exec: Bad kernel image: Load error\r\n"), std::string::npos) << c.name << ": " << out;
    }
    EXPECT_TRUE(fw().leaks().empty()) << c.name << ": " << fake::describe(fw().leaks());
  }
}

// Boots the same image twice, without and with .uname, and compares the number of pool
// allocations. The difference shows that the copy was made; the leak check shows that it was given
// back.
TEST_F(Stub, uname_copy_is_released_by_the_clean_up) {
  expect_no_leaks();
  petest::image img = stub_image();
  img.add_text(".tovak", "MZ");
  unsigned without_uname = 0;
  {
    loaded_stub stub(img);
    EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR);  // the hand-off refuses "MZ"
    // Read before reset_firmware(), which starts the count of the second boot afresh.
    without_uname = fw().calls("AllocatePool");
  }
  reset_firmware();
  img.add(".uname", {'6', '.', '1', 0, 'x'});
  loaded_stub stub(img);
  EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR);
  // If the first boot makes N allocations, this one must make N + 2. No TPM is installed in this
  // test, so the description is counted even though no event is logged.
  EXPECT_EQ(fw().calls("AllocatePool"), without_uname + 2) << "the copy of .uname and its measurement's description";
}

std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// Works for ASCII alone: each character becomes the low byte of a little-endian UTF-16 unit with a
// zero high byte. "11" gives 31 00 31 00 00 00, six bytes with the terminator.
std::vector<uint8_t> utf16_with_nul(const std::string &ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) out.insert(out.end(), {uint8_t(c), 0});
  out.insert(out.end(), {0, 0});
  return out;
}

// Each measured section leaves two events, first its name and then its contents. The sections are
// added in a different order than they are expected, so the test fails if the stub measures them
// as they come in the image.
TEST_F(Stub, sections_are_measured_into_pcr_11_in_table_order_without_pcrsig) {
  expect_no_leaks();
  constexpr UINT32 EV_IPL = 0x0D;
  fake::install_tcg2();
  petest::image img = stub_image();
  // Appended out of table order; .pcrsig present but never measured.
  img.add_text(".cmdline", "quiet");
  img.add_text(".pcrsig", "{}");
  img.add_text(".osrel", "ID=test");
  img.add_text(".tovak", "MZ");
  img.add(".uname", {'6', '.', '1'}, 0x20);  // measured as loaded: its whole virtual size
  loaded_stub stub(img);
  EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR);

  struct expected_event {
    std::string name;
    std::vector<uint8_t> measured;
  };
  std::vector<uint8_t> uname_loaded = {'6', '.', '1'};
  // The section has 3 raw bytes and a virtual size of 0x20, so the digest covers the 3 bytes and
  // 29 zeros after them.
  uname_loaded.resize(0x20);
  const expected_event want[] = {
      {".tovak", bytes_of("MZ")}, {".osrel", bytes_of("ID=test")}, {".cmdline", bytes_of("quiet")},
      {".uname", uname_loaded},
  };
  const auto &events = fake::tcg2_events();
  // Four sections make eight events, which rules out extra ones for .pcrsig or .text. The check
  // has to stop the test because the loop indexes the events in pairs.
  ASSERT_EQ(events.size(), 2 * std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    // The digest of the name covers its 8-bit form with the terminator, 7 bytes for ".tovak",
    // while the event's description holds the same name in UTF-16. The explicit one-character
    // string is needed because appending "\0" as a literal would add nothing.
    std::string name_with_nul = want[i].name + std::string(1, '\0');
    // Section i owns events 2i and 2i + 1; .cmdline, the third entry, is checked against events 4
    // and 5.
    const fake::measured_event &name_event = events[2 * i], &data_event = events[2 * i + 1];
    EXPECT_EQ(name_event.index, 11u) << want[i].name;
    EXPECT_EQ(name_event.type, EV_IPL) << want[i].name;
    EXPECT_EQ(name_event.digest, fake::sha256(name_with_nul.data(), name_with_nul.size())) << want[i].name;
    EXPECT_EQ(name_event.data, utf16_with_nul(want[i].name)) << "described by the name";
    EXPECT_EQ(data_event.index, 11u);
    EXPECT_EQ(data_event.digest, fake::sha256(want[i].measured.data(), want[i].measured.size())) << want[i].name;
    EXPECT_EQ(data_event.data, utf16_with_nul(want[i].name));
  }
}

// The image has a kernel in its base part and two profiles, numbered 0 and 1, that each bring a
// command line. The number after '@' in the load options picks the profile.
TEST_F(Stub, profile_argument_selects_sections_and_is_measured_into_pcr_12) {
  petest::image img = stub_image();
  img.add_text(".tovak", "MZ");  // base
  img.add_text(".profile", "ID=first");
  img.add_text(".cmdline", "first");
  img.add_text(".profile", "ID=second");
  img.add_text(".cmdline", "second");
  struct profile_case {
    const char16_t *options;  // nullptr: no load options
    EFI_STATUS want;
    const char *measured_text;  // nullptr: no profile event
    const char *message;        // nullptr: ends in the hand-off
  };
  // No options and "@0" behave alike and leave no event; "@1" is measured as the text "1". "@2" is
  // one past the last profile and ends the boot, whereas 4294967295, the largest 32-bit number,
  // has no profile either but goes on to the hand-off and is measured.
  const profile_case cases[] = {
      {nullptr, EFI_LOAD_ERROR, nullptr, nullptr},
      {u"@0", EFI_LOAD_ERROR, nullptr, nullptr},
      {u"@1", EFI_LOAD_ERROR, "1", nullptr},
      {u"@4294967295", EFI_LOAD_ERROR, "4294967295", nullptr},
      {u"@2", EFI_NOT_FOUND, nullptr, "@find_sections: Unable to locate embedded per-profile PE sections: Not found\r\n"},
  };
  for (const profile_case &c : cases) {
    reset_firmware();
    fake::install_tcg2();
    loaded_stub stub(img);
    // LoadOptions points into this writable copy, so it is declared in the loop body and lives
    // until the boot is over.
    std::u16string options = c.options ? c.options : u"";
    if (c.options) {
      fw().loaded_image()->LoadOptions = options.data();
      // The size is in bytes and includes the terminator: "@1" takes (2 + 1) * 2 = 6.
      fw().loaded_image()->LoadOptionsSize = UINT32((options.size() + 1) * sizeof(char16_t));
    }
    const char *name = c.measured_text ? c.measured_text : "-";
    EXPECT_EQ(stub_entry(fw().image_handle(), st()), c.want) << name;
    if (c.message) EXPECT_NE(fw().output_utf8().find(c.message), std::string::npos) << fw().output_utf8();

    // Holds pointers into the fake's event list, which are good as long as no further boot adds to
    // it or resets it.
    std::vector<const fake::measured_event *> pcr12;
    for (const fake::measured_event &e : fake::tcg2_events())
      if (e.index == 12) pcr12.push_back(&e);
    if (!c.measured_text) {
      EXPECT_TRUE(pcr12.empty()) << name;
      continue;
    }
    // Unlike a section name, the profile number is hashed in its UTF-16 form with the terminator:
    // "1" is hashed as 31 00 00 00.
    std::vector<uint8_t> text = utf16_with_nul(c.measured_text);
    ASSERT_FALSE(pcr12.empty()) << name;
    EXPECT_EQ(pcr12[0]->digest, fake::sha256(text.data(), text.size())) << "the first PCR 12 event is the profile";
    EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
  }
}

// Turns down every tree it is offered. The status matters, since the log is expected to spell it
// as "Invalid parameter".
EFI_STATUS EFIAPI refusing_fixup(EFI_DT_FIXUP_PROTOCOL *, VOID *, UINTN *, UINT32) { return EFI_INVALID_PARAMETER; }

// A failed kernel start puts the firmware's tree back and frees the embedded tree's
// pages, also when its installation failed after they were allocated.
TEST_F(Stub, failed_start_restores_the_firmware_devicetree) {
  struct dt_case {
    const char *name;
    bool fixup_refuses;
    const char *message;  // nullptr: installed without a word
  };
  const dt_case cases[] = {
      {"installed", false, nullptr},
      {"fixup refuses", true,
       "@install_embedded_devicetree: Error loading embedded devicetree, ignoring: Invalid parameter\r\n"},
  };
  // Table installations of the same boot without a .dtb, to count the tree's own.
  unsigned baseline = 0;
  {
    reset_firmware();
    petest::image img = stub_image();
    img.add_text(".tovak", "MZ");
    loaded_stub stub(img);
    EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR);
    baseline = fw().calls("InstallConfigurationTable");
  }
  for (const dt_case &c : cases) {
    reset_firmware();
    // Plays the firmware's own tree. The test compares its address with the table that is
    // installed after the boot.
    int firmware_tree = 0;
    // This call goes through the fake's counter too; it is the 1 in the sum at the end of the
    // loop.
    ASSERT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &firmware_tree), EFI_SUCCESS);
    EFI_DT_FIXUP_PROTOCOL fixup = {EFI_DT_FIXUP_PROTOCOL_REVISION, refusing_fixup};
    if (c.fixup_refuses) fw().install_protocol(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &fixup);
    petest::image img = stub_image();
    img.add_text(".tovak", "MZ");
    img.add(".dtb", fdttest::board_tree({"acme,board"}).bytes());
    loaded_stub stub(img);
    EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR) << c.name << ": ends in the hand-off";
    std::string out = fw().output_utf8();
    if (c.message)
      EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    else
      EXPECT_EQ(out.find("devicetree"), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(fw().configuration_table(EFI_DTB_TABLE_GUID), &firmware_tree) << c.name;
    unsigned tree_installs = c.fixup_refuses ? 1 : 2;  // the restore, after the copy's own
    // With the tree installed the sum is 1 + baseline + 2, for the copy and for the restore. When
    // the fixup refuses, the copy is never installed and the restore alone is added.
    EXPECT_EQ(fw().calls("InstallConfigurationTable"), 1 + baseline + tree_installs) << c.name;
    EXPECT_TRUE(fw().leaks().empty()) << c.name << ": " << fake::describe(fw().leaks());
  }
}

// The boot with devicetree addons a.addon.efi and b.addon.efi over the image's own .dtb.
struct addon_tree_boot {
  // The loaded image keeps raw pointers to both members, so the object must outlive the boot.
  std::vector<uint8_t> memory;
  fake::device_path path;
  addon_tree_boot() {
    petest::image img = stub_image();
    img.add_text(".tovak", "MZ");
    img.add(".dtb", fdttest::board_tree({"acme,base"}).bytes());
    memory = img.memory();
    fake::install_image_loader();
    fake::install_tcg2();
    EFI_LOADED_IMAGE_PROTOCOL *image = fw().loaded_image();
    image->ImageBase = memory.data();
    image->ImageSize = memory.size();
    path.file(u"\\EFI\\Images\\uki.efi");
    image->FilePath = path.get();
    // The addons lie on the volume the stub was loaded from. The later checks expect a.addon.efi
    // to be handled before b.addon.efi.
    image->DeviceHandle = fake::install_volume({{u"loader\\addons\\a.addon.efi", addon_with_tree("acme,a")},
                                                {u"loader\\addons\\b.addon.efi", addon_with_tree("acme,b")}},
                                               nullptr, 7);
  }
  // Returns the file layout, because an addon is read from the volume and goes through the image
  // loader, while the stub itself is presented as already loaded.
  static std::vector<uint8_t> addon_with_tree(const char *compatible) {
    petest::image addon;
    addon.add(".dtb", fdttest::board_tree({compatible}).bytes());
    return addon.file();
  }
};

// Index (from 1) of the HashLogExtendEvent call that measures the named addon's tree.
size_t addon_tree_measurement(const char *file_name) {
  // The addon's file name is expected at the end of the event's description, so the tails are
  // compared. The size check comes first, as end() minus the name's length would otherwise point
  // before the start of a shorter description.
  std::vector<uint8_t> name = utf16_with_nul(file_name);
  const auto &events = fake::tcg2_events();
  for (size_t i = 0; i < events.size(); i++)
    if (events[i].index == 12 && events[i].data.size() >= name.size() &&
        std::equal(name.begin(), name.end(), events[i].data.end() - name.size()))
      return i + 1;
  // Calls are counted from 1, so 0 is free to mean that there is no such event.
  return 0;
}

const char *installed_compatible() {
  void *table = fw().configuration_table(EFI_DTB_TABLE_GUID);
  return table ? devicetree_get_compatible(table) : "(no table)";
}

// Runs the same boot twice. The first run succeeds in measuring and yields the numbers the second
// one needs: which measurement belongs to the first addon, and how many table installations a full
// run makes.
TEST_F(Stub, addon_trees_go_on_top_and_a_failed_measurement_stops_the_rest) {
  unsigned installs_unmeasured_run = 0;
  size_t first_addon_event = 0;
  {
    addon_tree_boot boot;
    // Taken after the set-up so that the difference covers the boot alone.
    unsigned before = fw().calls("InstallConfigurationTable");
    EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR);
    installs_unmeasured_run = fw().calls("InstallConfigurationTable") - before;
    first_addon_event = addon_tree_measurement("a.addon.efi");
    // Must stop the test on failure, because the number is used below to choose the call that
    // fails.
    ASSERT_NE(first_addon_event, 0u) << "the first addon tree is measured";
    EXPECT_EQ(addon_tree_measurement("b.addon.efi"), first_addon_event + 1) << "then the second, in load order";
    // The clean-up undoes the latest installation only: b's pages go, a's tree is the
    // table again, and the earlier copies stay allocated.
    EXPECT_STREQ(installed_compatible(), "acme,a");
    // Three copies were allocated: the embedded tree, a's and b's. The clean-up frees b's, which
    // leaves two.
    EXPECT_EQ(fw().leaks().size(), 2u) << fake::describe(fw().leaks());
  }

  reset_firmware();
  addon_tree_boot boot;
  // The call number from the first run fits here because both boots make the same calls up to that
  // measurement.
  fw().fail_at("Tcg2.HashLogExtendEvent", unsigned(first_addon_event), EFI_DEVICE_ERROR);
  unsigned before = fw().calls("InstallConfigurationTable");
  EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR);
  std::string out = fw().output_utf8();
  EXPECT_NE(out.find("@install_addon_devicetrees: Unable to extend PCR 12 with DTB addon 'a.addon.efi': "),
            std::string::npos)
      << out;
  EXPECT_EQ(addon_tree_measurement("b.addon.efi"), 0u) << "the second addon is not measured";
  // The trees of a full run account for four installations: embedded, a, b and the restore. Here
  // b's is missing, so the total is one lower.
  EXPECT_EQ(fw().calls("InstallConfigurationTable") - before, installs_unmeasured_run - 1)
      << "nor installed";
  // The first addon tree stays installed though unmeasured until the clean-up puts the
  // embedded tree back and frees the addon's pages; the embedded copy stays allocated.
  EXPECT_STREQ(installed_compatible(), "acme,base");
  ASSERT_EQ(fw().leaks().size(), 1u) << fake::describe(fw().leaks());
  EXPECT_EQ(fw().leaks()[0].memory_type, EfiACPIReclaimMemory);
}

// The embedded tree's copy is never installed; the addons' installations that follow
// take the record over, and the copy must not be lost on the way.
TEST_F(Stub, a_tree_that_failed_to_install_is_freed_before_the_next_one) {
  addon_tree_boot boot;
  // No seed table on this machine: the embedded tree's is the first installation.
  fw().fail_at("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR);
  EXPECT_NE(fw().output_utf8().find("Error loading embedded devicetree, ignoring: Out of resources"),
            std::string::npos);
  // The clean-up frees b's tree and puts a's back: a's copy is all that stays.
  EXPECT_STREQ(installed_compatible(), "acme,a");
  ASSERT_EQ(fw().leaks().size(), 1u) << fake::describe(fw().leaks());
  // Comparing the address proves that the remaining pages are those of the tree in use and not the
  // lost embedded copy.
  EXPECT_EQ(fw().leaks()[0].address, reinterpret_cast<uint64_t>(fw().configuration_table(EFI_DTB_TABLE_GUID)));
}

// Boots the same image without and with a TPM, to show that the PCR variables follow from what was
// really measured and that a missing TPM does not end the boot.
TEST_F(Stub, without_a_tpm_the_boot_goes_on_and_claims_no_pcr) {
  petest::image img = stub_image();
  img.add_text(".tovak", "MZ");
  loaded_stub stub(img);
  EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR) << "ends in the hand-off, not before";
  EXPECT_TRUE(fake::tcg2_events().empty());
  for (const char16_t *name : {u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                               u"StubPcrInitRDConfExts"})
    EXPECT_FALSE(fw().get_variable(name, LOADER_VENDOR_GUID).has_value()) << "nothing measured, nothing claimed";

  // With a TPM every section is measured: the image's PCR is announced.
  reset_firmware();
  fake::install_tcg2();
  // A second object is needed because the reset firmware has a new loaded image record to fill in.
  loaded_stub again(img);
  EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR);
  auto kernel_image = fw().get_variable(u"StubPcrKernelImage", LOADER_VENDOR_GUID);
  ASSERT_TRUE(kernel_image.has_value());
  EXPECT_EQ(kernel_image->data, utf16_with_nul("11"));
}

}  // namespace
