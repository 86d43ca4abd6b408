// String routines, UTF-8 decoding, glob matching, number parsing and memory primitives.
#include "boot/efi-string.h"

#include <string>

#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

class EfiString : public SupportTest {};

// Takes over the string: copies the text, then releases it with mirvane::free, the counterpart of
// the allocating routines under test. The marker text keeps a NULL result apart from an empty
// string.
std::u16string take16(char16_t *s) {
  std::u16string r = s ? std::u16string(s) : std::u16string(u"<NULL>");
  mirvane::free(s);
  return r;
}

TEST_F(EfiString, comparisons_follow_unit_order_and_null_rule) {
  struct case16 {
    const char16_t *a, *b;
    int cmp, casecmp;
  };
  const case16 cases[] = {
      {nullptr, u"", -1, -1},        {nullptr, nullptr, 0, 0},      {u"", nullptr, 1, 1},
      {u"abc", u"abd", -1, -1},      {u"ab", u"abc", -1, -1},       {u"abc", u"abc", 0, 0},
      {u"APPLE", u"apple", -1, 0},   {u"Z", u"a", -1, 1},           {u"Z", u"b", -1, 1},
      {u"\u00c9", u"\u00e9", -1, -1}, {u"\uffff", u"a", 1, 1},       {u"[", u"a", -1, -1},
  };
  for (const case16 &c : cases) {
    EXPECT_EQ(strcmp16(c.a, c.b), c.cmp) << std::u16string(c.a ? c.a : u"NULL").size();
    EXPECT_EQ(strcasecmp16(c.a, c.b), c.casecmp);
  }

  struct case8 {
    const char *a, *b;
    size_t n;
    int want;
  };
  // SIZE_MAX means no limit. A limit of 0 makes two strings equal, but NULL against a string is
  // still -1, so the NULL rule comes before the length. Bytes compare as unsigned: 0xE9 is above
  // "a", where a signed char would put it below.
  const case8 cases8[] = {
      {"abc", "abd", SIZE_MAX, -1}, {"abc", "abd", 2, 0},        {"abc", "abd", 0, 0},
      {"ab", "abc", SIZE_MAX, -1},  {"\xe9", "a", SIZE_MAX, 1},  {nullptr, "a", 0, -1},
      {"debug", "debug", SIZE_MAX, 0}, {"debug", "debug ", SIZE_MAX, -1},
  };
  for (const case8 &c : cases8) EXPECT_EQ(strncmp8(c.a, c.b, c.n), c.want) << (c.a ? c.a : "NULL") << " " << c.b;
}

TEST_F(EfiString, endswith_no_case_points_at_suffix) {
  const char16_t *s = u"x.CRED";
  // The result points into the first argument, at the place where the suffix starts.
  EXPECT_EQ(endswith_no_case_internal(s, u".cred"), s + 1);
  const char16_t *t = u".cred";
  EXPECT_EQ(endswith_no_case_internal(t, u".cred"), t);
  // An empty suffix matches at the terminating NUL, five units in.
  EXPECT_EQ(endswith_no_case_internal(t, u""), t + 5);
  // A string shorter than the suffix is no match; it must not be searched from before its start.
  EXPECT_EQ(endswith_no_case_internal(u"cred", u".cred"), nullptr);
  EXPECT_EQ(endswith_no_case_internal(u"x.crex", u".cred"), nullptr);
  EXPECT_HALTS_WITH(endswith_no_case_internal(u"x", nullptr), "Assertion 'suffix' failed at ../src/boot/efi-string:#@endswith_no_case_internal, halting.");
}

TEST_F(EfiString, duplicates_are_cut_and_terminated) {
  // Each duplicate below has to be freed, or the leak check fails the test.
  expect_no_leaks();
  char *p = xstrndup8("abc", 2);
  EXPECT_STREQ(p, "ab");
  mirvane::free(p);
  // A limit beyond the text copies only up to its NUL, so nothing past the three letters is read.
  p = xstrndup8("abc", 10);
  EXPECT_STREQ(p, "abc");
  mirvane::free(p);
  p = xstrndup8("abc", 0);
  EXPECT_STREQ(p, "");
  mirvane::free(p);
  // NULL stays NULL whatever the limit, unlike a limit of 0, which gives an allocated empty
  // string.
  EXPECT_EQ(xstrndup8(nullptr, 5), nullptr);
  EXPECT_EQ(take16(xstrndup16(u"abc", 2)), u"ab");
  EXPECT_EQ(take16(xstrdup16(u"abc")), u"abc");
  EXPECT_EQ(xstrndup16(nullptr, 1), nullptr);
}

TEST_F(EfiString, utf8_decoding) {
  struct utf8_case {
    std::string in;
    size_t n;
    std::u16string want;
  };
  // Some literals are split because a hex escape would otherwise swallow a following "b" as one
  // more digit. Overlong forms decode by plain bit arithmetic: C1 81 gives (1 << 6) | 1 = 0x41,
  // "A". After a bad follower both bytes are lost, so C3 41 42 leaves only "B". The entries with a
  // NUL inside are built with an explicit length to keep the bytes behind it, which must not show
  // up in the result.
  const utf8_case cases[] = {
      {"plain", SIZE_MAX, u"plain"},
      {"\xc3\xa9", SIZE_MAX, u"\u00e9"},
      {"\xe2\x82\xac", SIZE_MAX, u"\u20ac"},
      {"a\xf0\x9f\x98\x80" "b", SIZE_MAX, u"ab"},      // above 0xFFFF: dropped
      {"a\xed\xa0\x80" "b", SIZE_MAX, u"ab"},          // surrogate: dropped
      {"\xc3\x41\x42", SIZE_MAX, u"B"},               // bad follower swallows its place
      {"\x41\xc3", 2, u"A"},                          // incomplete sequence ends decoding
      {"\x41\xe2\x82\x41", SIZE_MAX, u"A"},           // incomplete even with a later byte
      {"\x80\x41", SIZE_MAX, u"A"},                   // stray continuation skipped
      {"\xfe\xff\x41", SIZE_MAX, u"A"},
      {"\xc1\x81", SIZE_MAX, u"A"},                   // overlong form kept
      {"\xf8\x80\x80\x81\x81", SIZE_MAX, u"A"},       // five-byte overlong
      {"\xfc\x80\x80\x80\x81\x81", SIZE_MAX, u"A"},   // six-byte overlong
      {"\xef\xbf\xbf", SIZE_MAX, u"\uffff"},
      {"\xee\x80\x80", SIZE_MAX, u"\ue000"},
      {"ab", 1, u"a"},
      {"", 0, u""},
      // A NUL ends the text also where a sequence expects a continuation byte.
      {std::string("ab\xc3\0rest", 8), 8, u"ab"},
      {std::string("ab\xe2\x82\0rest", 9), 9, u"ab"},
      {std::string("ab\xe2\x41\0rest", 9), 9, u"ab"},
  };
  for (const utf8_case &c : cases) {
    char16_t *out = xstrn8_to_16(c.in.c_str(), c.n == SIZE_MAX ? SIZE_MAX : c.n);
    EXPECT_EQ(std::u16string(out), c.want) << c.in;
    mirvane::free(out);
  }
  // An overlong NUL stores a NUL unit, which ends the string there.
  char16_t *out = xstrn8_to_16("\xc0\x80" "A", 3);
  // Checked unit by unit, since a comparison as strings would stop at the NUL and miss the "A"
  // stored after it.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], u'A');
  mirvane::free(out);
  // No bytes: an empty string, also for NULL.
  out = xstrn8_to_16(nullptr, 0);
  EXPECT_EQ(out[0], 0);
  mirvane::free(out);
  EXPECT_HALTS_WITH(xstrn8_to_16(nullptr, 1), "Assertion 'str8 || n == 0' failed");
}

TEST_F(EfiString, fnmatch_globs) {
  struct glob_case {
    const char16_t *pattern, *haystack;
    bool want;
  };
  // A pattern has to cover the whole haystack. In a set, "]" in first place is an ordinary member,
  // and so are "!" and "^": there is no negation. "[a-c-e]" is the range a to c, then "-" and "e",
  // so "d" fails. An unclosed "[" or a lone backslash at the end matches nothing, not even itself.
  const glob_case cases[] = {
      {u"console=*", u"console=ttyS0 quiet", true},
      {u"console=*", u"quiet console=ttyS0", false},
      {u"* console=*", u"quiet console=ttyS0", true},
      {u"* console=*", u"console=ttyS0", false},
      {u"*", u"", true},
      {u"**a", u"bba", true},
      {u"a*b*c", u"axxbyyc", true},
      {u"a*b*c", u"axxbyyd", false},
      {u"a*", u"b", false},
      {u"?", u"", false},
      {u"?b", u"ab", true},
      {u"a", u"A", false},
      {u"abc", u"ab", false},
      {u"ab", u"abc", false},
      {u"a[", u"a[", false},
      {u"a[", u"a", false},
      {u"[]a]", u"]", true},
      {u"[]a]", u"a", true},
      {u"[]a]", u"b", false},
      {u"[a-c-e]", u"b", true},
      {u"[a-c-e]", u"-", true},
      {u"[a-c-e]", u"e", true},
      {u"[a-c-e]", u"d", false},
      {u"[-a]", u"-", true},
      {u"[a-]", u"-", true},
      {u"[!a]", u"!", true},
      {u"[!a]", u"b", false},
      {u"[^a]", u"^", true},
      {u"[\\]]", u"]", true},
      {u"[\\-x]", u"-", true},
      {u"[a]", u"", false},
      {u"\\*", u"*", true},
      {u"\\*", u"a", false},
      {u"a\\", u"a\\", false},
      {u"a\\", u"a", false},
      {u"*.addon.efi", u"x.addon.efi", true},
      {u"*.addon.efi", u"x.addon.efi.bak", false},
  };
  for (const glob_case &c : cases)
    EXPECT_EQ(efi_fnmatch(c.pattern, c.haystack), c.want)
        << std::string(c.pattern, c.pattern + std::u16string(c.pattern).size()) << " ~ "
        << std::string(c.haystack, c.haystack + std::u16string(c.haystack).size());
  // The haystack is checked before matching begins, so even "*", which accepts any text, does not
  // let NULL through.
  EXPECT_HALTS_WITH(efi_fnmatch(u"*", nullptr), "Assertion 'h' failed");
}

TEST_F(EfiString, parse_number16_reads_unsigned_decimal) {
  struct number_case {
    const char16_t *text;
    bool ok;
    uint64_t value;
    size_t tail;
  };
  // The tail is counted in units from the start and marks the first one not used: "0x10" reads as
  // 0 and stops at the "x". The first unit must be a digit, which rules out signs, blanks and
  // empty text. UINT64_MAX still fits; one more overflows and fails.
  const number_case cases[] = {
      {u"42 x", true, 42, 2},
      {u"0", true, 0, 1},
      {u"007", true, 7, 3},
      {u"18446744073709551615", true, UINT64_MAX, 20},
      {u"18446744073709551616", false, 0, 0},
      {u"99999999999999999999", false, 0, 0},
      {u"", false, 0, 0},
      {u"-1", false, 0, 0},
      {u"+1", false, 0, 0},
      {u" 1", false, 0, 0},
      {u"0x10", true, 0, 1},
  };
  for (const number_case &c : cases) {
    // None of the cases has this value, so a write on failure would show.
    uint64_t value = 12345;
    const char16_t *tail = nullptr;
    EXPECT_EQ(parse_number16(c.text, &value, &tail), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(tail, c.text + c.tail);
    } else {
      EXPECT_EQ(value, 12345u) << "output untouched on failure";
    }
  }
}

TEST_F(EfiString, memory_primitives_use_firmware_once_set) {
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {};
  EXPECT_EQ(mirvane::memcpy(b, a, 4), b);
  EXPECT_EQ(mirvane::memcmp(a, b, 4), 0);
  // Only the low byte of the fill value counts: 0x1ff stores 0xff.
  EXPECT_EQ(mirvane::memset(b, 0x1ff, 2), b);
  EXPECT_EQ(b[0], 0xff);
  EXPECT_EQ(b[2], 3);
  // The counts show that the work went through the boot services and not through the loops used
  // without them.
  EXPECT_EQ(fw().calls("CopyMem"), 1u);
  EXPECT_EQ(fw().calls("SetMem"), 1u);

  // Zero length or a NULL buffer does nothing and returns the first argument.
  EXPECT_EQ(mirvane::memcpy(b, nullptr, 4), b);
  EXPECT_EQ(mirvane::memcpy(nullptr, a, 4), nullptr);
  EXPECT_EQ(mirvane::memcpy(b, a, 0), b);
  EXPECT_EQ(mirvane::memset(nullptr, 0, 4), nullptr);
  EXPECT_EQ(mirvane::memset(b, 0, 0), b);
  // Still one call each: the empty and NULL requests were answered without reaching the firmware.
  EXPECT_EQ(fw().calls("CopyMem"), 1u);
  EXPECT_EQ(fw().calls("SetMem"), 1u);

  // Without boot services, plain loops.
  BS = nullptr;
  uint8_t c[4] = {};
  mirvane::memcpy(c, a, 3);
  EXPECT_EQ(c[2], 3);
  mirvane::memset(c, 9, 1);
  EXPECT_EQ(c[0], 9);
  EXPECT_EQ(fw().calls("CopyMem"), 1u);

  // 0x80 against 0x7f tells unsigned from signed comparison, as a signed 0x80 would be the
  // smaller. The result is exactly 1 or -1.
  uint8_t x[3] = {1, 0x80, 3}, y[3] = {1, 0x7f, 3};
  EXPECT_EQ(mirvane::memcmp(x, y, 3), 1);
  EXPECT_EQ(mirvane::memcmp(y, x, 3), -1);
  EXPECT_EQ(mirvane::memcmp(x, y, 1), 0);
  // With length zero nothing is compared and NULL counts as equal; from one byte on, NULL sorts
  // first.
  EXPECT_EQ(mirvane::memcmp(nullptr, x, 0), 0);
  EXPECT_EQ(mirvane::memcmp(nullptr, x, 1), -1);
  // The value sought is cut to a byte, so 0x180 finds 0x80 at index 1.
  EXPECT_EQ(mirvane::memchr(x, 0x180, 3), x + 1);
  EXPECT_EQ(mirvane::memchr(x, 2, 3), nullptr);
  // The 3 sits at index 2, just outside a length of 2.
  EXPECT_EQ(mirvane::memchr(x, 3, 2), nullptr);
  EXPECT_EQ(mirvane::memchr(nullptr, 0, 3), nullptr);
}

}  // namespace
