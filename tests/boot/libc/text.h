// Number and GUID text shared by the probe kernel and the test-only EFI applications:
// header-only, no dependencies, usable in either freestanding build.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boottext {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr size_t HEX_TEXT_SIZE = 19;   // "0x", 16 digits, NUL
constexpr size_t GUID_TEXT_SIZE = 37;  // 36 characters, NUL

// "0x" followed by the hexadecimal digits of value, without leading zeros.
inline void format_hex(uint64_t value, char (&out)[HEX_TEXT_SIZE]) {
  char rev[16];
  int n = 0;
  do {
    rev[n++] = HEX_DIGITS[value & 0xf];
    value >>= 4;
  } while (value);
  out[0] = '0';
  out[1] = 'x';
  for (int i = 0; i < n; i++) out[2 + i] = rev[n - 1 - i];
  out[2 + n] = 0;
}

// The registry form (lower case) of the GUID whose 16 bytes lie at guid in the UEFI
// layout: Data1, Data2 and Data3 little-endian, then Data4 as it is.
inline void format_guid(const void *guid, char (&out)[GUID_TEXT_SIZE]) {
  const auto *g = static_cast<const uint8_t *>(guid);
  constexpr uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  int n = 0;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
    out[n++] = HEX_DIGITS[g[order[i]] >> 4];
    out[n++] = HEX_DIGITS[g[order[i]] & 0xf];
  }
  out[n] = 0;
}

}  // namespace boottext
