/* The few stdlib.h names the dependencies refer to on the freestanding target. There is no
 * heap: malloc and calloc always fail and free ignores its argument (zstd runs on a static
 * context and libfdt never allocates). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *ptr);
unsigned long strtoul(const char *s, char **end, int base);

/* Byte swaps, as zstd's little/big-endian readers expect them on this compiler. */
static inline unsigned short _byteswap_ushort(unsigned short v) { return __builtin_bswap16(v); }
static inline unsigned long _byteswap_ulong(unsigned long v) { return __builtin_bswap32((uint32_t)v); }
static inline unsigned long long _byteswap_uint64(unsigned long long v) { return __builtin_bswap64(v); }

#ifdef __cplusplus
}
#endif
