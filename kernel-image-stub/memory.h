// Memory and C string primitives of tovak. On the target the C-named functions that the
// compiler, libfdt and zstd call (memcpy, memmove, memset, ...) forward to these.
#pragma once

#include "efi/efi.h"

namespace tovak {

// Through the firmware's CopyMem/SetMem while ST->BootServices is set; byte by byte after
// ExitBootServices (memmove copies backwards when dest overlaps the end of src).
void *memmove(void *dest, const void *src, UINTN count);
void *memset(void *dest, int value, UINTN count);
void *memcpy(void *dest, const void *src, UINTN count);
int memcmp(const void *a, const void *b, UINTN count);
void *memchr(const void *s, int c, UINTN count);

// Zeroes memory in a way the compiler may not drop, for secrets.
void secure_zero(void *dest, UINTN count);

UINTN strlen(const char *s);
UINTN strnlen(const char *s, UINTN max);
// Return -1, 0 or 1.
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, UINTN count);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);

}  // namespace tovak
