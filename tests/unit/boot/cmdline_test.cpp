// Profile and command line: load options and shell arguments, the Secure Boot rule
// against .cmdline, PCR 12 events, the addon and SMBIOS appends, and the road through
// the main flow to the kernel's load options.
#include "boot/cmdline.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/measure.h"
#include "boot/stub.h"
#include "boot/tovak.h"
#include "efi/shell-parameters.h"
#include "firmware/fake_pci.h"
#include "firmware/fake_smbios_table.h"
#include "firmware/fake_tcg2.h"
#include "pe_image_builder.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;

// Type of the event that records a command-line text. The profile event in PCR 12 has another
// type, so the tests can tell the two apart.
constexpr UINT32 EV_IPL_TYPE = 0xD;

// For failure messages only, because the result is lossy: each unit from 0x80 up becomes '?', so
// two different texts can print the same.
std::string narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

// Keeps null and empty apart, since "no command line" and "an empty command line" are different
// results in the tables below. Reads up to the first NUL.
std::optional<std::u16string> text_of(const char16_t *s) {
  if (!s) return std::nullopt;
  return std::u16string(s);
}

std::string show(const std::optional<std::u16string> &s) { return s ? "\"" + narrow(*s) + "\"" : "NULL"; }

// The UCS-2 text of an event description (the event data), without its NUL.
std::u16string description_of(const fake::measured_event &e) {
  // The event data is counted in bytes and a UCS-2 unit takes two, so 12 bytes give 6 units,
  // "debug" and its NUL.
  std::u16string s(e.data.size() / 2, u'\0');
  std::memcpy(s.data(), e.data.data(), s.size() * 2);
  // Takes off one NUL at most, so a text logged with a second one would still fail its comparison.
  if (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

// Keeps the order of the log, which the tests rely on when they index the result. The pointers
// lead into the fake's own event list, so use them before the firmware is reset or more is
// measured.
std::vector<const fake::measured_event *> pcr12_events() {
  std::vector<const fake::measured_event *> out;
  for (const fake::measured_event &e : fake::tcg2_events())
    if (e.index == PCR_KERNEL_CONFIG) out.push_back(&e);
  return out;
}

// Holds what the functions under test work on: the image memory, its section table, the command
// line and the measured state. The fixture owns cmdline, and those functions may replace the
// pointer, so a test must read it again after each call.
class Cmdline : public supporttest::SupportTest {
 protected:
  // The image's memory, with .cmdline at page 1 when given.
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x2000, 0);
  // An all-zero entry stands for a section that the image does not have.
  SectionLocation sections[KNOWN_SECTION_COUNT] = {};
  char16_t *cmdline = nullptr;
  int measured = MEASURED_NOTHING;

  // The line is freed before the base class tears down, so that no allocation of this fixture is
  // left by then. Clearing the pointer prevents a second free.
  void TearDown() override {
    mirvane::free(cmdline);
    cmdline = nullptr;
    supporttest::SupportTest::TearDown();
  }
  EFI_LOADED_IMAGE_PROTOCOL *li() { return fw().loaded_image(); }
  // Puts the text at 0x1000 and records its exact byte count, without adding a NUL. Memory is not
  // wiped between calls: after "root=/dev/vda quiet\n" a shorter "root=/dev/vda" still has "
  // quiet\n" behind it, so a reader must go by the size. The text must fit the 0x1000 bytes that
  // remain of the default memory.
  void embed_cmdline(const std::string &bytes) {
    std::memcpy(memory.data() + 0x1000, bytes.data(), bytes.size());
    sections[KNOWN_SECTION_CMDLINE] = {bytes.size(), 0x1000, bytes.size(), 0x400};
    li()->ImageBase = memory.data();
    li()->ImageSize = memory.size();
  }
  void secure_boot(bool on) { fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {uint8_t(on)}); }
  // Replaces the line with a heap copy, because the code under test frees or replaces it. Null
  // clears the line. The old line is freed first, so text must not point into it.
  void set_cmdline(const char16_t *text) {
    mirvane::free(cmdline);
    cmdline = text ? xstrdup16(text) : nullptr;
  }
  // process_arguments gives this profile and command line and leaves nothing else allocated.
  void expect_arguments(const char *name, uint32_t want_profile, const std::optional<std::u16string> &want_cmdline) {
    // 99 is no expected result, so a case that wants profile 0 also proves that process_arguments
    // wrote the value.
    uint32_t profile = 99;
    char16_t *got = nullptr;
    process_arguments(fw().image_handle(), li(), &profile, &got);
    EXPECT_EQ(profile, want_profile) << name;
    EXPECT_EQ(text_of(got), want_cmdline) << name << ": " << show(text_of(got));
    // The caller owns the returned line. It has to go before the leak check, or it would be
    // counted as a leak itself.
    mirvane::free(got);
    EXPECT_TRUE(fw().leaks().empty()) << name << ": " << fake::describe(fw().leaks());
  }
};

// ---- arguments --------------------------------------------------------------------------

TEST_F(Cmdline, load_options_give_profile_and_command_line) {
  // One row per form of LoadOptions. Where the size is left out, the test derives it from the
  // string.
  struct options_case {
    const char *name;
    std::u16string options;    // the bytes of LoadOptions, NULs included
    std::optional<UINT32> size;  // LoadOptionsSize; default: the whole string without a NUL
    uint32_t profile;
    std::optional<std::u16string> cmdline;
  };
  // Joined from pieces, because "\x01c" in one literal would be read as the single escape 0x1c.
  const std::u16string binary = std::u16string(u"ab") + char16_t(1) + u"c";
  // The explicit length 3 keeps the NUL in the string; without it the constructor would stop after
  // "ab".
  const std::u16string after_nul = std::u16string(u"ab\0", 3) + char16_t(1);
  // A profile counts only as '@' and digits at the very start, ended by a space, a NUL or the end,
  // and within 32 bits: 4294967295 is taken, 4294967296 stays in the line as text. Binary data
  // gives null and profile 0, even after a valid "@2", while a line that is merely blank gives an
  // empty string.
  const options_case cases[] = {
      {"profile and words", u"@2 quiet splash", {}, 2, u"quiet splash"},
      {"profile alone", u"@2", {}, 2, u""},
      {"profile with NUL", std::u16string(u"@2\0", 3), {}, 2, u""},
      {"two spaces after the profile", u"@2  quiet", {}, 2, u"quiet"},
      {"leading space: no profile", u" @2 quiet", {}, 0, u"@2 quiet"},
      {"leading zeros", u"@007 x", {}, 7, u"x"},
      {"profile base", u"@4294967295 x", {}, PROFILE_BASE, u"x"},
      {"above 32 bits", u"@4294967296 x", {}, 0, u"@4294967296 x"},
      {"above 64 bits", u"@99999999999999999999 x", {}, 0, u"@99999999999999999999 x"},
      {"digit and letter", u"@2a quiet", {}, 0, u"@2a quiet"},
      {"no digit", u"@ quiet", {}, 0, u"@ quiet"},
      {"plain text", u"quiet splash", {}, 0, u"quiet splash"},
      {"tab: not text", u"@2\tquiet", {}, 0, std::nullopt},
      {"runs of spaces stay", u"  a   b  ", {}, 0, u"a   b"},
      {"DEL and non-ASCII pass, trailing DEL goes", u"caf\u00e9 \u2603\x7f", {}, 0, u"caf\u00e9 \u2603"},
      {"only blanks", u"   ", {}, 0, u""},
      {"control unit: binary data", binary, {}, 0, std::nullopt},
      {"control unit after the NUL is ignored", after_nul, {}, 0, u"ab"},
      {"no NUL in the options", u"quiet", 10, 0, u"quiet"},
      {"odd size rounds down", u"quiet", 7, 0, u"qui"},
      {"one byte", u"q", 1, 0, std::nullopt},
      {"empty", u"", 0, 0, std::nullopt},
  };
  for (const options_case &c : cases) {
    // Each case starts from fresh firmware, so that leaks and load options of the case before
    // cannot colour its result.
    reset_firmware();
    std::u16string options = c.options;
    li()->LoadOptions = options.data();
    // The size is in bytes. With size 7, "quiet" yields three whole units, "qui"; with size 1
    // there is no whole unit and the result is null.
    li()->LoadOptionsSize = c.size ? *c.size : UINT32(options.size() * 2);
    expect_arguments(c.name, c.profile, c.cmdline);
  }
}

TEST_F(Cmdline, shell_arguments_win_over_load_options_and_stay_unsanitized) {
  struct shell_case {
    const char *name;
    std::vector<std::u16string> args;  // after the image's own name
    uint32_t profile;
    std::optional<std::u16string> cmdline;
  };
  // The profile must be an argument of its own, so "@1 a" in one argument is plain text. The
  // others are joined with one space and not trimmed: "\ta\x01" and " b " give two spaces in the
  // middle. "@1" alone gives null here, where load options give an empty string.
  const shell_case cases[] = {
      {"profile and words", {u"@1", u"a", u"b"}, 1, u"a b"},
      {"profile alone", {u"@1"}, 1, std::nullopt},
      {"profile and text in one argument", {u"@1 a"}, 0, u"@1 a"},
      {"profile with a letter", {u"@1x", u"a"}, 0, u"@1x a"},
      {"out of range", {u"@4294967296"}, 0, u"@4294967296"},
      {"tabs and controls kept", {u"\ta\x01", u" b "}, 0, u"\ta\x01  b "},
      {"no arguments", {}, 0, std::nullopt},
  };
  for (const shell_case &c : cases) {
    reset_firmware();
    std::vector<std::u16string> args = {u"stub.efi"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // argv points into the strings of args, so args must be complete before the pointers are
    // taken; a later insert could move them.
    std::vector<CHAR16 *> argv;
    for (std::u16string &a : args) argv.push_back(a.data());
    EFI_SHELL_PARAMETERS_PROTOCOL shell = {argv.data(), argv.size(), nullptr, nullptr, nullptr};
    fw().install_protocol(fw().image_handle(), EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell);
    // A bait: if these options were read, the profile would be 5. The case without arguments shows
    // that they are ignored as soon as the shell protocol is present, even if it carries only the
    // image name.
    std::u16string options = u"@5 from the load options";
    li()->LoadOptions = options.data();
    li()->LoadOptionsSize = UINT32(options.size() * 2);
    expect_arguments(c.name, c.profile, c.cmdline);
  }
}

// ---- the Secure Boot rule and PCR 12 ---------------------------------------------------------

TEST_F(Cmdline, secure_boot_rule_between_the_given_line_and_cmdline_section) {
  // given_measured says whether the given line must appear in PCR 12. It is true only where that
  // line is the one that wins.
  struct settle_case {
    const char *name;
    bool secure_boot;
    std::optional<std::string> embedded;  // none: no .cmdline
    const char16_t *given;     // nullptr: none
    std::optional<std::u16string> want;
    bool given_measured;
  };
  // The embedded text beats a given line only under Secure Boot, and only if there is a .cmdline.
  // An empty given line counts as none, so without .cmdline the result is null and not empty.
  // Embedded text ends at its first NUL and loses its trailing newline.
  const settle_case cases[] = {
      {"secure boot: .cmdline wins", true, "root=/dev/vda quiet\n", u"debug", u"root=/dev/vda quiet", false},
      {"secure boot without .cmdline", true, std::nullopt, u"debug", u"debug", true},
      {"no secure boot: the given line wins", false, "root=/dev/vda", u"debug", u"debug", true},
      {"nothing given: .cmdline", false, "root=/dev/vda", nullptr, u"root=/dev/vda", false},
      {"empty given: .cmdline", true, "root=/dev/vda", u"", u"root=/dev/vda", false},
      {".cmdline cut at its NUL", false, std::string("a b\0junk", 8), nullptr, u"a b", false},
      {"nothing at all", false, std::nullopt, nullptr, std::nullopt, false},
      {"empty given, no .cmdline", false, std::nullopt, u"", std::nullopt, false},
  };
  for (const settle_case &c : cases) {
    reset_firmware();
    fake::install_tcg2();
    // The table belongs to the fixture and outlives reset_firmware. Without this, the second case
    // would still find the .cmdline of the first.
    std::fill(std::begin(sections), std::end(sections), SectionLocation{});
    secure_boot(c.secure_boot);
    if (c.embedded) embed_cmdline(*c.embedded);
    set_cmdline(c.given);
    measured = MEASURED_NOTHING;

    // May free the given line and store a new one, so only cmdline itself is valid afterwards.
    settle_command_line(li(), sections, &cmdline, &measured);

    EXPECT_EQ(text_of(cmdline), c.want) << c.name << ": " << show(text_of(cmdline));
    std::vector<const fake::measured_event *> events = pcr12_events();
    if (c.given_measured) {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0]->type, EV_IPL_TYPE) << c.name;
      EXPECT_EQ(description_of(*events[0]), std::u16string(c.given)) << c.name;
      // The digest covers the terminating NUL as well: "debug" is hashed as 6 units, 12 bytes.
      std::u16string with_nul = std::u16string(c.given) + u'\0';
      EXPECT_EQ(events[0]->digest, fake::sha256(with_nul.data(), with_nul.size() * 2)) << c.name;
      EXPECT_EQ(measured, MEASURED_ALL) << c.name;
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
      EXPECT_EQ(measured, MEASURED_NOTHING) << c.name;
    }
    // Freed inside the loop and not left to TearDown, because the leak check of each case follows
    // at once.
    mirvane::free(cmdline);
    cmdline = nullptr;
    EXPECT_TRUE(fw().leaks().empty()) << c.name << ": " << fake::describe(fw().leaks());
  }
}

// No TCG2 protocol is installed here. The line is still used, but the state drops from
// MEASURED_ALL to MEASURED_PARTLY, since one text went unmeasured.
TEST_F(Cmdline, without_a_tpm_the_given_line_counts_as_not_measured) {
  set_cmdline(u"debug");
  measured = MEASURED_ALL;
  settle_command_line(li(), sections, &cmdline, &measured);
  EXPECT_EQ(text_of(cmdline), std::u16string(u"debug"));
  EXPECT_EQ(measured, MEASURED_PARTLY);
}

// ---- appends ----------------------------------------------------------------------------

TEST_F(Cmdline, join_rules) {
  struct join_case {
    const char16_t *line;
    const char16_t *piece;
    std::u16string want;
  };
  // One space goes between two texts, and none is added when the line is null or empty. Nothing is
  // trimmed, so "a " and "b" give two spaces.
  const join_case cases[] = {
      {nullptr, u"b", u"b"},
      {u"", u"b", u"b"},
      {u"a", u"b", u"a b"},
      {u"a ", u"b", u"a  b"},
  };
  expect_no_leaks();
  for (const join_case &c : cases) {
    set_cmdline(c.line);
    // cmdline_join takes over the piece, which is why the copy is not freed here.
    cmdline_join(&cmdline, xstrdup16(c.piece));
    EXPECT_EQ(text_of(cmdline), c.want) << show(text_of(c.line));
  }
  set_cmdline(nullptr);
}

// Type 11 is the SMBIOS structure for OEM strings. Its formatted part has five bytes, a four-byte
// header and the string count, and the strings follow it.
void install_oem_strings(std::vector<std::string> strings) {
  fake::install_smbios3_table({fake::smbios_table_bytes({fake::smbios_structure_of(11, 5, std::move(strings))})});
}

// Each text is cleaned, measured by itself and then joined, so the events hold the pieces and not
// the whole line. A newline inside the addon text becomes a space, which with the space after it
// makes two, and blanks at both ends go. The OEM string without the prefix is passed over.
TEST_F(Cmdline, addon_and_smbios_texts_are_measured_one_by_one_then_joined) {
  fake::install_tcg2();
  install_oem_strings({"other=1", "io.mirvane.stub.kernel-cmdline-extra=\tsmbios=1  "});
  set_cmdline(u"given");
  measured = MEASURED_NOTHING;

  cmdline_append_addons(&cmdline, u" addon=1\n addon=2 ", &measured);
  cmdline_append_smbios_extra(&cmdline, &measured);

  EXPECT_EQ(text_of(cmdline), std::u16string(u"given addon=1  addon=2 smbios=1"));
  std::vector<const fake::measured_event *> events = pcr12_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(description_of(*events[0]), u"addon=1  addon=2");
  EXPECT_EQ(description_of(*events[1]), u"smbios=1");
  for (const fake::measured_event *e : events) EXPECT_EQ(e->type, EV_IPL_TYPE);
  EXPECT_EQ(measured, MEASURED_ALL);
}

TEST_F(Cmdline, blank_or_missing_appends_add_and_measure_nothing) {
  struct blank_case {
    const char *name;
    const char16_t *addons;
    std::optional<std::string> oem;  // the whole OEM string; none: no SMBIOS table
  };
  // Texts with nothing left after trimming, a lone DEL included, leave line, log and state as they
  // were. The last OEM string lacks the '=' and so does not match the prefix.
  const blank_case cases[] = {
      {"nothing", nullptr, std::nullopt},
      {"empty", u"", "io.mirvane.stub.kernel-cmdline-extra="},
      {"blanks", u" \t\n", "io.mirvane.stub.kernel-cmdline-extra= \t "},
      {"other prefix", u"\x7f", "io.mirvane.stub.kernel-cmdline-extra"},
  };
  for (const blank_case &c : cases) {
    reset_firmware();
    fake::install_tcg2();
    if (c.oem) install_oem_strings({*c.oem});
    set_cmdline(u"given");
    measured = MEASURED_NOTHING;
    cmdline_append_addons(&cmdline, c.addons, &measured);
    cmdline_append_smbios_extra(&cmdline, &measured);
    EXPECT_EQ(text_of(cmdline), std::u16string(u"given")) << c.name;
    EXPECT_TRUE(pcr12_events().empty()) << c.name;
    EXPECT_EQ(measured, MEASURED_NOTHING) << c.name;
    set_cmdline(nullptr);
    EXPECT_TRUE(fw().leaks().empty()) << c.name << ": " << fake::describe(fw().leaks());
  }
}

// Secure Boot does not hold back the SMBIOS text, unlike a given line next to a .cmdline. The
// empty line gets no leading space.
TEST_F(Cmdline, smbios_text_is_appended_under_secure_boot_to_an_empty_line) {
  fake::install_tcg2();
  secure_boot(true);
  install_oem_strings({"io.mirvane.stub.kernel-cmdline-extra=x=1"});
  set_cmdline(u"");
  measured = MEASURED_ALL;
  cmdline_append_smbios_extra(&cmdline, &measured);
  EXPECT_EQ(text_of(cmdline), std::u16string(u"x=1"));
  EXPECT_EQ(pcr12_events().size(), 1u);
}

// ---- through the main flow --------------------------------------------------------------

std::function<EFI_STATUS(EFI_HANDLE)> kernel_code;
EFI_STATUS kernel_hook(uint64_t, EFI_HANDLE image, EFI_SYSTEM_TABLE *) { return kernel_code(image); }

// A unified image whose .tovak the own loader accepts: one code section, NX compatible.
petest::image uki_with_kernel() {
  petest::image kernel;
  // The bytes are filler, because kernel_hook answers in place of the kernel's entry point.
  kernel.add(".text", std::vector<uint8_t>(0x100, 0xC0)).characteristics = 0x60000020;
  kernel.entry_point = 0x1000;
  kernel.dll_characteristics = 0x100;
  petest::image uki;
  uki.add_text(".text", std::string(64, 'x'));
  uki.add(".tovak", kernel.file());
  return uki;
}

// Runs stub_entry on a built image and records the load options that the kernel would see.
class CmdlineFlow : public Cmdline {
 protected:
  // Stays without a value when the kernel was not reached or got no load options.
  std::optional<std::u16string> kernel_options;
  void SetUp() override {
    Cmdline::SetUp();
    kernel_entry_host_hook = kernel_hook;
    // Copies the options while the kernel "runs", with the length taken from the byte size. The
    // terminating NUL is therefore part of the copy. The lambda captures this, so TearDown has to
    // drop it.
    kernel_code = [this](EFI_HANDLE image) {
      auto *li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(fw().protocol_on(image, EFI_LOADED_IMAGE_PROTOCOL_GUID));
      if (li->LoadOptions)
        kernel_options = std::u16string(static_cast<const char16_t *>(li->LoadOptions), li->LoadOptionsSize / 2);
      // The stub passes this status on, so EFI_ABORTED from boot shows that the kernel was
      // reached.
      return EFI_ABORTED;
    };
  }
  void TearDown() override {
    kernel_code = nullptr;
    Cmdline::TearDown();
  }
  EFI_STATUS boot(const petest::image &uki, const char16_t *options) {
    // Assigning may move the buffer, so ImageBase is set only afterwards.
    memory = uki.memory();
    li()->ImageBase = memory.data();
    li()->ImageSize = memory.size();
    // Has to live until stub_entry returns, since LoadOptions points into it. Null options give a
    // null pointer and size 0.
    std::u16string opts = options ? options : u"";
    li()->LoadOptions = options ? opts.data() : nullptr;
    li()->LoadOptionsSize = UINT32(opts.size() * 2);
    return stub_entry(fw().image_handle(), st());
  }
};

TEST_F(CmdlineFlow, profile_argument_picks_the_profile_cmdline_and_the_kernel_gets_it) {
  expect_no_leaks();
  fake::install_tcg2();
  // Sections before the first .profile form the base, and each .profile opens the next profile,
  // counted from 0. "@1" therefore picks "ID=two", whose .cmdline replaces "base".
  petest::image uki = uki_with_kernel();
  uki.add_text(".cmdline", "base");
  uki.add_text(".profile", "ID=one");
  uki.add_text(".profile", "ID=two");
  uki.add_text(".cmdline", "second profile");

  EXPECT_EQ(boot(uki, u"@1"), EFI_ABORTED);
  // The length 15 is the 14 characters and the NUL that the kernel's options include.
  EXPECT_EQ(kernel_options, std::u16string(u"second profile", 15)) << show(kernel_options);
  // The embedded text went into PCR 11 with the sections; PCR 12 gets no command-line event.
  for (const fake::measured_event *e : pcr12_events()) EXPECT_NE(e->type, EV_IPL_TYPE) << narrow(description_of(*e));
}

TEST_F(CmdlineFlow, given_line_and_console_option_reach_the_kernel_and_only_the_line_is_measured) {
  expect_no_leaks();
  fake::install_tcg2();
  fake::pci_device *console = fake::install_pci_device(0, 0x0780, 0x7);
  // This vendor and device pair is what makes the stub add console=hvc0.
  console->vendor_id = 0x1af4;
  console->device_id = 0x1003;
  petest::image uki = uki_with_kernel();
  uki.add_text(".cmdline", "embedded");

  // Secure Boot is not set, so the given line wins over "embedded". Its ends are trimmed, but the
  // two spaces in the middle stay.
  EXPECT_EQ(boot(uki, u"  root=/dev/vda  quiet "), EFI_ABORTED);
  EXPECT_EQ(kernel_options, std::u16string(u"root=/dev/vda  quiet console=hvc0", 34)) << show(kernel_options);
  std::vector<const fake::measured_event *> events = pcr12_events();
  // Exactly one event: the console option is added to the kernel's line without being measured.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(description_of(*events[0]), u"root=/dev/vda  quiet");
}

TEST_F(CmdlineFlow, pcr_12_gets_the_profile_then_the_given_line_then_the_smbios_text) {
  constexpr UINT32 EV_EVENT_TAG = 0x6;
  expect_no_leaks();
  fake::install_tcg2();
  install_oem_strings({"io.mirvane.stub.kernel-cmdline-extra=extra=1"});
  petest::image uki = uki_with_kernel();
  uki.add_text(".profile", "ID=zero");
  uki.add_text(".profile", "ID=one");

  EXPECT_EQ(boot(uki, u"@1 given"), EFI_ABORTED);
  EXPECT_EQ(kernel_options, std::u16string(u"given extra=1", 14)) << show(kernel_options);
  std::vector<const fake::measured_event *> events = pcr12_events();
  // Only the first three events are fixed here; others may follow them in PCR 12.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0]->type, EV_EVENT_TAG) << "the profile comes first";
  EXPECT_EQ(events[1]->type, EV_IPL_TYPE);
  EXPECT_EQ(description_of(*events[1]), u"given");
  EXPECT_EQ(events[2]->type, EV_IPL_TYPE);
  EXPECT_EQ(description_of(*events[2]), u"extra=1");
}

}  // namespace
