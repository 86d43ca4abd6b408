// The formatter of tovak: a bounded printf with the conversions c d i o p s u x X, the
// lengths hh h l ll, and UTF-16 strings ("%ls") written as UTF-8.
#pragma once

#include <stdarg.h>

#include "efi/efi.h"

namespace tovak {

// Writes at most size bytes (the output cut and NUL-terminated when size > 0) and returns
// the length the whole output has. An unsupported directive ends the output there.
int vsnprintf(char *buffer, UINTN size, const char *format, va_list args);
int snprintf(char *buffer, UINTN size, const char *format, ...);

}  // namespace tovak
