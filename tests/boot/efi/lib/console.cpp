// Text output on the firmware console, in chunks of UCS-2.
#include "libc/text.h"
#include "testefi.h"

namespace testefi {

namespace {

// put() tests for room once per character, yet a newline stores two units. A newline arriving at
// used = 127 raises used to 129 and the terminator then lands at index 129, so text needs at least
// CHUNK + 2 units.
constexpr UINTN CHUNK = 128;
using boottext::HEX_DIGITS;

struct line_buffer {
  CHAR16 text[CHUNK + 3];
  UINTN used = 0;

  // There is no flushing destructor, so a function that fills a line_buffer must end with flush()
  // or lose the tail.
  void flush() {
    if (!used) return;
    text[used] = 0;
    ST->ConOut->OutputString(ST->ConOut, text);
    used = 0;
  }
  void put(char c) {
    // Flushing before the store keeps a CR LF pair within one chunk.
    if (used >= CHUNK) flush();
    if (c == '\n') text[used++] = u'\r';
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into 0xffxx
    // units.
    text[used++] = static_cast<CHAR16>(static_cast<unsigned char>(c));
  }
};

}  // namespace

void print(const char *s) {
  line_buffer out;
  while (*s) out.put(*s++);
  out.flush();
}

void print_hex(UINT64 value) {
  char digits[boottext::HEX_TEXT_SIZE];
  boottext::format_hex(value, digits);
  print(digits);
}

void print_guid(const EFI_GUID &guid) {
  char text[boottext::GUID_TEXT_SIZE];
  boottext::format_guid(&guid, text);
  print(text);
}

void print_dec(UINT64 value) {
  char rev[21];
  char digits[21];
  int n = 0;
  // Digits come out lowest first, so 405 is stored as 5, 0, 4 and reversed below. The test at the
  // end lets zero still print one digit.
  do {
    rev[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (int i = 0; i < n; i++) digits[i] = rev[n - 1 - i];
  digits[n] = 0;
  print(digits);
}

void print_bytes_hex(const void *data, UINTN size) {
  line_buffer out;
  auto *p = static_cast<const UINT8 *>(data);
  for (UINTN i = 0; i < size; i++) {
    out.put(HEX_DIGITS[p[i] >> 4]);
    out.put(HEX_DIGITS[p[i] & 0xf]);
  }
  out.flush();
}

void print_framed(const char *tag, const char *text) {
  print("@@");
  print(tag);
  print(" ");
  print(text);
  print("\n");
}

void print_framed_hex(const char *tag, const char *key, UINT64 value) {
  print("@@");
  print(tag);
  print(" ");
  print(key);
  print(" ");
  print_hex(value);
  print("\n");
}

EFI_STATUS report_status(const char *tag, const char *key, EFI_STATUS status) {
  print_framed_hex(tag, key, status);
  return status;
}

}  // namespace testefi
