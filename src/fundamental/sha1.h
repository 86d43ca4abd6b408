// SHA-1 (FIPS 180-4), used only for name-based UUIDs; caller-owned contexts, no allocation.
#pragma once

#include "efi/efi.h"
#include "efi/tcg2.h"

namespace mirvane {

// 20, defined with the TPM algorithm sizes.
using ::SHA1_DIGEST_SIZE;

struct Sha1Context {
  uint32_t state[5];
  uint32_t count[2];  // message length in bits: [0] low word, [1] high word
  uint8_t buffer[64]; // (count[0] / 8) mod 64 bytes are valid
};

void sha1_init(Sha1Context *ctx);
// Absorbs len bytes (len 0 reads nothing).
void sha1_process_bytes(const void *data, size_t len, Sha1Context *ctx);
// Pads, writes the big-endian digest and zeroes the whole context.
void sha1_finalize(Sha1Context *ctx, uint8_t digest[SHA1_DIGEST_SIZE]);
// Adds one 64-byte block into state; the block is copied into a schedule, never written.
void sha1_compress_block(Sha1Context *ctx, const uint8_t block[64]);

}  // namespace mirvane
