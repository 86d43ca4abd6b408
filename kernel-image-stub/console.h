// Leveled console messages of tovak.
#pragma once

#include "efi/efi.h"

namespace tovak {

// A format string may begin with the level marker: LEVEL_MARKER followed by '0'..'7' (a
// level) or 'c' (no level, printed without prefix).
constexpr char LEVEL_MARKER = '\001';
constexpr UINTN MESSAGE_BUFFER_SIZE = 256;

// Prints the message when its level is below log_level, leveled ones behind "EFI stub: ".
// Returns 0 when dropped, the formatted length, or -1 when it did not fit 255 bytes (the
// first 255 are printed, then "[Message truncated]\n").
int stub_log(const char *format, ...);

// The second byte of format when it is '0'..'7' or 'c', else 0.
char message_level_char(const char *format);

// Writes a NUL-terminated UTF-8 string to ConOut, converted to UTF-16 ("\n" as CR LF).
void console_puts(const char *utf8);

// ConOut->OutputString.
EFI_STATUS console_output16(const CHAR16 *text);

}  // namespace tovak

// The logging shorthand: the marker and the word of each level in front of the text.
#define stub_err(fmt, ...) ::tovak::stub_log("\0013ERROR: " fmt __VA_OPT__(, ) __VA_ARGS__)
#define stub_warn(fmt, ...) ::tovak::stub_log("\0014WARNING: " fmt __VA_OPT__(, ) __VA_ARGS__)
#define stub_info(fmt, ...) ::tovak::stub_log("\0016" fmt __VA_OPT__(, ) __VA_ARGS__)
