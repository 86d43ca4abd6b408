// The Loader*, Stub* and StubPcr* variables: names, vendor, attributes and exact bytes;
// boot-manager values kept; values computed only when needed; URIs from the device's
// path; firmware and TPM texts; the keyboard layout's language from HII; failures that
// leave a variable missing and the others written.
#include "boot/export-vars.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/pe.h"
#include "boot/stub.h"
#include "efi/device-path.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_hii.h"
#include "firmware/fake_smbios_table.h"
#include "firmware/fake_tcg2.h"
#include "pe_image_builder.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

// This is the exact attribute set expected of the variables. Without EFI_VARIABLE_NON_VOLATILE a
// value lasts only for this boot, and expect_text compares for equality, so one extra bit fails a
// test.
constexpr UINT32 VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID PART_UUID = {0x1a2b3c4d, 0x5e6f, 0x7a8b, {0x9c, 0xad, 0xbe, 0xcf, 0xd0, 0xe1, 0xf2, 0x03}};
// The text form of PART_UUID prints the first three fields as numbers and the last eight bytes in
// order: 0x1a2b3c4d gives 1A2B3C4D, while 0x9c, 0xad gives 9CAD. Text made from the raw
// little-endian bytes would begin 4D3C2B1A instead.
constexpr char16_t PART_UUID_TEXT[] = u"1A2B3C4D-5E6F-7A8B-9CAD-BECFD0E1F203";
constexpr char16_t IMAGE_PATH[] = u"\\EFI\\Images\\uki.efi";
constexpr char URI[] = "http://boot.example/images/uki.efi";

// The vector starts zeroed and one char16_t longer than the text, so the copy leaves a UTF-16 NUL
// at the end. u"0" becomes 30 00 00 00, and even u"" yields two bytes, which differs from a
// variable with no data.
std::vector<uint8_t> text_bytes(std::u16string_view s) {
  std::vector<uint8_t> b((s.size() + 1) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

// No NUL is added: the text in a URI node is bounded by the node's length alone.
std::vector<uint8_t> uri_body(std::string_view uri) { return {uri.begin(), uri.end()}; }

// An empty optional means the variable does not exist. One that exists without data comes back
// with an empty data vector, and the tests rely on that difference.
std::optional<fake::variable> loader_variable(std::u16string_view name) {
  return fw().get_variable(name, LOADER_VENDOR_GUID);
}

void put_text(std::u16string_view name, std::u16string_view value) {
  fw().put_variable(name, LOADER_VENDOR_GUID, VOLATILE, text_bytes(value));
}

class ExportVars : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    expect_no_leaks();
  }
  // The image's device: a GPT partition on a PCI disk, reached over a URI.
  void set_device(fake::device_path &path) {
    // The null handle asks for a new one. The protocol is given a pointer into the path, so the
    // path object has to outlive each lookup through device_.
    device_ = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, path.get());
    fw().loaded_image()->DeviceHandle = device_;
  }
  // Tests call this again after each reset_firmware(), since the handle and the loaded image's
  // fields have to be set anew. The paths themselves are built once, because the builders append:
  // a second run would add the same nodes again.
  void boot_from_partition_and_uri() {
    if (!built_) build_paths();
    set_device(device_path_);
    fw().loaded_image()->FilePath = file_path_.get();
  }
  void build_paths() {
    built_ = true;
    // One path carries both a URI node and a partition node, so a single device gives values to
    // the partition and the URL variables alike.
    device_path_.pci(0, 3).node(MESSAGING_DEVICE_PATH, MSG_URI_DP, uri_body(URI)).hard_drive(1, 2048, 4096,
                                                                                            PART_UUID);
    file_path_.file(IMAGE_PATH);
  }
  // The ASSERT leaves only this helper, not the calling test. It is needed before v is
  // dereferenced, and the caller goes on with its next check.
  void expect_text(std::u16string_view name, std::u16string_view value) {
    std::optional<fake::variable> v = loader_variable(name);
    std::string n(name.begin(), name.end());
    ASSERT_TRUE(v) << n;
    EXPECT_EQ(v->attributes, VOLATILE) << n;
    EXPECT_EQ(v->data, text_bytes(value)) << n;
  }
  void expect_absent(std::u16string_view name) {
    EXPECT_FALSE(loader_variable(name)) << std::string(name.begin(), name.end());
  }

  // These are members, not locals, because the firmware and the loaded image keep raw pointers
  // into them while a test runs.
  fake::device_path device_path_, file_path_;
  EFI_HANDLE device_ = nullptr;
  bool built_ = false;
};

// The store lists variables in the order they were first written, so comparing names by index
// checks the order of the writes as well as the complete set.
TEST_F(ExportVars, every_variable_is_written_in_order_on_a_fresh_boot) {
  boot_from_partition_and_uri();
  fake::install_tcg2();
  // SHA-256 is bit 1 and SHA-384 is bit 2 of the bank mask, so 0x2 | 0x4 gives the 0x00000006
  // expected below.
  fake::tcg2_set_capability({.active_pcr_banks = EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SHA384});
  fake::install_hii_database({fake::keyboard_layout_record({u"de-CH Swiss German", u"en-US English"})});

  export_common_variables(fw().loaded_image());
  export_stub_variables(fw().loaded_image(), 0);

  struct expected {
    std::u16string name, value;
  };
  // The order here is the write order that the index loop checks. StubFeatures has an empty text
  // only to keep its place: its value is binary and is compared separately.
  const expected texts[] = {
      {u"LoaderDevicePartUUID", PART_UUID_TEXT},
      {u"LoaderDeviceURL", u"http://boot.example/images/uki.efi"},
      {u"LoaderImageIdentifier", IMAGE_PATH},
      {u"LoaderFirmwareInfo", u"Fake Firmware 1.00"},
      {u"LoaderFirmwareType", u"UEFI 2.70"},
      {u"LoaderTpm2ActivePcrBanks", u"0x00000006"},
      {u"LoaderKeyboardLayout", u"de-CH"},
      {u"StubInfo", u"mirvane-stub 262.1-1.bv46"},
      {u"StubFeatures", u""},
      {u"StubProfile", u"0"},
      {u"StubDevicePartUUID", PART_UUID_TEXT},
      {u"StubDeviceURL", u"http://boot.example/images/uki.efi"},
      {u"StubImageIdentifier", IMAGE_PATH},
  };
  std::vector<std::u16string> names;
  for (const fake::variable &v : fw().variables())
    if (efi_guid_equal(v.vendor, LOADER_VENDOR_GUID)) names.push_back(v.name);
  // This has to be an ASSERT: with more names than expected, the loop would index past the end of
  // texts.
  ASSERT_EQ(names.size(), std::size(texts));
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(names[i], texts[i].name) << "write " << i;
    if (texts[i].name != u"StubFeatures") expect_text(texts[i].name, texts[i].value);
  }

  std::optional<fake::variable> features = loader_variable(u"StubFeatures");
  ASSERT_TRUE(features);
  EXPECT_EQ(features->attributes, VOLATILE);
  // The mask is a 64-bit little-endian number: ff 1f 00... is 0x1fff, bits 0 to 12. A change to
  // the advertised features has to change these bytes too.
  EXPECT_EQ(features->data, (std::vector<uint8_t>{0xff, 0x1f, 0, 0, 0, 0, 0, 0}));
}

// The two families follow opposite rules. A Loader* value already present belongs to the boot
// manager and stays, while a Stub* value describes this stub and is replaced even when an earlier
// one exists.
TEST_F(ExportVars, values_a_boot_manager_left_are_kept_and_not_computed) {
  boot_from_partition_and_uri();
  fake::install_tcg2();
  fake::install_hii_database({fake::keyboard_layout_record({u"en-US English"})});
  const char16_t *loader_names[] = {u"LoaderDevicePartUUID",     u"LoaderDeviceURL",     u"LoaderImageIdentifier",
                                    u"LoaderFirmwareInfo",       u"LoaderFirmwareType",
                                    u"LoaderTpm2ActivePcrBanks", u"LoaderKeyboardLayout"};
  for (const char16_t *name : loader_names) put_text(name, u"from the boot manager");
  // Even an empty value counts as set.
  fw().put_variable(u"LoaderDeviceURL", LOADER_VENDOR_GUID, VOLATILE, {});
  // These two get overwritten, unlike the Loader* names above; the expectations at the end look
  // for the stub's own texts.
  put_text(u"StubInfo", u"an older stub");
  put_text(u"StubDevicePartUUID", u"another partition");

  export_common_variables(fw().loaded_image());
  export_stub_variables(fw().loaded_image(), 0);

  for (const char16_t *name : loader_names)
    if (std::u16string_view(name) != u"LoaderDeviceURL") expect_text(name, u"from the boot manager");
  EXPECT_TRUE(loader_variable(u"LoaderDeviceURL")->data.empty());
  // A value that was computed and then dropped would look the same in the store. The call counts
  // show that the firmware was not even asked.
  EXPECT_EQ(fw().calls("HiiDatabase.GetKeyboardLayout"), 0u);
  EXPECT_EQ(fw().calls("Tcg2.GetActivePcrBanks"), 0u);
  expect_text(u"StubInfo", u"mirvane-stub 262.1-1.bv46");
  expect_text(u"StubDevicePartUUID", PART_UUID_TEXT);
  expect_text(u"StubDeviceURL", u"http://boot.example/images/uki.efi");
  expect_text(u"StubImageIdentifier", IMAGE_PATH);
}

// Null fields in the loaded image are valid input: the values derived from them are left out, and
// the rest are still written.
TEST_F(ExportVars, image_without_device_or_path_still_describes_the_stub) {
  fw().loaded_image()->DeviceHandle = nullptr;
  fw().loaded_image()->FilePath = nullptr;

  export_common_variables(fw().loaded_image());
  export_stub_variables(fw().loaded_image(), 0);

  for (const char16_t *name : {u"LoaderDevicePartUUID", u"LoaderDeviceURL", u"LoaderImageIdentifier",
                               u"StubDevicePartUUID", u"StubDeviceURL", u"StubImageIdentifier"})
    expect_absent(name);
  expect_text(u"StubInfo", u"mirvane-stub 262.1-1.bv46");
  expect_text(u"StubProfile", u"0");
  EXPECT_TRUE(loader_variable(u"StubFeatures"));
  // Without a TPM the banks are still a number; without HII there is no layout.
  expect_text(u"LoaderTpm2ActivePcrBanks", u"0x00000000");
  expect_absent(u"LoaderKeyboardLayout");
}

TEST_F(ExportVars, device_url_is_the_first_uri_node_of_the_device_path) {
  struct url_case {
    const char *name;
    std::vector<std::pair<UINT8, std::vector<uint8_t>>> messaging_nodes;  // subtype, body
    std::optional<std::u16string> url;
  };
  std::vector<uint8_t> mac(36, 0x52);
  // The explicit length keeps what follows the NUL: 10 characters of URL, the NUL and 4 of junk
  // make 15. Without it the view would end at the NUL and the case would test nothing.
  constexpr std::string_view uri_nul_junk("http://a/b\0junk", 15);
  std::vector<uint8_t> with_nul = uri_body(uri_nul_junk);
  const url_case cases[] = {
      {"URI then end", {{MSG_URI_DP, uri_body(URI)}}, u"http://boot.example/images/uki.efi"},
      {"MAC, then URI", {{MSG_MAC_ADDR_DP, mac}, {MSG_URI_DP, uri_body("tftp://x/y")}}, u"tftp://x/y"},
      {"NUL inside the node", {{MSG_URI_DP, with_nul}}, u"http://a/b"},
      {"two URI nodes", {{MSG_URI_DP, uri_body("http://first")}, {MSG_URI_DP, uri_body("http://second")}},
       u"http://first"},
      {"no URI node", {{MSG_MAC_ADDR_DP, mac}}, std::nullopt},
  };
  for (const url_case &c : cases) {
    reset_firmware();
    // This path lives for one iteration only, so all lookups through device_ have to happen before
    // the closing brace.
    fake::device_path path;
    path.pci(0, 2);
    for (const auto &[subtype, body] : c.messaging_nodes) path.node(MESSAGING_DEVICE_PATH, subtype, body);
    set_device(path);
    // The image's own path carries another URI: it is not the one looked at.
    fake::device_path image_path;
    image_path.node(MESSAGING_DEVICE_PATH, MSG_URI_DP, uri_body("http://wrong"));
    fw().loaded_image()->FilePath = image_path.get();

    // The returned string is pool memory that the caller owns; pool_ptr gives it back at the end
    // of the iteration.
    pool_ptr<char16_t> url(device_url_from_handle(device_));
    // A null result is turned into nullopt, so that cases with and without a URL share one
    // comparison.
    EXPECT_EQ(url ? std::optional<std::u16string>(url.get()) : std::nullopt, c.url) << c.name;
    export_common_variables(fw().loaded_image());
    export_stub_variables(fw().loaded_image(), 0);
    for (const char16_t *name : {u"LoaderDeviceURL", u"StubDeviceURL"}) {
      if (c.url)
        expect_text(name, *c.url);
      else
        expect_absent(name);
    }
    // No hard-drive node: neither partition variable.
    expect_absent(u"LoaderDevicePartUUID");
    expect_absent(u"StubDevicePartUUID");
  }

  EXPECT_EQ(device_url_from_handle(nullptr), nullptr);
  // A handle exists only with some protocol on it, so an unrelated one is installed to get a valid
  // handle that has no device path.
  EFI_HANDLE no_path = fw().install_protocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, fw().loaded_image());
  EXPECT_EQ(device_url_from_handle(no_path), nullptr);
}

// The upper 16 bits are the major number and the lower 16 the minor. Two digits is a minimum
// width: 5 prints as 05, 70 as 70, and 102 keeps all three digits as 1.102.
TEST_F(ExportVars, firmware_revisions_print_as_major_and_two_digit_minor) {
  struct revision_case {
    uint32_t firmware_revision, table_revision;
    std::u16string info, type;
  };
  const revision_case cases[] = {
      {(2u << 16) | 70, (2u << 16) | 70, u"Fake Firmware 2.70", u"UEFI 2.70"},
      {(1u << 16) | 5, (2u << 16) | 10, u"Fake Firmware 1.05", u"UEFI 2.10"},
      {0x00000000, (1u << 16) | 102, u"Fake Firmware 0.00", u"UEFI 1.102"},
  };
  for (const revision_case &c : cases) {
    reset_firmware();
    st()->FirmwareRevision = c.firmware_revision;
    st()->Hdr.Revision = c.table_revision;
    export_common_variables(fw().loaded_image());
    expect_text(u"LoaderFirmwareInfo", c.info);
    expect_text(u"LoaderFirmwareType", c.type);
  }
}

// Two special values must stay apart: 0 stands for no TPM or a failed query, and 0xffffffff for a
// TPM whose protocol version 1.0 cannot report its active banks. Otherwise the text is the mask
// itself, SHA-1 | SHA-256 being 0x1 | 0x2 = 3.
TEST_F(ExportVars, active_pcr_banks_are_written_as_eight_hex_digits) {
  struct banks_case {
    const char *name;
    bool tcg2;
    fake::tcg2_capability capability;
    const char *failing;
    std::u16string value;
  };
  const banks_case cases[] = {
      {"no TCG2", false, {}, nullptr, u"0x00000000"},
      {"TCG2 1.0, too old to ask", true, {.protocol_version = {1, 0}}, nullptr, u"0xffffffff"},
      {"SHA-1 and SHA-256", true,
       {.active_pcr_banks = EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256}, nullptr, u"0x00000003"},
      {"query fails", true, {}, "Tcg2.GetActivePcrBanks", u"0x00000000"},
  };
  for (const banks_case &c : cases) {
    reset_firmware();
    if (c.tcg2) fake::install_tcg2();
    fake::tcg2_set_capability(c.capability);
    if (c.failing) fw().fail_at(c.failing, 1, EFI_DEVICE_ERROR);
    export_common_variables(fw().loaded_image());
    expect_text(u"LoaderTpm2ActivePcrBanks", c.value);
  }
}

TEST_F(ExportVars, keyboard_layout_language_is_the_text_before_the_first_space) {
  std::vector<uint8_t> us = fake::keyboard_layout_record({u"en-US English"});
  std::vector<uint8_t> offset_past_end = us;
  // The offset lies one byte before the end, so it is inside the record, yet the 16-bit string
  // count that should start there does not fit. A check of offset against length alone would let
  // it through.
  uint32_t bad_offset = uint32_t(us.size() - 1);
  std::memcpy(offset_past_end.data() + offsetof(EFI_HII_KEYBOARD_LAYOUT, LayoutDescriptorStringOffset),
              &bad_offset, sizeof bad_offset);
  uint16_t us_length = uint16_t(us.size());
  struct layout_case {
    const char *name;
    bool installed;
    fake::hii_keyboard_layout layout;
    unsigned failing_call;  // of GetKeyboardLayout, 0 for none
    std::optional<std::u16string> tag;
    std::string message;  // logged at debug when there is no tag; '#' is any number
  };
  // Behind the record, the second initializer is the size reported by the first query and the
  // third is the size returned by the second; {} leaves that override out. So {us, 22} already
  // fails at the probe, while {us, {}, 20} passes it and fails after the layout has been fetched.
  const layout_case cases[] = {
      {"first of two descriptions", true, {fake::keyboard_layout_record({u"fr-FR French", u"en-US English"})}, 0,
       u"fr-FR", ""},
      {"no HII database", false, {}, 0, std::nullopt, "HII database protocol not available, ignoring: "},
      {"no current layout", true, {}, 0, std::nullopt,
       "Initial GetKeyboardLayout did not report required buffer size, ignoring: Not found"},
      {"size below the header", true, {us, 22}, 0, std::nullopt,
       "Reported keyboard layout size 22 is smaller than the header, ignoring."},
      {"second query fails", true, {us}, 2, std::nullopt,
       "Failed to retrieve current keyboard layout, ignoring: Device error"},
      {"returned size below the header", true, {us, {}, 20}, 0, std::nullopt,
       "Reported keyboard layout size 20 shrank below the header, ignoring."},
      {"returned size past the buffer", true, {us, {}, uint16_t(us_length + 8)}, 0, std::nullopt,
       "Reported keyboard layout size # exceeds the buffer of # bytes, ignoring."},
      {"LayoutLength differs", true, {us, {}, uint16_t(us_length - 2)}, 0, std::nullopt,
       "Keyboard layout reports inconsistent LayoutLength # vs #, ignoring."},
      {"string offset out of bounds", true, {offset_past_end}, 0, std::nullopt,
       "Keyboard layout descriptor string offset # out of bounds (length #), ignoring."},
      {"no description strings", true, {fake::keyboard_layout_record({})}, 0, std::nullopt,
       "Keyboard layout has no description strings, ignoring."},
      {"no space", true, {fake::keyboard_layout_record({u"en-US"})}, 0, std::nullopt,
       "Keyboard layout language tag is not terminated by a space, ignoring."},
      {"space first", true, {fake::keyboard_layout_record({u" English"})}, 0, std::nullopt,
       "Keyboard layout language tag is empty, ignoring."},
  };
  for (const layout_case &c : cases) {
    reset_firmware();
    // The refusals are logged at debug level and would not show up otherwise. All of them leave
    // the variable missing, so the message is the only sign of which check refused the layout.
    log_max_level = LOG_DEBUG;
    if (c.installed) fake::install_hii_database(c.layout);
    if (c.failing_call) fw().fail_at("HiiDatabase.GetKeyboardLayout", c.failing_call, EFI_DEVICE_ERROR);
    export_common_variables(fw().loaded_image());
    if (c.tag) {
      expect_text(u"LoaderKeyboardLayout", *c.tag);
      continue;
    }
    expect_absent(u"LoaderKeyboardLayout");
    // The pattern is the source location, then a function name matched by [a-z_]+, then the case's
    // message. Numbers are left open, so moving code or changing the record's size does not break
    // the test.
    std::string pattern = supporttest::message_pattern("../src/boot/hii:#@") + "[a-z_]+: " +
                          supporttest::message_pattern(c.message);
    EXPECT_TRUE(std::regex_search(fw().output_utf8(), std::regex(pattern))) << c.name << ": " << fw().output_utf8();
  }
}

TEST_F(ExportVars, stub_profile_is_the_decimal_profile_number) {
  // The last case pins down unsigned printing: PROFILE_BASE has all 32 bits set and would come out
  // as -1 if it were printed as signed.
  for (auto [profile, text] : {std::pair<uint32_t, std::u16string>{0, u"0"}, {7, u"7"}, {PROFILE_BASE, u"4294967295"}}) {
    reset_firmware();
    export_stub_variables(fw().loaded_image(), profile);
    expect_text(u"StubProfile", text);
  }
}

// Only a flag of 1 writes a variable; 0 and -1 both leave the name alone. For {1, -1, 0, 1} the
// first name gets 11, the second is absent, the third keeps its 99 and the fourth gets 12.
TEST_F(ExportVars, stub_pcr_variables_follow_the_measurement_flags) {
  const char16_t *names[] = {u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                             u"StubPcrInitRDConfExts"};
  // Matched to names by index. Kernel parameters and configuration extensions share PCR 12, so the
  // value alone does not tell which variable was written.
  const char16_t *pcrs[] = {u"11", u"12", u"13", u"12"};
  struct flags_case {
    int flags[4];
  };
  const flags_case cases[] = {{{1, 1, 1, 1}}, {{1, -1, 0, 1}}, {{0, 1, -1, 0}}, {{-1, -1, -1, -1}}, {{0, 0, 0, 0}}};
  for (const flags_case &c : cases) {
    reset_firmware();
    // A value from an earlier stage is overwritten when measured, and otherwise kept.
    put_text(u"StubPcrInitRDSysExts", u"99");
    export_stub_pcr_variables(c.flags[0], c.flags[1], c.flags[2], c.flags[3]);
    for (size_t i = 0; i < 4; i++) {
      if (c.flags[i] == 1)
        expect_text(names[i], pcrs[i]);
      else if (i == 2)
        expect_text(names[i], u"99");
      else
        expect_absent(names[i]);
    }
  }
}

// What was there before the boot: a non-volatile value of one of the stub's names was
// planted (this boot writes them volatile only) and goes, whether or not the stub writes
// the name this time; a volatile value from an earlier stage stays unless the stub writes
// its own.
TEST_F(ExportVars, planted_non_volatile_stub_variables_never_survive) {
  constexpr UINT32 NON_VOLATILE = VOLATILE | EFI_VARIABLE_NON_VOLATILE;
  const char16_t *pcr_names[] = {u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                                 u"StubPcrInitRDConfExts"};
  const char16_t *pcrs[] = {u"11", u"12", u"13", u"12"};
  const char16_t *stub_names[] = {u"StubInfo",           u"StubFeatures",  u"StubProfile",
                                  u"StubDevicePartUUID", u"StubDeviceURL", u"StubImageIdentifier"};
  for (UINT32 planted : {NON_VOLATILE, VOLATILE})
    for (bool with_device : {true, false})
      for (int flag : {1, 0, -1}) {
        std::string what = std::string(planted == VOLATILE ? "volatile" : "non-volatile") +
                           (with_device ? ", device" : ", no device") + ", flag " + std::to_string(flag);
        reset_firmware();
        if (with_device) boot_from_partition_and_uri();
        else fw().loaded_image()->DeviceHandle = nullptr, fw().loaded_image()->FilePath = nullptr;
        // 99 is none of the PCR numbers the stub writes, so the value found afterwards shows
        // whether it was written, kept or removed.
        for (const char16_t *name : pcr_names) fw().put_variable(name, LOADER_VENDOR_GUID, planted, text_bytes(u"99"));
        for (const char16_t *name : stub_names)
          fw().put_variable(name, LOADER_VENDOR_GUID, planted, text_bytes(u"\\EFI\\evil.efi"));

        export_stub_variables(fw().loaded_image(), 0);
        export_stub_pcr_variables(flag, flag, flag, flag);

        for (size_t i = 0; i < std::size(pcr_names); i++) {
          if (flag == 1) expect_text(pcr_names[i], pcrs[i]);
          else if (planted == VOLATILE) expect_text(pcr_names[i], u"99");
          else expect_absent(pcr_names[i]);
        }
        // expect_text also compares the attributes, so this proves that the old variable was
        // deleted first: UEFI refuses to rewrite an existing variable with different attributes.
        expect_text(u"StubInfo", u"mirvane-stub 262.1-1.bv46");
        expect_text(u"StubProfile", u"0");
        EXPECT_EQ(loader_variable(u"StubFeatures")->attributes, VOLATILE) << what;
        for (const char16_t *name : {u"StubDevicePartUUID", u"StubDeviceURL", u"StubImageIdentifier"}) {
          std::optional<fake::variable> v = loader_variable(name);
          // Three outcomes are told apart: with a device the stub writes its own value, without
          // one a volatile value stays, and without one a non-volatile value is gone.
          if (with_device) EXPECT_TRUE(v && v->attributes == VOLATILE) << what;
          else if (planted == VOLATILE) EXPECT_TRUE(v && v->data == text_bytes(u"\\EFI\\evil.efi")) << what;
          else EXPECT_FALSE(v) << what;
        }
        // The loop looks only at attributes when there is a device; comparing the text shows that
        // the planted path was really replaced.
        if (with_device) expect_text(u"StubImageIdentifier", IMAGE_PATH);
      }
}

// The Loader* names too: a non-volatile value was planted before the boot and goes, even
// where this boot has no value for its name; the stub then writes its own. A volatile one
// is an earlier stage's of this boot and stays as it is.
TEST_F(ExportVars, planted_non_volatile_loader_variables_never_survive) {
  constexpr UINT32 NON_VOLATILE = VOLATILE | EFI_VARIABLE_NON_VOLATILE;
  struct loader_value {
    const char16_t *name;
    const char16_t *own;  // the stub's value
    // True for the values taken from the device's path or the image's file path. Without those the
    // stub has nothing to write, so a planted value has to be removed with no replacement.
    bool needs_device_or_path;
  };
  const loader_value values[] = {
      {u"LoaderDevicePartUUID", PART_UUID_TEXT, true},
      {u"LoaderDeviceURL", u"http://boot.example/images/uki.efi", true},
      {u"LoaderImageIdentifier", IMAGE_PATH, true},
      {u"LoaderFirmwareInfo", u"Fake Firmware 1.00", false},
      {u"LoaderFirmwareType", u"UEFI 2.70", false},
      {u"LoaderTpm2ActivePcrBanks", u"0x00000006", false},
      {u"LoaderKeyboardLayout", u"en-US", false},
  };
  for (UINT32 planted : {NON_VOLATILE, VOLATILE})
    for (bool with_device : {true, false}) {
      std::string what = std::string(planted == VOLATILE ? "volatile" : "non-volatile") +
                         (with_device ? ", device and path" : ", no device or path");
      reset_firmware();
      if (with_device) boot_from_partition_and_uri();
      else fw().loaded_image()->DeviceHandle = nullptr, fw().loaded_image()->FilePath = nullptr;
      // The TPM and the keyboard layout are there in both device cases, so only the three values
      // that need a device or path can end up missing.
      fake::install_tcg2();
      fake::tcg2_set_capability({.active_pcr_banks = EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SHA384});
      fake::install_hii_database({fake::keyboard_layout_record({u"en-US English"})});
      for (const loader_value &v : values)
        fw().put_variable(v.name, LOADER_VENDOR_GUID, planted, text_bytes(u"\\EFI\\evil\\evil.efi"));

      export_common_variables(fw().loaded_image());

      for (const loader_value &v : values) {
        std::string n = what + ": " + std::string(v.name, v.name + std::char_traits<char16_t>::length(v.name));
        std::optional<fake::variable> got = loader_variable(v.name);
        // A volatile value wins even where the stub has one of its own. This is the difference
        // from the Stub* names, which are overwritten in that case.
        if (planted == VOLATILE) {
          EXPECT_TRUE(got && got->attributes == VOLATILE && got->data == text_bytes(u"\\EFI\\evil\\evil.efi")) << n;
        } else if (v.needs_device_or_path && !with_device) {
          EXPECT_FALSE(got) << n;
        } else {
          EXPECT_TRUE(got && got->attributes == VOLATILE && got->data == text_bytes(v.own)) << n;
        }
      }
      // Removing a planted variable and finding no device or path are both normal, so neither may
      // print anything at the default log level.
      EXPECT_EQ(fw().output_utf8(), "") << what;
    }
}

TEST_F(ExportVars, a_planted_variable_that_cannot_be_removed_is_reported) {
  constexpr UINT32 NON_VOLATILE = VOLATILE | EFI_VARIABLE_NON_VOLATILE;
  fw().put_variable(u"StubPcrKernelParameters", LOADER_VENDOR_GUID, NON_VOLATILE, text_bytes(u"12"));
  // Protection makes the deletion fail, which brings out the error message looked for below.
  fw().protect_variable(u"StubPcrKernelParameters", LOADER_VENDOR_GUID);
  // The flag for the protected name is 0, so its removal is attempted although no new value would
  // be written. The next check shows that this failure does not stop the write of
  // StubPcrKernelImage.
  export_stub_pcr_variables(1, 0, 0, 0);
  expect_text(u"StubPcrKernelImage", u"11");
  EXPECT_NE(fw().output_utf8().find("Cannot remove non-volatile variable StubPcrKernelParameters from before this "
                                    "boot: Write protected"),
            std::string::npos)
      << fw().output_utf8();
}

TEST_F(ExportVars, a_variable_that_cannot_be_written_is_just_missing) {
  const char16_t *stub_names[] = {u"StubInfo",           u"StubFeatures",  u"StubProfile",
                                  u"StubDevicePartUUID", u"StubDeviceURL", u"StubImageIdentifier"};
  for (size_t k = 0; k < std::size(stub_names); k++) {
    reset_firmware();
    boot_from_partition_and_uri();
    // Calls are counted from 1, hence k + 1. The test relies on a fresh firmware needing exactly
    // one SetVariable call per name, in the order of stub_names; an additional call or a changed
    // order would make a different name go missing.
    fw().fail_at("SetVariable", unsigned(k + 1), EFI_OUT_OF_RESOURCES);
    export_stub_variables(fw().loaded_image(), 0);
    for (size_t i = 0; i < std::size(stub_names); i++)
      EXPECT_EQ(loader_variable(stub_names[i]).has_value(), i != k) << "write " << k + 1 << " fails";
  }
  // A null image is a caller's error, not a missing value: it halts on the assertion instead of
  // skipping variables.
  EXPECT_HALTS_WITH(export_stub_variables(nullptr, 0), "Assertion 'loaded_image' failed");
}

TEST_F(ExportVars, main_flow_exports_then_measures_smbios_then_reports_its_pcrs) {
  petest::image img;
  img.add_text(".text", std::string(64, 'x'));
  img.add_text(".tovak", "MZ");  // refused by the hand-off, after every variable step
  // ImageBase points into this buffer in both rounds, so it is declared outside the loop and has
  // to outlive the calls to stub_entry.
  std::vector<uint8_t> memory = img.memory();
  for (bool tpm : {false, true}) {
    reset_firmware();
    fw().loaded_image()->ImageBase = memory.data();
    fw().loaded_image()->ImageSize = memory.size();
    if (tpm) fake::install_tcg2();
    fake::install_smbios3_table({fake::smbios_table_bytes({fake::smbios_structure_of(2, 8)})});

    // The refused payload is what returns control to the test: the variables are in place by then,
    // and no kernel is started.
    EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR);

    std::vector<std::u16string> names;
    for (const fake::variable &v : fw().variables())
      if (efi_guid_equal(v.vendor, LOADER_VENDOR_GUID)) names.push_back(v.name);
    // This is a subsequence, not the full list: other variables may lie between these, but their
    // relative order has to hold. With a TPM, the SMBIOS measurement is reported before the stub's
    // own PCR variable.
    std::vector<std::u16string> want = {u"LoaderFirmwareType", u"StubInfo", u"StubProfile"};
    if (tpm) want.insert(want.end(), {u"LoaderPcrSMBIOS", u"StubPcrKernelImage"});
    auto at = names.begin();
    for (const std::u16string &name : want) {
      // The search starts from the previous match, so a name that was written too early is not
      // found and fails the test.
      at = std::find(at, names.end(), name);
      EXPECT_NE(at, names.end()) << "tpm " << tpm << ": " << std::string(name.begin(), name.end());
    }
    for (const char16_t *name : {u"StubPcrKernelParameters", u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts"})
      expect_absent(name);
    if (tpm) {
      expect_text(u"StubPcrKernelImage", u"11");
      // Exactly one event in PCR 1 means the baseboard structure, type 2, was measured once and
      // nothing else went there.
      EXPECT_EQ(std::count_if(fake::tcg2_events().begin(), fake::tcg2_events().end(),
                              [](const fake::measured_event &e) { return e.index == 1; }),
                1)
          << "the baseboard structure";
    } else {
      // Without a TPM nothing is measured, so no variable may claim a PCR.
      expect_absent(u"StubPcrKernelImage");
      expect_absent(u"LoaderPcrSMBIOS");
    }
  }
}

}  // namespace
