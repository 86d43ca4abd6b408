// Memory and C string primitives of tovak.
#include "memory.h"

#include "globals.h"

namespace tovak {

// Provides the basic memory and string routines, usable both with and without boot services.
// memmove and memset ask this helper on each call and use their own loops once it returns null;
// memcpy goes through memmove, and strcmp through strncmp. The remaining routines are plain loops
// that never call the firmware.
static EFI_BOOT_SERVICES *boot_services() { return ST ? ST->BootServices : nullptr; }

void *memmove(void *dest, const void *src, UINTN count) {
  EFI_BOOT_SERVICES *bs = boot_services();
  if (bs) {
    bs->CopyMem(dest, src, count);
    return dest;
  }
  // The volatile destination keeps the compiler from turning the loops into a memmove call, which
  // would lead back here.
  auto *d = static_cast<volatile UINT8 *>(dest);
  auto *s = static_cast<const UINT8 *>(src);
  // Moving 4 bytes from 100 to 102 must run backwards: a forward copy would overwrite byte 102
  // before reading it.
  if (d < s || d >= s + count) {
    for (UINTN i = 0; i < count; i++) d[i] = s[i];
  } else {
    for (UINTN i = count; i > 0; i--) d[i - 1] = s[i - 1];
  }
  return dest;
}

void *memset(void *dest, int value, UINTN count) {
  EFI_BOOT_SERVICES *bs = boot_services();
  if (bs) {
    bs->SetMem(dest, count, static_cast<UINT8>(value));
    return dest;
  }
  auto *d = static_cast<volatile UINT8 *>(dest);
  for (UINTN i = 0; i < count; i++) d[i] = static_cast<UINT8>(value);
  return dest;
}

void *memcpy(void *dest, const void *src, UINTN count) { return memmove(dest, src, count); }

// Bytes compare as unsigned, and a count of 0 yields 0.
int memcmp(const void *a, const void *b, UINTN count) {
  auto *x = static_cast<const UINT8 *>(a);
  auto *y = static_cast<const UINT8 *>(b);
  for (UINTN i = 0; i < count; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

void *memchr(const void *s, int c, UINTN count) {
  auto *p = static_cast<const UINT8 *>(s);
  for (UINTN i = 0; i < count; i++)
    if (p[i] == static_cast<UINT8>(c)) return const_cast<UINT8 *>(p + i);
  return nullptr;
}

void secure_zero(void *dest, UINTN count) {
  auto *d = static_cast<volatile UINT8 *>(dest);
  for (UINTN i = 0; i < count; i++) d[i] = 0;
}

UINTN strlen(const char *s) {
  UINTN n = 0;
  while (s[n]) n++;
  return n;
}

UINTN strnlen(const char *s, UINTN max) {
  UINTN n = 0;
  while (n < max && s[n]) n++;
  return n;
}

// Stops at a NUL common to both strings, so nothing behind the terminator is read.
int strncmp(const char *a, const char *b, UINTN count) {
  for (UINTN i = 0; i < count; i++) {
    auto x = static_cast<UINT8>(a[i]), y = static_cast<UINT8>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
  return 0;
}

int strcmp(const char *a, const char *b) { return strncmp(a, b, ~UINTN(0)); }

char *strchr(const char *s, int c) {
  for (;; s++) {
    // Testing for a match before the end lets c = 0 find the terminator; strrchr keeps the same
    // order.
    if (*s == static_cast<char>(c)) return const_cast<char *>(s);
    if (!*s) return nullptr;
  }
}

char *strrchr(const char *s, int c) {
  const char *found = nullptr;
  for (;; s++) {
    if (*s == static_cast<char>(c)) found = s;
    if (!*s) return const_cast<char *>(found);
  }
}

}  // namespace tovak
