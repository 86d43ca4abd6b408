// The C-named runtime functions that the compiler, libfdt and zstd call on the target.
#include <stddef.h>

#include "memory.h"

extern "C" {

void *memcpy(void *dest, const void *src, size_t n) { return tovak::memmove(dest, src, n); }
void *memmove(void *dest, const void *src, size_t n) { return tovak::memmove(dest, src, n); }
void *memset(void *dest, int c, size_t n) { return tovak::memset(dest, c, n); }
int memcmp(const void *a, const void *b, size_t n) { return tovak::memcmp(a, b, n); }
void *memchr(const void *s, int c, size_t n) { return tovak::memchr(s, c, n); }
size_t strlen(const char *s) { return tovak::strlen(s); }
size_t strnlen(const char *s, size_t max) { return tovak::strnlen(s, max); }
int strcmp(const char *a, const char *b) { return tovak::strcmp(a, b); }
int strncmp(const char *a, const char *b, size_t n) { return tovak::strncmp(a, b, n); }
char *strchr(const char *s, int c) { return tovak::strchr(s, c); }
char *strrchr(const char *s, int c) { return tovak::strrchr(s, c); }

static int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return (c | 0x20) - 'a' + 10;
  return 99;
}

// Standard semantics without overflow detection (libfdt parses small numbers with it).
unsigned long strtoul(const char *s, char **end, int base) {
  const char *p = s;
  while (*p == ' ' || (*p >= 9 && *p <= 13)) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] | 0x20) == 'x' && digit_value(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  const char *digits = p;
  unsigned long v = 0;
  for (; digit_value(*p) < base; p++) v = v * base + digit_value(*p);
  if (end) *end = const_cast<char *>(p == digits ? s : p);
  return negative ? 0 - v : v;
}

// No heap: zstd's context constructors are never used (the context is static).
void *malloc(size_t) { return nullptr; }
void *calloc(size_t, size_t) { return nullptr; }
void free(void *) {}

}  // extern "C"
