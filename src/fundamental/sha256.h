// SHA-256 (FIPS 180-4) over caller-owned contexts: no allocation, no firmware call
// beyond memcpy, so secrets can be hashed in a context on the stack.
#pragma once

#include "efi/efi.h"
#include "efi/tcg2.h"

namespace mirvane {

// 32, defined with the TPM algorithm sizes.
using ::SHA256_DIGEST_SIZE;
constexpr size_t SHA256_BLOCK_SIZE = 64;

struct Sha256Context {
  uint32_t H[8];
  uint64_t total;   // message bytes given to the block function so far
  uint32_t buflen;  // bytes waiting in buffer, 0..64 between calls
  // Two blocks, so the final padding always fits in place.
  alignas(4) uint8_t buffer[2 * SHA256_BLOCK_SIZE];
};

inline void sha256_init(Sha256Context *ctx) {
  constexpr uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (size_t i = 0; i < 8; i++) ctx->H[i] = initial[i];
  ctx->total = 0;
  ctx->buflen = 0;
}

// Absorbs len bytes; buffer must not be NULL, even for len 0.
void sha256_process_bytes(const void *buffer, size_t len, Sha256Context *ctx);
// Pads, compresses and writes the big-endian digest to out; returns out. The context
// must be initialised again before reuse and is not cleared.
uint8_t *sha256_finalize(Sha256Context *ctx, uint8_t out[SHA256_DIGEST_SIZE]);
// Compresses len / 64 consecutive blocks (len a multiple of 64) and adds len to total.
void sha256_compress_blocks(const void *buffer, size_t len, Sha256Context *ctx);

}  // namespace mirvane
