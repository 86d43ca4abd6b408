// Leveled messages and the UTF-8 to UTF-16 console conversion.
#include "console.h"

#include <string>
#include <vector>

#include "firmware/fake_firmware.h"
#include "stub_fixture.h"
#include "globals.h"

namespace {

// Checks console output at two depths: stub_log filters by level, adds the prefix and limits the
// length, while console_puts converts UTF-8 and splits it into OutputString calls. The fake
// firmware records each call, so tests can compare either the joined text or the single chunks.
// log_level is global and is set back before each test.
class ConsoleTest : public StubTest {
 protected:
  void SetUp() override {
    StubTest::SetUp();
    tovak::log_level = tovak::DEFAULT_LOG_LEVEL;
  }
  // Joins the recorded calls, so comparisons do not depend on where the chunks were split.
  std::u16string units() {
    std::u16string all;
    for (const auto &r : fake::fw().output()) all += r.text;
    return all;
  }
};

TEST_F(ConsoleTest, LevelMarkersAgainstTheLogLevel) {
  struct row {
    int log_level;
    const char *format;
    int result;
    const char *printed;
  };
  // "\0013" is byte 1 followed by the character '3', since an octal escape takes at most three
  // digits. A message prints only if its level is below log_level, so level 3 is silent at 3. The
  // result counts the formatted bytes without marker, prefix or added CR: "ERROR: bad\n" is 11.
  const row rows[] = {
      {5, "\0013ERROR: bad\n", 11, "EFI stub: ERROR: bad\r\n"},
      {5, "\0016info\n", 0, ""},
      {5, "plain", 5, "plain"},
      {5, "\001cno prefix", 9, "no prefix"},
      {5, "\001xkept", 6, "\001xkept"},  // not a level character: the marker stays
      {3, "\0013ERROR: bad\n", 0, ""},
      {10, "\0016info\n", 5, "EFI stub: info\r\n"},
      {-1, "plain", 0, ""},
  };
  for (const row &r : rows) {
    fake::fw().clear_output();
    tovak::log_level = r.log_level;
    EXPECT_EQ(tovak::stub_log(r.format), r.result) << r.format;
    EXPECT_EQ(fake::fw().output_utf8(), r.printed) << r.format;
  }
}

TEST_F(ConsoleTest, FormatsArgumentsAndShorthands) {
  stub_err("code %d, %s\n", 7, "x");
  stub_info("hidden\n");
  EXPECT_EQ(fake::fw().output_utf8(), "EFI stub: ERROR: code 7, x\r\n");
}

TEST_F(ConsoleTest, LongMessagesAreCutAt255Bytes) {
  std::string exact(255, 'a');
  EXPECT_EQ(tovak::stub_log("%s", exact.c_str()), 255);
  EXPECT_EQ(fake::fw().output_utf8(), exact);

  fake::fw().clear_output();
  std::string longer(300, 'b');
  // The result is -1 even though the first 255 bytes and the notice are printed.
  EXPECT_EQ(tovak::stub_log("%s", longer.c_str()), -1);
  EXPECT_EQ(fake::fw().output_utf8(), std::string(255, 'b') + "[Message truncated]\r\n");
}

TEST_F(ConsoleTest, Utf8BytesToUnits) {
  struct row {
    std::string in;
    std::u16string out;
  };
  // Each byte that is not part of a valid sequence becomes one unit of the same value, so no input
  // is lost. A CR is added before a line feed even if one is already there.
  const std::vector<row> rows = {
      {"a\nb", u"a\r\nb"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xc0\xaf", u"\u00c0\u00af"},                  // overlong
      {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},        // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},  // above U+10FFFF
      {"\x80", u"\u0080"},
      {"\xe2\x82", u"\u00e2\u0082"},                  // cut short by the end
      {"\xf8z", u"\u00f8z"},
      {"\r\n", u"\r\r\n"},
  };
  for (const row &r : rows) {
    fake::fw().clear_output();
    tovak::console_puts(r.in.c_str());
    EXPECT_EQ(units(), r.out) << r.in;
  }
}

TEST_F(ConsoleTest, OutputGoesInChunksOfAtMost127Units) {
  tovak::console_puts(std::string(300, 'x').c_str());
  const auto &out = fake::fw().output();
  // A chunk is closed at 126 units because the next character may need two: 300 = 126 + 126 + 48.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text.size(), 126u);
  EXPECT_EQ(out[1].text.size(), 126u);
  EXPECT_EQ(out[2].text.size(), 48u);

  // A surrogate pair or CR LF at the edge still fits the buffer.
  fake::fw().clear_output();
  std::string s(125, 'y');
  s += "\xf0\x9f\x98\x80\n";
  tovak::console_puts(s.c_str());
  ASSERT_EQ(fake::fw().output().size(), 2u);
  // 125 units plus a surrogate pair make exactly 127, so CR LF moves to the next call.
  EXPECT_EQ(fake::fw().output()[0].text.size(), 127u);
  EXPECT_EQ(fake::fw().output()[1].text, u"\r\n");
}

TEST_F(ConsoleTest, OutputErrorsAreIgnored) {
  fake::fw().fail_at("ConOut.OutputString", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(tovak::stub_log("\0013ERROR: x\n"), 9);
}

}  // namespace
