// Logging on the console, the printed-message pause, halts, assertions and the
// stack-protector guard.
#include "boot/efi-log.h"

#include <cstring>
#include <string>
#include <vector>

#include "boot/crt.h"
#include "efi/rng.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

// con() reads ConOut out of the system table at each call, so the tests work on the same console
// that the logging code writes to.
class EfiLog : public SupportTest {
 protected:
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con() { return st()->ConOut; }
};

TEST_F(EfiLog, level_decides_printing_and_status_comes_back) {
  struct level_case {
    int32_t max_level;
    LogLevel level;
    bool printed;
  };
  // A message prints when its level is not above log_max_level, a smaller number being more
  // severe. LOG_ERR as the limit therefore hides LOG_WARNING, and LOG_EMERG as the limit leaves
  // only LOG_EMERG.
  const level_case cases[] = {
      {LOG_INFO, LOG_DEBUG, false}, {LOG_INFO, LOG_INFO, true},   {LOG_INFO, LOG_ERR, true},
      {LOG_DEBUG, LOG_DEBUG, true}, {LOG_EMERG, LOG_ERR, false},  {LOG_EMERG, LOG_EMERG, true},
      {LOG_ERR, LOG_WARNING, false},
  };
  for (const level_case &c : cases) {
    fw().clear_output();
    // The counter is a global that adds up over the cases, so it must start at zero for the exact
    // count below.
    printed_message_count = 0;
    log_max_level = c.max_level;
    EXPECT_EQ(log_message(EFI_NOT_FOUND, c.level, "m"), EFI_NOT_FOUND);
    EXPECT_EQ(log_message(EFI_SUCCESS, c.level, "m"), EFI_SUCCESS);
    // Two messages, one with an error status and one with success: the status is handed back but
    // has no say in whether the text prints.
    EXPECT_EQ(printed_message_count, c.printed ? 2u : 0u) << c.max_level << "/" << c.level;
    EXPECT_EQ(fw().output().empty(), !c.printed);
  }
}

TEST_F(EfiLog, message_stands_on_its_own_line_in_its_colour) {
  struct colour_case {
    LogLevel level;
    UINTN attribute;
  };
  const colour_case cases[] = {{LOG_EMERG, 0x0C}, {LOG_CRIT, 0x0C}, {LOG_ERR, 0x0C},
                               {LOG_WARNING, 0x0E}, {LOG_NOTICE, 0x0F}, {LOG_INFO, 0x0F}};
  for (const colour_case &c : cases) {
    fw().clear_output();
    // A colour that no case expects, so that both the switch to the message's colour and the
    // return to the old one can be seen.
    con()->SetAttribute(con(), EFI_CYAN);
    log_message(EFI_SUCCESS, c.level, "text %d", 1);
    // Column 0 (after the previous message's CR LF): no empty line in front.
    ASSERT_EQ(fw().output().size(), 2u);
    EXPECT_EQ(fw().output()[0].text, u"text 1");
    EXPECT_EQ(fw().output()[0].attribute, c.attribute);
    EXPECT_EQ(fw().output()[1].text, u"\r\n");
    EXPECT_EQ(con()->Mode->Attribute, INT32(EFI_CYAN)) << "previous attribute restored";
  }

  fw().clear_output();
  // The cursor is left in the middle of a line, so the logger has to end that line before its own
  // text.
  con()->OutputString(con(), u"half a line");
  log_message(EFI_SUCCESS, LOG_ERR, "after");
  EXPECT_EQ(fw().output_utf8(), "half a line\r\nafter\r\n");
}

TEST_F(EfiLog, shorthand_supplies_path_line_and_function) {
  // Names the line of the log_error_status call, so that call must stay directly below this one.
  int line = __LINE__ + 1;
  EFI_STATUS status = log_error_status(EFI_LOAD_ERROR, "Unable to do %s: %m", "it");
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  // The test's own path is not mapped like the product's; its tail, line and function are.
  std::string want = "tests/unit/boot/efi_log_test:" + std::to_string(line) + "@TestBody: Unable to do it: Load error\r\n";
  std::string out = fw().output_utf8();
  // Without this check a shorter output would make the unsigned subtraction below wrap around, and
  // substr would throw instead of reporting a plain mismatch.
  ASSERT_GE(out.size(), want.size());
  EXPECT_EQ(out.substr(out.size() - want.size()), want);
  EXPECT_EQ(out.find(".cpp"), std::string::npos) << "no extension";

  fw().clear_output();
  // The debug message has to print here. Each of the three messages leaves two records, its text
  // and its CR LF, so the warning's text is record 0 and the debug text is record 2.
  log_max_level = LOG_DEBUG;
  EXPECT_EQ(log_warning("w"), EFI_SUCCESS);
  EXPECT_EQ(log_debug_status(EFI_NOT_FOUND, "d %m"), EFI_NOT_FOUND);
  EXPECT_EQ(log_info("i"), EFI_SUCCESS);
  ASSERT_EQ(fw().output().size(), 6u);
  EXPECT_EQ(fw().output()[0].attribute, 0x0Eu);
  EXPECT_EQ(fw().output()[2].attribute, 0x07u);
  EXPECT_NE(fw().output_utf8().find("@TestBody: d Not found\r\n"), std::string::npos);
}

TEST_F(EfiLog, pause_stalls_per_printed_message_up_to_ten_seconds) {
  struct pause_case {
    uint32_t messages;
    UINTN stall;
  };
  // Stalls are in microseconds, 2,500,000 for each message. Four messages reach the limit of
  // 10,000,000 exactly; seven would come to 17,500,000 and are cut to it.
  const pause_case cases[] = {{1, 2'500'000}, {2, 5'000'000}, {4, 10'000'000}, {7, 10'000'000}};
  for (const pause_case &c : cases) {
    reset_firmware();
    for (uint32_t i = 0; i < c.messages; i++) log_error("x");
    pre_handover_log_pause();
    EXPECT_EQ(fw().stalls(), std::vector<UINTN>{c.stall}) << c.messages;
    // The pause clears the counter, which is why calling it again adds no second stall.
    EXPECT_EQ(printed_message_count, 0u);
    pre_handover_log_pause();
    EXPECT_EQ(fw().stalls().size(), 1u) << "a second pause right after stalls not at all";
  }
  reset_firmware();
  // A message below the threshold is not counted, so nobody has to be given time to read it.
  log_debug("hidden");
  pre_handover_log_pause();
  EXPECT_TRUE(fw().stalls().empty());
}

TEST_F(EfiLog, halts_print_fixed_messages_in_red_and_stall_forever) {
  // The anchors make the fixed text the whole output: halt messages carry no source position and
  // no line break at the end.
  EXPECT_HALTS_WITH(halt_with_message(u"bye"), "^bye$");
  EXPECT_HALTS_WITH(stack_check_failed(), "^mirvane-boot: Stack check failed, halting.$");
  EXPECT_HALTS_WITH(halt_unknown_error(), "^mirvane-boot: Unknown error, halting.$");
  // The lambda lets two statements run as one macro argument. With the cursor in mid-line, the
  // halt message first moves to a new line.
  EXPECT_HALTS_WITH(([&] {
                      con()->OutputString(con(), u"mid");
                      halt_with_message(u"bye");
                    }()),
                    "^mid\r\nbye$");
  EXPECT_HALTS_WITH(halt(), "^$");
}

// Stall stand-in that checks, in the child, the attribute a halt message was printed in.
EFI_STATUS EFIAPI stall_checks_red(UINTN us) {
  const auto &out = fw().output();
  // Leaving at the first stall ends a halt that would otherwise go on forever, and the exit code
  // carries the result to the parent: 0 if the last output had the right attribute and nothing was
  // counted, 1 if not.
  _exit(!out.empty() && out.back().attribute == 0x0C && printed_message_count == 0 ? 0 : 1);
}

TEST_F(EfiLog, halt_message_is_red_and_not_counted) {
  // The Stall entry is replaced inside the death-test statement, so the change stays in the child
  // process and the parent keeps its own table.
  EXPECT_EXIT(
      {
        bs()->Stall = stall_checks_red;
        halt_with_message(u"x");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(EfiLog, assertion_reports_caller_then_halts) {
  // Two places appear in the text: efi_assert's own, as with any logged message, and then the
  // caller's, taken from the arguments. The '#' stands for any number.
  EXPECT_HALTS_WITH(efi_assert("a == b", "../src/boot/caller", 42, "some_function"),
                    "^../src/boot/efi-log:#@efi_assert: mirvane-boot: Assertion 'a == b' failed at "
                    "../src/boot/caller:42@some_function, halting.\r\n$");
  // Hidden below LOG_ERR, halting all the same.
  EXPECT_HALTS_WITH(([] {
                      log_max_level = LOG_EMERG;
                      efi_assert("x", "f", 1, "g");
                    }()),
                    "^$");
  // Setting the flag by hand plays the part of an assertion that fails while another is still
  // being reported; the fixed message then replaces the normal report.
  EXPECT_HALTS_WITH(([] {
                      assert_in_progress = true;
                      efi_assert("x", "f", 1, "g");
                    }()),
                    "^mirvane-boot: Nested assertion failure, halting.$");
  // An assertion inside the report (its line copy cannot be allocated) prints only the
  // nested-assertion message.
  EXPECT_HALTS_WITH(([] {
                      fw().fail_at("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
                      efi_assert("first\nsecond", "f", 1, "g");
                    }()),
                    "^mirvane-boot: Nested assertion failure, halting.$");
  EXPECT_HALTS_WITH(ASSERT(1 + 1 == 3), "Assertion '1 + 1 == 3' failed at ");
  EXPECT_HALTS_WITH(ASSERT(1 + 1 == 3), "tests/unit/boot/efi_log_test:#@TestBody, halting.");
  // -1 lies just below LOG_EMERG, the lowest valid level, so the range check stops it before
  // anything of the message is printed.
  EXPECT_HALTS_WITH(log_message(EFI_SUCCESS, LogLevel(-1), "x"),
                    "Assertion 'level >= LOG_EMERG' failed at ../src/boot/efi-log:#@log_message_va, halting.");
  EXPECT_HALTS_WITH(ASSERT_NOT_REACHED(), "Assertion 'Code should not be reached' failed at ");
}

// Records what the guard code asks of the RNG. fake_get_rng reaches it through the_rng, which must
// be set before stack_guard_init runs.
struct recording_rng {
  EFI_RNG_PROTOCOL protocol;
  std::vector<UINTN> lengths;
  bool algorithm_given = false;
};
recording_rng *the_rng;

EFI_STATUS EFIAPI fake_get_rng(EFI_RNG_PROTOCOL *, EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value) {
  the_rng->lengths.push_back(length);
  the_rng->algorithm_given = algorithm != nullptr;
  // Distinct rising bytes show the byte order too: A0 to A7 in memory read as the little-endian
  // number 0xA7A6A5A4A3A2A1A0.
  for (UINTN i = 0; i < length; i++) value[i] = UINT8(0xA0 + i);
  return EFI_DEVICE_ERROR;  // ignored: the bytes written count
}

void remove_rng_protocols() {
  for (EFI_HANDLE h : fw().handles_with(EFI_RNG_PROTOCOL_GUID)) fw().uninstall_protocol(h, EFI_RNG_PROTOCOL_GUID);
}

TEST_F(EfiLog, guard_is_seeded_from_rng_or_image_address) {
  // With no RNG protocol to be found, the guard has to fall back on the image's load address.
  remove_rng_protocols();
  stack_guard = STACK_GUARD_BUILTIN;
  stack_guard_init();
  EXPECT_EQ(stack_guard, STACK_GUARD_BUILTIN ^ (image_load_address() + 0x1000));
  EXPECT_NE(stack_guard, STACK_GUARD_BUILTIN);

  recording_rng rng{};
  rng.protocol.GetRNG = fake_get_rng;
  the_rng = &rng;
  fw().install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, &rng.protocol);
  stack_guard_init();
  // One request for eight bytes, the full width of the 64-bit guard, with no algorithm named.
  EXPECT_EQ(rng.lengths, std::vector<UINTN>{8});
  EXPECT_FALSE(rng.algorithm_given);
  EXPECT_EQ(stack_guard, 0xA7A6A5A4A3A2A1A0ULL);
  // The guard is a global that outlives this test, so its built-in value is put back.
  stack_guard = STACK_GUARD_BUILTIN;
}

TEST_F(EfiLog, level_stays_without_smbios_string) {
  log_set_max_level_from_smbios();
  EXPECT_EQ(log_max_level, LOG_INFO);
  EXPECT_TRUE(fw().output().empty());
}

}  // namespace
