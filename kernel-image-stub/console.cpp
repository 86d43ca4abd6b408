// Leveled console messages of tovak.
#include "console.h"

#include <stdarg.h>

#include "format.h"
#include "globals.h"

namespace tovak {

namespace {

// Prints leveled messages on the firmware console. stub_log drops a message by its level marker or
// formats it into a fixed buffer, console_puts converts that UTF-8 text to UTF-16 in small pieces,
// and console_output16 passes each piece to the firmware.
constexpr UINTN CONSOLE_BUFFER_UNITS = 128;
// At most 125 units are pending before a character, so two more make 127 and the last slot stays
// free for the NUL.
constexpr UINTN CONSOLE_FLUSH_AFTER = 125;  // units; a character adds at most two
constexpr INT32 NO_LEVEL = -1;

struct console_buffer {
  CHAR16 units[CONSOLE_BUFFER_UNITS] = {};
  UINTN count = 0;
  void store(CHAR16 u) { units[count++] = u; }
  void flush() {
    units[count] = 0;
    (void)console_output16(units);
    count = 0;
  }
};

// Gives 0 for ASCII, 1 for a continuation byte and the sequence length for a UTF-8 lead byte.
int leading_ones(UINT8 b) {
  int n = 0;
  while (n < 8 && (b & (0x80 >> n))) n++;
  return n;
}

// Decodes the UTF-8 sequence of length len at s; 0 when it is not a valid, shortest one.
UINT32 decode_utf8(const UINT8 *s, int len) {
  UINT32 value = s[0] & (0x7F >> len);
  for (int i = 1; i < len; i++) {
    // A NUL fails this test too, so a sequence cut short by the end of the string is not read past
    // it.
    if ((s[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (s[i] & 0x3F);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  // Counts the continuation bytes the value needs. E0 81 81 decodes to 0x41, which needs none but
  // used two, so it is rejected.
  int shortest = (value > 0x7F) + (value > 0x7FF) + (value > 0xFFFF);
  return shortest == len - 1 ? value : 0;
}

}  // namespace

EFI_STATUS console_output16(const CHAR16 *text) { return ST->ConOut->OutputString(ST->ConOut, text); }

void console_puts(const char *utf8) {
  console_buffer out;
  auto *s = reinterpret_cast<const UINT8 *>(utf8);
  while (*s) {
    if (*s == '\n') out.store(u'\r');
    int len = leading_ones(*s);
    UINT32 value = len >= 2 && len <= 4 ? decode_utf8(s, len) : 0;
    if (value > 0xFFFF) {
      // U+1F600 becomes D83D DE00.
      out.store(CHAR16(0xD800 + ((value - 0x10000) >> 10)));
      out.store(CHAR16(0xDC00 + (value & 0x3FF)));
    } else if (value) {
      out.store(CHAR16(value));
    } else {
      // ASCII and bytes that do not decode go out as one unit each, and scanning resumes at the
      // next byte.
      out.store(*s);
      len = 1;
    }
    s += len;
    if (!*s || out.count > CONSOLE_FLUSH_AFTER) out.flush();
  }
}

char message_level_char(const char *format) {
  if (!format[0]) return 0;
  char c = format[1];
  return (c >= '0' && c <= '7') || c == 'c' ? c : 0;
}

int stub_log(const char *format, ...) {
  char buffer[MESSAGE_BUFFER_SIZE] = {};
  char level_char = format[0] == LEVEL_MARKER ? message_level_char(format) : 0;
  // Text without a numeric level gets -1, which passes the filter at log levels such as 3 or 10
  // and prints without the prefix.
  INT32 level = level_char >= '0' && level_char <= '7' ? level_char - '0' : NO_LEVEL;
  if (level >= log_level) return 0;
  if (level != NO_LEVEL) console_puts("EFI stub: ");
  const char *text = level_char ? format + 2 : format;

  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, text, args);
  va_end(args);
  console_puts(buffer);
  // vsnprintf returns the length the full text would have had, so a larger value means the buffer
  // cut it.
  if (n > int(MESSAGE_BUFFER_SIZE - 1)) {
    console_puts("[Message truncated]\n");
    return -1;
  }
  return n;
}

}  // namespace tovak
