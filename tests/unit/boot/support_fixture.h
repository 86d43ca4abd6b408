// Test fixture for the support library: the fake firmware behind ST/BS/RT, the logging
// globals back at their start values, and a way to watch a halt without hanging.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "boot/chid.h"
#include "boot/efi-log.h"
#include "boot/util.h"
#include "firmware/fake_firmware.h"

namespace supporttest {

// Turns a literal message into a regex in which every '#' stands for a decimal number;
// a leading '^' and a trailing '$' anchor it at the start and end of the output.
inline std::string message_pattern(std::string literal) {
  bool at_start = !literal.empty() && literal.front() == '^';
  bool at_end = literal.size() > size_t(at_start) && literal.back() == '$';
  if (at_start) literal.erase(0, 1);
  if (at_end) literal.pop_back();
  std::string out = at_start ? "^" : "";
  for (char c : literal) {
    if (c == '#')
      out += "[0-9]+";
    else if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
      out += std::string("\\") + c;
    else
      out += c;
  }
  return at_end ? out + "$" : out;
}

// The checkout these tests were built from: this header lies in its tests/unit/boot/.
inline std::string source_root() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/unit/boot/"));
}

// Whether the location "../src/boot/<file>:<line>@" in front of `text` in the log output
// names the place where the message is written: <file>.cpp spells `text` within two
// lines of <line> (a call may run over several lines).
inline ::testing::AssertionResult located_where_written(const std::string &output, const std::string &text) {
  size_t at = output.find(text);
  size_t start = at == std::string::npos ? at : output.rfind("../src/boot/", at);
  if (start == std::string::npos) return ::testing::AssertionFailure() << "no located message with " << text;
  std::string location = output.substr(start, at - start);
  std::smatch m;
  if (!std::regex_search(location, m, std::regex("^\\.\\./(src/boot/[a-z0-9-]+):([0-9]+)@")))
    return ::testing::AssertionFailure() << "no location in " << location;
  std::ifstream source(source_root() + "/" + m[1].str() + ".cpp");
  if (!source) return ::testing::AssertionFailure() << "no source file for " << location;
  unsigned line = unsigned(std::stoul(m[2].str()));
  std::string code;
  for (unsigned n = 1; std::getline(source, code); n++)
    if (n + 2 >= line && n <= line + 2 && code.find(text) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << location << " does not name a line that writes " << text;
}

// The location "../src/boot/<file>:<line>" of the line of src/boot/<file>.cpp that spells
// `text`, for a message that must name where it is written (an assertion names its
// expression's line after its text); empty when no line or several lines spell it.
inline std::string location_of(const std::string &file, const std::string &text) {
  std::ifstream source(source_root() + "/src/boot/" + file + ".cpp");
  std::string code, found;
  for (unsigned n = 1; std::getline(source, code); n++)
    if (code.find(text) != std::string::npos) {
      if (!found.empty()) return "";
      found = "../src/boot/" + file + ":" + std::to_string(n);
    }
  return found;
}

inline std::string &expected_halt_output() {
  static std::string pattern;
  return pattern;
}

// Stands in for Stall in a death-test child: the first 60 s stall is the halt loop, so
// the child ends there, with exit code 0 when the console shows what was expected.
inline EFI_STATUS EFIAPI stall_ends_process(UINTN us) {
  constexpr UINTN HALT_STALL = 60'000'000;
  if (us != HALT_STALL) return EFI_SUCCESS;
  std::string out = fake::fw().output_utf8();
  std::fprintf(stderr, "console: [%s]\n", out.c_str());
  bool ok = std::regex_search(out, std::regex(expected_halt_output()));
  _exit(ok ? 0 : 1);
}

class SupportTest : public fake::FirmwareTest {
 protected:
  void SetUp() override {
    fake::FirmwareTest::SetUp();
    mirvane::ST = st();
    mirvane::BS = bs();
    mirvane::RT = rt();
    mirvane::log_max_level = mirvane::LOG_INFO;
    mirvane::printed_message_count = 0;
    mirvane::assert_in_progress = false;
    // A new boot: the hardware-ID matcher's SMBIOS strings pointed into the old tables.
    mirvane::chid_smbios_cache = {};
  }
  // Back to a freshly booted firmware, with the globals pointing at it again and the
  // SMBIOS strings of the old one forgotten.
  void reset_firmware() {
    fake::fw().reset();
    mirvane::ST = st();
    mirvane::BS = bs();
    mirvane::RT = rt();
    mirvane::chid_smbios_cache = {};
  }
  void TearDown() override {
    fake::FirmwareTest::TearDown();
    mirvane::ST = nullptr;
    mirvane::BS = nullptr;
    mirvane::RT = nullptr;
  }
};

}  // namespace supporttest

// Runs `statement` in a child process and expects it to halt (stall for 60 s) with the
// console output matching `literal` (with '#' for any number).
#define EXPECT_HALTS_WITH(statement, literal)                                          \
  do {                                                                                 \
    ::supporttest::expected_halt_output() = ::supporttest::message_pattern(literal);   \
    EXPECT_EXIT(                                                                       \
        {                                                                              \
          bs()->Stall = ::supporttest::stall_ends_process;                             \
          statement;                                                                   \
        },                                                                             \
        ::testing::ExitedWithCode(0), "");                                             \
  } while (false)
