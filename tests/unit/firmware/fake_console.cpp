// ConOut that records every string with the attribute in force and keeps Mode (attribute,
// cursor) as a real text console would; ConIn that serves keys a test queued.
#include "fake_state.h"

#include <efi/simple-text.h>

namespace fake {

// Gives tests a text console that keeps its whole state in the shared Firmware::State.
// console_install fills the protocol tables with the out_ and in_ functions and points the system
// table at them, so the code under test reaches them as firmware services. Each service first
// calls enter_boot_service with its name and returns any nonzero status before it touches the
// state. Printed strings collect in `output`, which the Firmware methods at the end read back or
// clear, and keys queued by push_key come out through ReadKeyStroke.
constexpr INT32 default_attribute = EFI_LIGHTGRAY; // light grey on black
// Mode 1 has zero columns, which QueryMode and SetMode answer with EFI_UNSUPPORTED, so MaxMode is
// 3 although only modes 0 and 2 can be used.
constexpr text_mode default_modes[] = {{80, 25}, {0, 0}, {100, 31}};

// The index is not checked here, so Mode must name an entry of text_modes. out_set_mode refuses
// numbers past the end, and set_text_modes falls back to 0 when the list shrinks below the current
// mode.
static const text_mode *current_mode(Firmware::State &s) {
  return &s.text_modes[size_t(s.con_out_mode.Mode)];
}

// Moves the cursor as the text would on a screen of the current size.
static void advance_cursor(Firmware::State &s, const CHAR16 *text) {
  SIMPLE_TEXT_OUTPUT_MODE &m = s.con_out_mode;
  const text_mode *mode = current_mode(s);
  for (; *text; text++) {
    if (*text == u'\r') {
      m.CursorColumn = 0;
    } else if (*text == u'\n') {
      // A line feed keeps the column, so text needs "\r\n" to reach the start of the next line. On
      // the last row (24 of 25) the row stays put, as on a screen that scrolls.
      if (UINTN(m.CursorRow) + 1 < mode->rows) m.CursorRow++;
    } else if (*text == u'\b') {
      // Backspace stops at column 0 and does not climb to the previous row.
      if (m.CursorColumn > 0) m.CursorColumn--;
    } else if (UINTN(++m.CursorColumn) >= mode->columns) {
      m.CursorColumn = 0;
      if (UINTN(m.CursorRow) + 1 < mode->rows) m.CursorRow++;
    }
  }
}

// Reset, SetMode and ClearScreen all come through here, so clear_screens counts all three.
static void home_cursor(Firmware::State &s) {
  s.con_out_mode.CursorColumn = 0;
  s.con_out_mode.CursorRow = 0;
  s.clear_screens++;
}

static EFI_STATUS EFIAPI out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  if (EFI_STATUS st = enter_boot_service("ConOut.Reset")) return st;
  // Reset restores the colours and homes the cursor but keeps the current mode.
  S().con_out_mode.Attribute = default_attribute;
  home_cursor(S());
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI out_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  if (EFI_STATUS st = enter_boot_service("ConOut.OutputString")) return st;
  if (!text) return EFI_INVALID_PARAMETER;
  // Text and attribute are copied now, so a later SetAttribute or a reused caller buffer leaves
  // earlier records as they were. Control characters are recorded too.
  S().output.push_back({std::u16string(text), UINTN(S().con_out_mode.Attribute)});
  advance_cursor(S(), text);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI out_test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  if (EFI_STATUS st = enter_boot_service("ConOut.TestString")) return st;
  // Every non-null string passes; no character is treated as unprintable.
  return text ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

static EFI_STATUS EFIAPI out_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns,
                                        UINTN *rows) {
  if (EFI_STATUS st = enter_boot_service("ConOut.QueryMode")) return st;
  if (!columns || !rows) return EFI_INVALID_PARAMETER;
  // The size test must come first, since it guards the index in the second test.
  if (mode >= S().text_modes.size() || S().text_modes[mode].columns == 0) return EFI_UNSUPPORTED;
  *columns = S().text_modes[mode].columns;
  *rows = S().text_modes[mode].rows;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI out_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
  if (EFI_STATUS st = enter_boot_service("ConOut.SetMode")) return st;
  if (mode >= S().text_modes.size() || S().text_modes[mode].columns == 0) return EFI_UNSUPPORTED;
  S().con_out_mode.Mode = INT32(mode);
  home_cursor(S());
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI out_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
  if (EFI_STATUS st = enter_boot_service("ConOut.SetAttribute")) return st;
  // Bits 0 to 3 hold the foreground and bits 4 to 6 the background, so 0x1f (white on blue) is
  // accepted and 0x80 is refused.
  if (attribute > 0x7f) return EFI_UNSUPPORTED;
  S().con_out_mode.Attribute = INT32(attribute);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI out_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  if (EFI_STATUS st = enter_boot_service("ConOut.ClearScreen")) return st;
  home_cursor(S());
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI out_set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row) {
  if (EFI_STATUS st = enter_boot_service("ConOut.SetCursorPosition")) return st;
  const text_mode *mode = current_mode(S());
  // Positions count from 0: on 80 by 25, column 79 of row 24 is the last one accepted. A refused
  // position leaves the cursor where it was.
  if (column >= mode->columns || row >= mode->rows) return EFI_UNSUPPORTED;
  S().con_out_mode.CursorColumn = INT32(column);
  S().con_out_mode.CursorRow = INT32(row);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI out_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
  if (EFI_STATUS st = enter_boot_service("ConOut.EnableCursor")) return st;
  S().con_out_mode.CursorVisible = visible;
  return EFI_SUCCESS;
}

// Reset leaves queued keys alone: a test queues the keys that arrive after the reset.
static EFI_STATUS EFIAPI in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  return enter_boot_service("ConIn.Reset");
}

static EFI_STATUS EFIAPI in_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  if (EFI_STATUS st = enter_boot_service("ConIn.ReadKeyStroke")) return st;
  if (!key) return EFI_INVALID_PARAMETER;
  // With no key queued the call returns at once and leaves *key unwritten; it does not wait for
  // one.
  if (S().keys.empty()) return EFI_NOT_READY;
  *key = S().keys.front();
  S().keys.pop_front();
  return EFI_SUCCESS;
}

void console_install(Firmware::State &s) {
  s.text_modes.assign(std::begin(default_modes), std::end(default_modes));
  // In field order: MaxMode, Mode, Attribute, CursorColumn, CursorRow, CursorVisible.
  s.con_out_mode = SIMPLE_TEXT_OUTPUT_MODE{INT32(s.text_modes.size()), 0, default_attribute, 0, 0, 1};
  // The initialiser is positional and must follow the member order of the protocol. Its last
  // member points into the state itself, so callers that read ConOut->Mode see each change at
  // once, and `s` must stay at its address.
  s.con_out = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{out_reset, out_output_string, out_test_string,
                                              out_query_mode, out_set_mode, out_set_attribute,
                                              out_clear_screen, out_set_cursor_position,
                                              out_enable_cursor, &s.con_out_mode};
  s.con_in.Reset = in_reset;
  s.con_in.ReadKeyStroke = in_read_key_stroke;
  s.console = fw().install_protocol(nullptr, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &s.con_out);
  // Passing the handle from the line before puts input and output on one console handle.
  fw().install_protocol(s.console, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &s.con_in);
  s.st.ConsoleOutHandle = s.console;
  s.st.ConOut = &s.con_out;
  s.st.StandardErrorHandle = s.console;
  // Standard error shares the ConOut protocol, so its text lands in the same records, in the order
  // printed.
  s.st.StdErr = &s.con_out;
  s.st.ConsoleInHandle = s.console;
  s.st.ConIn = &s.con_in;
}

const std::vector<output_record> &Firmware::output() const { return s_->output; }

// Encodes one code point in one to four bytes: U+00E9 takes the second branch and gives c3 a9.
// Surrogates must be dealt with by the caller, because the third branch would encode them like any
// other value.
static void append_utf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xc0 | (c >> 6));
    out += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += char(0xe0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  } else {
    out += char(0xf0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3f));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
}

// Surrogate pairs are joined; a lone surrogate becomes U+FFFD.
std::string Firmware::output_utf8() const {
  std::u16string all;
  // Joining the records before decoding lets a surrogate pair split over two OutputString calls
  // still come out as one character.
  for (const output_record &r : s_->output) all += r.text;
  std::string out;
  for (size_t i = 0; i < all.size(); i++) {
    char32_t c = all[i];
    bool high = c >= 0xd800 && c < 0xdc00;
    // A valid pair is folded into one code point and ++i skips its low half: d83d de00 gives
    // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The length test keeps a high surrogate at the very
    // end from reading past the string.
    if (high && i + 1 < all.size() && all[i + 1] >= 0xdc00 && all[i + 1] < 0xe000)
      c = 0x10000 + ((c - 0xd800) << 10) + (all[++i] - 0xdc00);
    else if (c >= 0xd800 && c < 0xe000)
      c = 0xfffd;
    append_utf8(out, c);
  }
  return out;
}

// Drops only the records; the cursor, the attribute and the clear_screens count carry on.
void Firmware::clear_output() { s_->output.clear(); }
unsigned Firmware::clear_screens() const { return s_->clear_screens; }

void Firmware::set_text_modes(std::vector<text_mode> modes) {
  s_->text_modes = std::move(modes);
  s_->con_out_mode.MaxMode = INT32(s_->text_modes.size());
  // Keeps the index used by current_mode inside the new list. The cursor is not moved, even if the
  // new mode is smaller.
  if (size_t(s_->con_out_mode.Mode) >= s_->text_modes.size()) s_->con_out_mode.Mode = 0;
}

void Firmware::push_key(EFI_INPUT_KEY key) { s_->keys.push_back(key); }

} // namespace fake
