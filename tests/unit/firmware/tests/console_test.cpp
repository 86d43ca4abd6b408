// ConOut recording, Mode and modes; ConIn keys.
#include "firmware/fake_firmware.h"

namespace {

using fake::fw;

// Drives the fake console through the protocol pointers in the system table, as a guest would, and
// checks the results through fw(). The output tests compare recorded text, colours and the cursor
// in Mode; the input test queues keys with push_key and reads them back. Cursor checks build on
// the position left by the preceding calls, so their order matters.
class Console : public fake::FirmwareTest {};

TEST_F(Console, records_text_with_attribute_in_force) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = st()->ConOut;
  ASSERT_EQ(out->OutputString(out, u"plain "), EFI_SUCCESS);
  ASSERT_EQ(out->SetAttribute(out, EFI_LIGHTRED), EFI_SUCCESS);
  // The characters take 2, 3 and 4 bytes in UTF-8, and the last is a surrogate pair in UTF-16, so
  // the conversion must join two units into one code point.
  ASSERT_EQ(out->OutputString(out, u"red \u00e9\u20ac\U0001F600"), EFI_SUCCESS);
  ASSERT_EQ(fw().output().size(), 2u);
  EXPECT_EQ(fw().output()[0].attribute, EFI_LIGHTGRAY);
  EXPECT_EQ(fw().output()[1].attribute, EFI_LIGHTRED);
  EXPECT_EQ(fw().output()[1].text, u"red \u00e9\u20ac\U0001F600");
  EXPECT_EQ(fw().output_utf8(), "plain red \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // Foreground and background together use the low seven bits, so 0x80 is outside the valid range.
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);
  fw().clear_output();
  EXPECT_EQ(fw().output_utf8(), "");
}

TEST_F(Console, cursor_follows_text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = st()->ConOut;
  struct step {
    const char16_t *text;
    INT32 column, row;
  };
  // Each step starts where the previous one ended. A newline alone keeps column 3, a carriage
  // return alone keeps the row, and "xy" followed by a backspace ends at 2 - 1 = 1.
  const step steps[] = {{u"abc", 3, 0}, {u"\n", 3, 1}, {u"\r", 0, 1}, {u"xy\b", 1, 1},
                        {u"\r\n", 0, 2}};
  for (const step &s : steps) {
    ASSERT_EQ(out->OutputString(out, s.text), EFI_SUCCESS);
    EXPECT_EQ(out->Mode->CursorColumn, s.column);
    EXPECT_EQ(out->Mode->CursorRow, s.row);
  }
  // Starts at column 0 of row 2, so exactly 80 characters fill the line and put the cursor at the
  // start of row 3.
  std::u16string line(80, u'-');
  ASSERT_EQ(out->OutputString(out, line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->CursorColumn, 0) << "a full line wraps";
  EXPECT_EQ(out->Mode->CursorRow, 3);
  ASSERT_EQ(out->ClearScreen(out), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->CursorRow, 0);
  EXPECT_EQ(fw().clear_screens(), 1u);
}

TEST_F(Console, modes_report_size_and_switch) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = st()->ConOut;
  UINTN cols = 0, rows = 0;
  EXPECT_EQ(out->Mode->MaxMode, 3);
  ASSERT_EQ(out->QueryMode(out, 2, &cols, &rows), EFI_SUCCESS);
  EXPECT_EQ(cols, 100u);
  EXPECT_EQ(rows, 31u);
  // Mode 1 is refused although it is below MaxMode, so a caller has to query each number.
  EXPECT_EQ(out->QueryMode(out, 1, &cols, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(out->QueryMode(out, 3, &cols, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetMode(out, 1), EFI_UNSUPPORTED);
  ASSERT_EQ(out->SetMode(out, 2), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Mode, 2);
  // Positions count from 0: in the 100 by 31 mode (99, 30) is the last cell and column 100 is
  // already outside.
  EXPECT_EQ(out->SetCursorPosition(out, 99, 30), EFI_SUCCESS);
  EXPECT_EQ(out->SetCursorPosition(out, 100, 0), EFI_UNSUPPORTED);
  // Replaces the mode list while mode 2 is current, leaving mode 0 alone.
  fw().set_text_modes({{80, 25}});
  EXPECT_EQ(out->Mode->MaxMode, 1);
  EXPECT_EQ(out->Mode->Mode, 0) << "a mode that no longer exists falls back to 0";
}

TEST_F(Console, keys_come_out_in_order) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = st()->ConIn;
  EFI_INPUT_KEY key{};
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  fw().push_key({0, u'a'});
  fw().push_key({0x17, 0});
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'a');
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
}

} // namespace
