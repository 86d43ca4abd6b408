// Command line from the load options, its bound, and the option table.
#include "cmdline.h"

#include <climits>
#include <string>
#include <vector>

#include "firmware/fake_firmware.h"
#include "stub_fixture.h"
#include "firmware/fake_tcg2.h"
#include "globals.h"

namespace {

// Drives command-line handling from the raw UTF-16 load options down to single tokens and numbers.
// The get_cmdline tests place options in the fake loaded image and check the UTF-8 line, the
// measurement event and the options applied; the table tests call the parser, the tokenizer and
// the number helpers directly. Parsing changes the global StubOptions and log_level, so a test
// that expects exact values has to start from known ones.
class CmdlineTest : public StubTest {
 protected:
  void SetUp() override {
    StubTest::SetUp();
    tovak::log_level = tovak::DEFAULT_LOG_LEVEL;
  }
  // Puts options into the loaded image (size in bytes, as given).
  void set_options(const std::u16string &text, UINT32 size) {
    // LoadOptions points into this member, so the text outlives the call and a test can hash the
    // same bytes afterwards.
    options_ = text;
    fake::fw().loaded_image()->LoadOptions = options_.data();
    fake::fw().loaded_image()->LoadOptionsSize = size;
  }
  // The default size counts the terminating null unit, two bytes per unit: "quiet" gives (5 + 1) *
  // 2 = 12.
  void set_options(const std::u16string &text) { set_options(text, UINT32((text.size() + 1) * 2)); }
  std::string cmdline() {
    char *line = nullptr;
    EXPECT_EQ(tovak::get_cmdline(fake::fw().loaded_image(), &line), EFI_SUCCESS);
    std::string s = line ? line : "<none>";
    if (line) bs()->FreePool(line);
    return s;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void parse(const char *line) { ASSERT_EQ(tovak::parse_cmdline_options(line), EFI_SUCCESS); }

  std::u16string options_;
};

TEST_F(CmdlineTest, NoLoadOptionsGiveAnEmptyLineAndNoMeasurement) {
  fake::install_tcg2();
  expect_no_leaks();
  EXPECT_EQ(cmdline(), "");
  EXPECT_TRUE(fake::tcg2_events().empty());
}

// The null pointer has to win over the size of 64, or the stub would read from address 0.
TEST_F(CmdlineTest, ASizeWithoutOptionsIsAnEmptyLine) {
  fake::install_tcg2();
  fake::fw().loaded_image()->LoadOptions = nullptr;
  fake::fw().loaded_image()->LoadOptionsSize = 64;
  EXPECT_EQ(cmdline(), "");
  EXPECT_TRUE(fake::tcg2_events().empty());
}

TEST_F(CmdlineTest, OptionsAreConvertedMeasuredAndApplied) {
  fake::install_tcg2();
  set_options(u"nokaslr quiet");
  EXPECT_EQ(cmdline(), "nokaslr quiet");
  EXPECT_EQ(tovak::StubOptions.nokaslr, 1);
  EXPECT_EQ(tovak::log_level, 3);
  ASSERT_EQ(fake::tcg2_events().size(), 1u);
  EXPECT_EQ(fake::tcg2_events()[0].index, 9u);
  // The digest covers the UTF-16 options as given, including the null unit: 14 units, 28 bytes,
  // not the converted 13-byte line.
  EXPECT_EQ(fake::tcg2_events()[0].digest, fake::sha256(options_.data(), (options_.size() + 1) * 2));
}

TEST_F(CmdlineTest, LineFeedEndsTheLineButNotTheMeasurement) {
  fake::install_tcg2();
  set_options(u"root=/dev/vda\nnokaslr");
  EXPECT_EQ(cmdline(), "root=/dev/vda");
  // The text after the line feed is measured but has no effect as an option.
  EXPECT_EQ(tovak::StubOptions.nokaslr, 0);
  ASSERT_EQ(fake::tcg2_events().size(), 1u);
  EXPECT_EQ(fake::tcg2_events()[0].digest, fake::sha256(options_.data(), (options_.size() + 1) * 2));
}

TEST_F(CmdlineTest, UnicodeLengthRules) {
  // A high surrogate as the last unit has no partner and is dropped. These options have no null
  // unit, so the size of 4 bytes alone ends them.
  const char16_t lone_high_last[] = {u'a', 0xD83D};
  set_options(std::u16string(lone_high_last, 2), 4);
  EXPECT_EQ(cmdline(), "a");
  const char16_t pair[] = {u'a', 0xD83D, 0xDE00, 0};
  set_options(pair);
  EXPECT_EQ(cmdline(), "a\xf0\x9f\x98\x80");
  // 7 bytes hold three whole units. They become 1 + 2 + 3 = 6 bytes of UTF-8.
  set_options(u"x\u00e9\u20ac", 6 + 1);  // odd size: the last byte is ignored
  EXPECT_EQ(cmdline(), "x\xc3\xa9\xe2\x82\xac");
}

TEST_F(CmdlineTest, OverlongLinesAreCutAtTheLastUnquotedSpace) {
  std::u16string words;
  while (words.size() < 3000) words += u"word ";
  // Each word is five bytes with its space at 5k + 4. For k = 408 that is 2044, and the next
  // space, at 2049, is too late; the space itself is cut off too.
  set_options(words);
  std::string line = cmdline();
  EXPECT_EQ(line.size(), 2044u);  // the last space before byte 2047 is at 2044
  EXPECT_EQ(line.back(), 'd');
  EXPECT_NE(fake::fw().output_utf8().find("ERROR: Command line is too long: truncated to 2044 bytes"),
            std::string::npos);

  // Without any space there is no place to cut, so nothing of the line is kept.
  set_options(std::u16string(3000, u'w'));
  EXPECT_EQ(cmdline(), "");

  // Spaces inside the quotes are no cut points, which leaves only the one after "a".
  std::u16string quoted = u"a \"" + std::u16string(2100, u' ') + u"\"";
  set_options(quoted);
  EXPECT_EQ(cmdline(), "a");
}

TEST_F(CmdlineTest, AllocationFailures) {
  expect_no_leaks();
  char *line = nullptr;
  // No options are set yet, so even the empty line needs an allocation.
  fake::fw().fail_at("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(tovak::get_cmdline(fake::fw().loaded_image(), &line), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(fake::fw().output_utf8().find("ERROR: getting command line via LOADED_IMAGE_PROTOCOL"),
            std::string::npos);

  set_options(u"quiet");
  fake::fw().fail_at("AllocatePool", 2, EFI_OUT_OF_RESOURCES);  // the option copy
  EXPECT_EQ(tovak::get_cmdline(fake::fw().loaded_image(), &line), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(fake::fw().output_utf8().find("ERROR: Failed to parse EFI load options"), std::string::npos);
  // The converted line already exists when the copy fails. It must be freed, as expect_no_leaks
  // checks, and not handed out.
  EXPECT_EQ(line, nullptr);
}

TEST_F(CmdlineTest, OptionTable) {
  struct row {
    const char *line;
    tovak::stub_options want;
    int log_level;
  };
  // Fields not named in a row are expected to be 0. nosoftreserve follows the last efi= option, so
  // a later efi=debug clears it, while novamap and disable_early_pci_dma survive a later efi=.
  // List items must match whole, a bare "--" ends the options but "--=x" does not, nokaslr ignores
  // its value, and byte 0xA0 separates tokens like a space. mem_encrypt is 1 for on, -1 for off
  // and 0 when absent or not understood.
  const row rows[] = {
      {"efi=novamap efi=debug", {.novamap = 1}, 10},
      {"efi=nosoftreserve efi=debug", {}, 10},
      {"efi=nosoftreserve,nochunk", {.nosoftreserve = 1, .nochunk = 1}, 5},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}, 5},
      {"efi=disable_early_pci_dma efi=nochunk", {.nochunk = 1, .disable_early_pci_dma = 1}, 5},
      {"mem_encrypt=off,on", {.mem_encrypt = 1}, 5},
      {"mem_encrypt=off", {.mem_encrypt = -1}, 5},
      {"mem_encrypt mem_encrypt=maybe efi", {}, 5},
      {"quiet -- nokaslr", {}, 3},
      {"--=x nokaslr", {.nokaslr = 1}, 5},
      {"nokaslr=0 noinitrd", {.nokaslr = 1, .noinitrd = 1}, 5},
      {"efi=novamapx,xdebug", {}, 5},
      {"\"efi=debug\" \t\xa0nokaslr", {.nokaslr = 1}, 10},
      {"efi=\"nochunk,novamap\"", {.nochunk = 1, .novamap = 1}, 5},
      {"video=efifb:list video=vesa", {}, 5},
  };
  for (const row &r : rows) {
    // Both globals are reset for each row; otherwise the level 3 set by "quiet" would carry over
    // into the next row.
    tovak::StubOptions = {};
    tovak::log_level = tovak::DEFAULT_LOG_LEVEL;
    parse(r.line);
    const tovak::stub_options &o = tovak::StubOptions;
    EXPECT_EQ(o.nosoftreserve, r.want.nosoftreserve) << r.line;
    EXPECT_EQ(o.nokaslr, r.want.nokaslr) << r.line;
    EXPECT_EQ(o.noinitrd, r.want.noinitrd) << r.line;
    EXPECT_EQ(o.mem_encrypt, r.want.mem_encrypt) << r.line;
    EXPECT_EQ(o.nochunk, r.want.nochunk) << r.line;
    EXPECT_EQ(o.novamap, r.want.novamap) << r.line;
    EXPECT_EQ(o.disable_early_pci_dma, r.want.disable_early_pci_dma) << r.line;
    EXPECT_EQ(tovak::log_level, r.log_level) << r.line;
  }
}

TEST_F(CmdlineTest, TokenizerSplitsNamesAndValuesInPlace) {
  struct row {
    const char *text;
    const char *name;
    const char *value;  // nullptr: absent
    const char *rest;
  };
  // Quotes around a whole token or around a value are removed. Only the first '=' splits, and not
  // when it opens the token, so "=x" is a name. "a=" has an empty value, whereas a token without
  // '=' has none.
  const row rows[] = {
      {"name rest", "name", nullptr, "rest"},
      {"a=b  rest", "a", "b", "rest"},
      {"a=\"b c\" rest", "a", "b c", "rest"},
      {"\"a b\" rest", "a b", nullptr, "rest"},
      {"\"a=b c\"", "a", "b c", ""},
      {"=x", "=x", nullptr, ""},
      {"a=b=c", "a", "b=c", ""},
      {"a=", "a", "", ""},
      {"\"\"", "", nullptr, ""},
  };
  for (const row &r : rows) {
    // The tokenizer writes terminators into the text, so it needs a writable copy; name, value and
    // next point into it.
    std::string buf = r.text;
    char *name = nullptr, *value = nullptr;
    char *next = tovak::cmdline_next_token(buf.data(), &name, &value);
    EXPECT_STREQ(name, r.name) << r.text;
    if (r.value) EXPECT_STREQ(value, r.value) << r.text;
    else EXPECT_EQ(value, nullptr) << r.text;
    EXPECT_STREQ(next, r.rest) << r.text;
  }
}

TEST(CmdlineLists, OptionInList) {
  EXPECT_TRUE(tovak::option_in_list("a,bb,c", "bb"));
  EXPECT_TRUE(tovak::option_in_list("c", "c"));
  EXPECT_FALSE(tovak::option_in_list("a,bbb", "bb"));
  EXPECT_FALSE(tovak::option_in_list("", "a"));
  // The empty string matches an empty item, here the one after the first comma.
  EXPECT_TRUE(tovak::option_in_list("a,,", ""));
}

TEST(CmdlineNumbers, IntegerParsers) {
  const char *p = "0x1f,";
  int v = 0;
  // The result tells what follows the number: 0 no number found, 1 nothing more, 2 a comma, 3 a
  // hyphen. The comma is consumed, which is why p ends up empty.
  EXPECT_EQ(tovak::parse_int_option(&p, &v), 2);
  EXPECT_EQ(v, 31);
  EXPECT_STREQ(p, "");
  p = "-12-";
  EXPECT_EQ(tovak::parse_int_option(&p, &v), 3);
  EXPECT_EQ(v, -12);
  p = "x";
  EXPECT_EQ(tovak::parse_int_option(&p, &v), 0);
  p = "010";
  // A leading 0 selects octal, so "010" is 8.
  EXPECT_EQ(tovak::parse_int_option(&p, &v), 1);
  EXPECT_EQ(v, 8);

  int ints[8] = {};
  const char *rest = tovak::parse_int_list("1,3-5,9 tail", 8, ints);
  // Slot 0 holds the count and the values start at slot 1. The range 3-5 is expanded, so 1,3-5,9
  // gives 1, 3, 4, 5, 9.
  EXPECT_EQ(ints[0], 5);
  EXPECT_EQ(ints[1], 1);
  EXPECT_EQ(ints[2], 3);
  EXPECT_EQ(ints[4], 5);
  EXPECT_EQ(ints[5], 9);
  EXPECT_STREQ(rest, " tail");

  // The ends of the int range neither overflow the negation nor the range's step.
  p = "-2147483648";
  EXPECT_EQ(tovak::parse_int_option(&p, &v), 1);
  EXPECT_EQ(v, INT_MIN);
  rest = tovak::parse_int_list("2147483646-2147483647,7", 8, ints);
  // The range gives two values and the 7 a third.
  EXPECT_EQ(ints[0], 3);
  EXPECT_EQ(ints[1], INT_MAX - 1);
  EXPECT_EQ(ints[2], INT_MAX);
  EXPECT_EQ(ints[3], 7);

  const char *end = nullptr;
  EXPECT_EQ(tovak::parse_size_suffix("4K", &end), 4096u);
  EXPECT_STREQ(end, "");
  EXPECT_EQ(tovak::parse_size_suffix("2m+", &end), 2u << 20);
  EXPECT_STREQ(end, "+");
  // Without digits the result is 0 and end stays at the start, which tells this from a real zero.
  EXPECT_EQ(tovak::parse_size_suffix("K", &end), 0u);
  EXPECT_STREQ(end, "K");
  // 16E is 16 * 2^60 = 2^64, one more than 64 bits can hold, so the result is the largest value
  // instead of wrapping to 0.
  EXPECT_EQ(tovak::parse_size_suffix("16E", &end), ~UINT64(0));
  EXPECT_EQ(tovak::parse_size_suffix("0x10", &end), 16u);
}

}  // namespace
