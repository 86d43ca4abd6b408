// The formatter: flags, width, precision, lengths, conversions, status texts, buffer
// growth, and line-by-line console output.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "boot/efi-string.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

class Printf : public SupportTest {};

// Hands the arguments to printf_internal as a va_list and takes ownership of the pool string it
// returns. The copy into r stops at the first zero unit, so a text with a zero unit inside must be
// checked through format_alloc and an explicit length instead.
std::u16string formatted(EFI_STATUS status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char16_t *s = printf_internal(status, format, ap, true);
  va_end(ap);
  std::u16string r(s);
  mirvane::free(s);
  return r;
}

// Arguments are taken by value so that string literals decay to pointers before they reach the
// variadic call. The status matters only to "%m".
std::u16string fmt(const char *format, auto... args) { return formatted(EFI_SUCCESS, format, args...); }

// Used for failure messages only; units outside ASCII become '?', so the comparison itself must
// stay on the UTF-16 strings.
std::string narrow(const std::u16string &s) {
  std::string r;
  for (char16_t c : s) r += c < 0x80 ? char(c) : '?';
  return r;
}

struct row {
  std::u16string got;
  std::u16string want;
};

// EXPECT rather than ASSERT lets one run report each wrong row; the index counts from 0 in the
// list at the call.
void check_rows(const std::vector<row> &rows) {
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i << ": got '" << narrow(rows[i].got) << "'";
}

TEST_F(Printf, integers) {
  // Several rows pin results that differ from standard C: '0' still pads when '-' or a precision
  // is given, the later of '+' and ' ' wins, and '+' and '#' also act on "%u" and "%d". The width
  // includes the prefix, so "%#08x" of 255 is "0x" plus six digits. A negative "*" width aligns
  // left, and a negative "*" precision counts as none.
  check_rows({
      {fmt("%5.0d|%.0x|", 0, 0u), u"||"},
      {fmt("%d", 0), u"0"},
      {fmt("%#x", 0u), u"0x0"},
      {fmt("%05d", -42), u"-0042"},
      {fmt("%-05d", 42), u"00042"},
      {fmt("%05.3d", 5), u"00005"},
      {fmt("%5.3d", 5), u"  005"},
      {fmt("%-5d|", 42), u"42   |"},
      {fmt("% +d", 7), u"+7"},
      {fmt("%+ d", 7), u" 7"},
      {fmt("%+u", 7u), u"+7"},
      {fmt("% d", -7), u"-7"},
      {fmt("%#d", 10), u"0X10"},
      {fmt("%#x", 255u), u"0xff"},
      {fmt("%#X", 255u), u"0XFF"},
      {fmt("%#08x", 255u), u"0x0000ff"},
      {fmt("%x %X", 0xabcdefu, 0xabcdefu), u"abcdef ABCDEF"},
      {fmt("%lld", INT64_MIN), u"-9223372036854775808"},
      {fmt("%llu", UINT64_MAX), u"18446744073709551615"},
      {fmt("%lx", uint64_t(0x123456789abcdef0)), u"123456789abcdef0"},
      {fmt("%zu %ju %tu", size_t(1) << 40, uint64_t(2), size_t(3)), u"1099511627776 2 3"},
      {fmt("%d", -1), u"-1"},
      {fmt("%u", -1), u"4294967295"},
      {fmt("%x", -1), u"ffffffff"},
      {fmt("%i", INT32_MIN), u"-2147483648"},
      {fmt("%hd %hhd", 5, 6), u"5 6"},
      {fmt("%.5u", 42u), u"00042"},
      {fmt("%*d|", -4, 7), u"7   |"},
      {fmt("%*d|", 4, 7), u"   7|"},
      {fmt("%.*d|", 3, 7), u"007|"},
      {fmt("%.*d|", -3, 7), u"7|"},
  });
}

TEST_F(Printf, text_pointers_and_characters) {
  int object = 0;
  char expected_pointer[32];
  // The address differs between runs, so the expected text is built here. The cast needs unsigned
  // long to be as wide as a pointer.
  std::snprintf(expected_pointer, sizeof(expected_pointer), "0x%lx", reinterpret_cast<unsigned long>(&object));
  std::u16string pointer_text(expected_pointer, expected_pointer + std::strlen(expected_pointer));
  // An empty precision does not cut text, and '0' pads text with spaces. "%c" keeps the low 16
  // bits: 0x1F600 + 0x10000 is 0x2F600, which gives 0xF600. A line feed in the format becomes
  // "\r\n", while one inside an argument stays as it is.
  check_rows({
      {fmt("%.3s", "abcdef"), u"abc"},
      {fmt("%.s", "abcdef"), u"abcdef"},
      {fmt("%5s|%-5s|", "ab", "cd"), u"   ab|cd   |"},
      {fmt("%05s", "ab"), u"   ab"},
      {fmt("%5s", static_cast<const char *>(nullptr)), u"(null)"},
      {fmt("%ls", static_cast<const char16_t *>(nullptr)), u"(null)"},
      {fmt("%ls|%.2ls", u"\u20acx", u"abc"), u"\u20acx|ab"},
      {fmt("%s", "\xe9"), u"\u00e9"},  // bytes are widened, not decoded
      {fmt("\xe9"), u"\u00e9"},
      {fmt("%p", static_cast<void *>(nullptr)), u"(null)"},
      {fmt("%.10p", static_cast<void *>(nullptr)), u"(null)"},
      {fmt("%p", static_cast<void *>(&object)), pointer_text},
      {fmt("%c%c", 'a', 0x1F600 + 0x10000), u"a\uf600"},
      {fmt("%3c|", 'z'), u"  z|"},
      {fmt("100%%"), u"100%"},
      {fmt("%3%|"), u"  %|"},
      {fmt("a\nb"), u"a\r\nb"},
      {fmt("%s", "a\nb"), u"a\nb"},
  });
}

// A zero unit is still the one unit "%c" emits, and it counts for the width.
TEST_F(Printf, char_conversion_emits_its_unit_also_when_it_is_zero) {
  // 0x10000 has only zeros in its low 16 bits, so both conversions emit a zero unit; the second is
  // then padded with two spaces to width 3.
  char16_t *s = format_alloc("%cX|%-3c|", 0, 0x10000);
  // The length is given because a plain pointer constructor would stop at the first unit. The
  // eighth unit is the terminator.
  EXPECT_EQ(std::u16string(s, 8), (std::u16string{0, u'X', u'|', 0, u' ', u' ', u'|', 0}));
  mirvane::free(s);
}

TEST_F(Printf, status_texts) {
  struct status_row {
    EFI_STATUS status;
    const char16_t *want;
  };
  // Codes with no text fall back to hexadecimal: 8 gives "0x8", and error 36 gives the error bit
  // plus 0x24. The error bit alone still has a text.
  const status_row rows[] = {
      {EFI_SUCCESS, u"Success"},
      {EFI_WARN_RESET_REQUIRED, u"Reset required"},
      {8, u"0x8"},
      {EFI_LOAD_ERROR, u"Load error"},
      {EFI_NOT_FOUND, u"Not found"},
      {EFI_ERROR_BIT, u"Error"},
      {efi_error_code(29), u"Reserved (29)"},
      {efi_error_code(30), u"Reserved (30)"},
      {EFI_HTTP_ERROR, u"HTTP error"},
      {efi_error_code(36), u"0x8000000000000024"},
  };
  for (const status_row &r : rows) EXPECT_EQ(formatted(r.status, "%m"), r.want) << r.status;
  // "%m" takes its value from the status and consumes no argument, so 3 goes to "%d".
  EXPECT_EQ(formatted(EFI_NOT_FOUND, "x: %m, %d", 3), u"x: Not found, 3");
  char16_t *s = format_alloc("%m");
  EXPECT_EQ(std::u16string(s), u"Success");
  mirvane::free(s);
}

TEST_F(Printf, inline_buffer_then_pool_growth) {
  // 127 characters and the terminator are 128 units, the longest text here that needs no growth.
  std::string at_limit(127, 'a');
  size_t blocks = fw().pool_blocks();
  // The allocating form makes exactly one pool copy while the text fits the inline buffer.
  char16_t *s = format_alloc("%s", at_limit.c_str());
  EXPECT_EQ(fw().calls("AllocatePool"), 1u);
  EXPECT_EQ(std::u16string(s).size(), 127u);
  mirvane::free(s);

  // One character more needs 129 units with the terminator. The call count rises by just one, so
  // the grown block itself is returned, without a final copy.
  std::string over(128, 'b');
  s = format_alloc("%s", over.c_str());
  EXPECT_EQ(fw().calls("AllocatePool"), 2u) << "a grown buffer is returned as is";
  EXPECT_EQ(std::u16string(s), std::u16string(128, u'b'));
  // The string is still held here, so the list of live blocks must contain it and nothing else.
  auto live = fw().leaks();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].size, 2 * 128 * sizeof(char16_t)) << "twice the 128 units needed";
  mirvane::free(s);

  std::string long_text(5000, 'c');
  EXPECT_EQ(fmt("%s%s%s", long_text.c_str(), long_text.c_str(), "!"), std::u16string(10000, u'c') + u"!");
  EXPECT_EQ(fw().pool_blocks(), blocks) << "every intermediate buffer is freed";
}

TEST_F(Printf, bad_formats_halt) {
  const char *reached = "Assertion 'Code should not be reached' failed at ../src/boot/efi-string:#@";
  // 2147483648 is one more than a 32-bit int can hold. The 20-digit width below does not fit in 64
  // bits either, so the limit has to be checked while digits are read, not on the finished number.
  EXPECT_HALTS_WITH(fmt("%2147483648d", 1), reached);
  EXPECT_HALTS_WITH(fmt("%99999999999999999999d", 1), reached);
  EXPECT_HALTS_WITH(fmt("%.2147483648d", 1), reached);
  EXPECT_HALTS_WITH(fmt("abc%"), reached);
  EXPECT_HALTS_WITH(fmt("%q"), reached);
  EXPECT_HALTS_WITH(fmt("%\x81"), reached);
  EXPECT_HALTS_WITH(fmt(nullptr), "Assertion 'format' failed at ../src/boot/efi-string:#@printf_internal, halting.");
}

// Records every SetAttribute call on the way to the fake's own.
std::vector<UINTN> &attribute_calls() {
  static std::vector<UINTN> calls;
  return calls;
}
// The protocol member is a plain function pointer and cannot carry state, so the original is kept
// at namespace scope. It must be set before the recorder is installed.
EFI_STATUS(EFIAPI *fake_set_attribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN);
EFI_STATUS EFIAPI recording_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con, UINTN attribute) {
  attribute_calls().push_back(attribute);
  return fake_set_attribute(con, attribute);
}

TEST_F(Printf, console_output_splits_at_line_feeds_and_reapplies_attribute) {
  expect_no_leaks();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con = st()->ConOut;
  fake_set_attribute = con->SetAttribute;
  con->SetAttribute = recording_set_attribute;
  attribute_calls().clear();
  // Makes yellow the current attribute; the record is then cleared so that this call is not
  // counted below.
  con->SetAttribute(con, EFI_YELLOW);
  attribute_calls().clear();

  output_string_safe(con, u"one\ntwo\nthree");
  ASSERT_EQ(fw().output().size(), 3u);
  EXPECT_EQ(fw().output()[0].text, u"one\n");
  EXPECT_EQ(fw().output()[1].text, u"two\n");
  EXPECT_EQ(fw().output()[2].text, u"three");
  // Each line feed causes two calls, first the current attribute with bit 3 flipped and then the
  // attribute itself. Two line feeds give four calls; "three" has none and adds nothing.
  EXPECT_EQ(attribute_calls(), (std::vector<UINTN>{EFI_YELLOW ^ 8, EFI_YELLOW, EFI_YELLOW ^ 8, EFI_YELLOW}));

  fw().clear_output();
  attribute_calls().clear();
  output_string_safe(con, u"last\n");
  ASSERT_EQ(fw().output().size(), 1u);
  EXPECT_EQ(attribute_calls().size(), 2u) << "a final line feed still reapplies the attribute";

  fw().clear_output();
  output_string_safe(con, u"");
  ASSERT_EQ(fw().output().size(), 1u) << "an empty text is one empty OutputString";

  // The printing form of the formatter goes the same way.
  fw().clear_output();
  // This carriage return is the test's own and opens the expected output below.
  con->OutputString(con, u"\r");
  attribute_calls().clear();
  mirvane::log_message(EFI_SUCCESS, LOG_INFO, "%s", "x\ny");
  EXPECT_EQ(fw().output_utf8(), "\rx\ny\r\n");
  // White is set for the message, the line feed inside it adds the flipped pair, and yellow is
  // restored at the end. The closing "\r\n" adds no pair.
  EXPECT_EQ(attribute_calls(), (std::vector<UINTN>{EFI_WHITE, EFI_WHITE ^ 8, EFI_WHITE, EFI_YELLOW}));
  // Put back before the halting checks, so the recorder does not stay installed past this test.
  con->SetAttribute = fake_set_attribute;

  EXPECT_HALTS_WITH(output_string_safe(nullptr, u"x"), "Assertion 'this' failed");
  EXPECT_HALTS_WITH(output_string_safe(con, nullptr), "Assertion 's' failed");
}

}  // namespace
