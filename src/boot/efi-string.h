// 8-bit and UCS-2 string routines, UTF-8 conversion, glob matching, number parsing,
// the memory primitives and the printf-style formatter of mirvane-stub.
#pragma once

#include <stdarg.h>

#include "efi/efi.h"

namespace mirvane {

size_t strlen8(const char *s);
size_t strlen16(const char16_t *s);
// Units before the NUL, at most n.
size_t strnlen8(const char *s, size_t n);
size_t strnlen16(const char16_t *s, size_t n);

// Comparisons return -1, 0 or 1 on unsigned unit values; a NULL argument compares the
// pointers instead (NULL sorts first, two NULLs are equal). A limit of SIZE_MAX means
// the whole string.
int strncmp8(const char *a, const char *b, size_t n);
int strcmp16(const char16_t *a, const char16_t *b);
int strcasecmp16(const char16_t *a, const char16_t *b);

inline bool streq8(const char *a, const char *b) { return strncmp8(a, b, SIZE_MAX) == 0; }
inline bool streq16(const char16_t *a, const char16_t *b) { return strcmp16(a, b) == 0; }

// Where suffix begins in s when s ends with it ignoring ASCII case, else NULL.
const char16_t *endswith_no_case_internal(const char16_t *s, const char16_t *suffix);
inline char16_t *endswith_no_case_internal(char16_t *s, const char16_t *suffix) {
  return const_cast<char16_t *>(endswith_no_case_internal(static_cast<const char16_t *>(s), suffix));
}

// Pool copies of at most n units (SIZE_MAX: up to the NUL); NULL in gives NULL out.
char *xstrndup8(const char *s, size_t n);
char16_t *xstrndup16(const char16_t *s, size_t n);
inline char *xstrdup8(const char *s) { return xstrndup8(s, SIZE_MAX); }
inline char16_t *xstrdup16(const char16_t *s) { return xstrndup16(s, SIZE_MAX); }

// UTF-8 (at most n bytes, SIZE_MAX: up to the NUL) to a new UCS-2 string; never NULL.
char16_t *xstrn8_to_16(const char *s, size_t n);
inline char16_t *xstr8_to_16(const char *s) { return xstrn8_to_16(s, SIZE_MAX); }

// Whole-string glob match with '?', '*', '[...]' sets and backslash escapes.
bool efi_fnmatch(const char16_t *pattern, const char16_t *haystack);

// Unsigned decimal number at the start of s; *ret_tail (optional) points after the digits.
bool parse_number16(const char16_t *s, uint64_t *ret_u, const char16_t **ret_tail);

// Memory primitives; with BS set, memcpy and memset go through CopyMem and SetMem.
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *p, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *p, int c, size_t n);

// The formatter. allocate false prints on ConOut and returns NULL; allocate true returns
// a new pool string. "%m" prints the text of status.
char16_t *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate);

// printf_internal with EFI_SUCCESS into a new pool string; never NULL.
char16_t *format_alloc(const char *format, ...);

// Prints s on the console line by line, setting the attribute again after every line feed.
void output_string_safe(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console, const char16_t *s);
void console_reapply_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console, UINTN attribute);

// The text "%m" prints for a status, as an 8-bit string; NULL for statuses without a
// text of their own (those print as hex).
const char *status_to_text(EFI_STATUS status);

}  // namespace mirvane
