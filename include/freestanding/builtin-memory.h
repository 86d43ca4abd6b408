/* Forced into the dependency objects only (zstd, libfdt), which are compiled without the
 * compiler's built-in functions: their copies and fills of a size known at compile time
 * (zstd's and xxhash's unaligned loads and stores among them) become inline loads and
 * stores instead of calls into the runtime; other sizes still call memcpy, memmove and
 * memset. */
#pragma once

#include <string.h>

#define memcpy(dest, src, n) __builtin_memcpy((dest), (src), (n))
#define memmove(dest, src, n) __builtin_memmove((dest), (src), (n))
#define memset(dest, c, n) __builtin_memset((dest), (c), (n))
