// The formatter: directives one at a time, buffer bounds, and the end at unsupported ones.
#include "format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

template <typename... A>
std::string fmt(const char *format, A... args) {
  char buf[512];
  int n = tovak::snprintf(buf, sizeof buf, format, args...);
  // The return value must equal the text length. This holds only while the output fits in 512
  // bytes and contains no NUL, so truncation is tested without this helper.
  EXPECT_EQ(size_t(n), strlen(buf)) << format;
  return std::string(buf);
}

TEST(Format, IntegerFlagsWidthPrecision) {
  EXPECT_EQ(fmt("%5d", 42), "   42");
  EXPECT_EQ(fmt("%-5d", 42), "42   ");
  EXPECT_EQ(fmt("%05d", 42), "00042");
  // '-' overrides '0', since zeros on the right would change the number.
  EXPECT_EQ(fmt("%-05d", 42), "42   ");
  EXPECT_EQ(fmt("%+d", 42), "+42");
  EXPECT_EQ(fmt("% d", 42), " 42");
  EXPECT_EQ(fmt("%05d", -42), "-0042");
  EXPECT_EQ(fmt("%+d", 0), "+0");
  // A zero with precision 0 has no digits at all; in the next line only the width remains.
  EXPECT_EQ(fmt("%.0d", 0), "");
  EXPECT_EQ(fmt("%5.0d", 0), "     ");
  EXPECT_EQ(fmt("%08.3d", 5), "     005");  // a precision cancels '0'
  // A negative width from an argument means '-' plus its absolute value, here 4.
  EXPECT_EQ(fmt("%*d", -4, 7), "7   ");
  EXPECT_EQ(fmt("%*d", 4, 7), "   7");
  EXPECT_EQ(fmt("%i|%u", -1, 4000000000u), "-1|4000000000");
}

TEST(Format, AlternativeForms) {
  EXPECT_EQ(fmt("%#o", 8), "010");
  EXPECT_EQ(fmt("%#o", 0), "0");
  EXPECT_EQ(fmt("%#.3o", 8), "010");  // precision already added the zero
  EXPECT_EQ(fmt("%#x", 255), "0xff");
  EXPECT_EQ(fmt("%#X", 255), "0XFF");
  // Differs from the C standard, where zero gets no prefix and the result would be "0".
  EXPECT_EQ(fmt("%#x", 0), "0x0");
  EXPECT_EQ(fmt("%#.0x", 0), "");
  EXPECT_EQ(fmt("%x", 0), "0");
  // The width of 8 includes the prefix: 2 characters for "0x", then 1f filled up to 6 digits.
  EXPECT_EQ(fmt("%#08x", 0x1f), "0x00001f");
}

TEST(Format, Lengths) {
  EXPECT_EQ(fmt("%lx", UINT64_MAX), "ffffffffffffffff");
  EXPECT_EQ(fmt("%llu", UINT64_MAX), "18446744073709551615");
  // The magnitude does not fit in a signed 64-bit integer, so simple negation would overflow.
  EXPECT_EQ(fmt("%lld", INT64_MIN), "-9223372036854775808");
  // The length modifier cuts the value: 0x1FF keeps its low byte 0xFF, which is 255.
  EXPECT_EQ(fmt("%hhu", 0x1FF), "255");
  EXPECT_EQ(fmt("%hd", 1 << 15), "-32768");
  EXPECT_EQ(fmt("%hhd", 0x80), "-128");
  EXPECT_EQ(fmt("%d", INT32_MIN), "-2147483648");
}

TEST(Format, DecimalDigitsAcrossLimbBoundaries) {
  // Values on both sides of powers of 10000 and of 2^16, 2^32 and 2^48, where a carry or a dropped
  // inner zero would show.
  const uint64_t values[] = {1,           9999,        10000,       65535,        65536,
                             99999999,    100000000,   4294967295u, 4294967296ull, 281474976710655ull,
                             281474976710656ull, 10000000000000000000ull, 12345678901234567890ull};
  for (uint64_t v : values) EXPECT_EQ(fmt("%llu", v), std::to_string(v));
}

TEST(Format, Pointers) {
  void *p = reinterpret_cast<void *>(uintptr_t(0x1234));
  EXPECT_EQ(fmt("%p", p), "0000000000001234");
  EXPECT_EQ(fmt("%#p", p), "0x0000000000001234");
  // An explicit precision replaces the default of 16 digits.
  EXPECT_EQ(fmt("%.4p", p), "1234");
}

TEST(Format, StringsAndCharacters) {
  const char *null8 = nullptr;
  const char16_t *null16 = nullptr;
  EXPECT_EQ(fmt("%s", null8), "(null)");
  // The replacement text is printed whole or not at all: 5 is too short for its 6 characters.
  EXPECT_EQ(fmt("%.5s", null8), "");
  EXPECT_EQ(fmt("%.6s", null8), "(null)");
  EXPECT_EQ(fmt("%ls", null16), "(null)");
  EXPECT_EQ(fmt("%.3s", "abcdef"), "abc");
  EXPECT_EQ(fmt("%.*s", -1, "abc"), "abc");
  EXPECT_EQ(fmt("%-5s|%5s", "ab", "cd"), "ab   |   cd");
  EXPECT_EQ(fmt("%c%c", 'x', 0x141), "xA");
  EXPECT_EQ(fmt("%3c", 'y'), "  y");
  EXPECT_EQ(fmt("%lc", 0x41), "A");
  // A wide NUL prints nothing, so it cannot end the string early.
  EXPECT_EQ(fmt("[%lc]", 0), "[]");
  EXPECT_EQ(fmt("%%"), "%");
}

TEST(Format, Utf16StringsBecomeUtf8) {
  EXPECT_EQ(fmt("%ls", u"\u00e9"), "\xc3\xa9");
  // Precision counts UTF-8 bytes, and a character that does not fit whole is dropped: this one
  // needs 2.
  EXPECT_EQ(fmt("%.1ls", u"\u00e9"), "");
  const char16_t lone_high[] = {0xD800, 0};
  // A surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(fmt("%ls", lone_high), "\xef\xbf\xbd");
  const char16_t lone_low[] = {u'a', 0xDC00, 0};
  EXPECT_EQ(fmt("%ls", lone_low), "a\xef\xbf\xbd");
  // The pair combines to U+1F600, which takes 4 bytes, so precision 3 gives nothing and 4 gives
  // all of it.
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  EXPECT_EQ(fmt("%ls", pair), "\xf0\x9f\x98\x80");
  EXPECT_EQ(fmt("%.3ls", pair), "");
  EXPECT_EQ(fmt("%.4ls", pair), "\xf0\x9f\x98\x80");
  EXPECT_EQ(fmt("%.5ls", u"ab\u20acc"), "ab\xe2\x82\xac");
  EXPECT_EQ(fmt("%.4ls", u"ab\u20acc"), "ab");
  EXPECT_EQ(fmt("%6ls|", u"\u00e9"), "    \xc3\xa9|");  // width counts bytes
}

TEST(Format, UnsupportedDirectiveEndsTheOutput) {
  // Everything from the bad directive on is dropped, including the plain text after it.
  EXPECT_EQ(fmt("a%zub", size_t(5)), "a");
  EXPECT_EQ(fmt("abc%"), "abc");
  EXPECT_EQ(fmt("x%-%y"), "x");
  EXPECT_EQ(fmt("x%5%y"), "x");
  EXPECT_EQ(fmt("x%fy", 1.0), "x");
  EXPECT_EQ(fmt("x%hly", 1), "x");
}

TEST(Format, BufferBounds) {
  char buf[8];
  memset(buf, 'Z', sizeof buf);
  // Returns the untruncated length of 6, though only 3 characters and a NUL are stored.
  EXPECT_EQ(tovak::snprintf(buf, 4, "%s", "abcdef"), 6);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'Z');

  memset(buf, 'Z', sizeof buf);
  // With size 0 not even a NUL is written, but the length is still counted.
  EXPECT_EQ(tovak::snprintf(buf, 0, "%s", "abcdef"), 6);
  EXPECT_EQ(buf[0], 'Z');

  // A two-byte character whose second byte would land on the last position: a NUL
  // stands at its first byte instead.
  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(tovak::snprintf(buf, 3, "a%ls", u"\u00e9"), 3);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[3], 'Z');

  memset(buf, 'Z', sizeof buf);
  // One byte more than before: 'a', both bytes of the character and the NUL fill the 4 exactly.
  EXPECT_EQ(tovak::snprintf(buf, 4, "a%ls", u"\u00e9"), 3);
  EXPECT_STREQ(buf, "a\xc3\xa9");
}

}  // namespace
