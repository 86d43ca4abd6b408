// SHA-1 as FIPS 180-4 defines it. Whole blocks are compressed straight from the input:
// the block function copies each block into its own schedule.
#include "fundamental/sha1.h"

#include "boot/efi-string.h"

namespace mirvane {

static constexpr size_t BLOCK_SIZE = 64;
static constexpr uint32_t LENGTH_OFFSET_BITS = 448;  // where the length field starts in a block
static constexpr uint32_t BLOCK_BITS = 512;

static inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void sha1_init(Sha1Context *ctx) {
  memset(ctx->count, 0, sizeof(ctx->count));
  memset(ctx->buffer, 0, sizeof(ctx->buffer));
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
}

// f_t and K_t for the four rounds of 20 steps.
static inline uint32_t round_function(size_t t, uint32_t b, uint32_t c, uint32_t d) {
  if (t < 20) return ((b & c) | (~b & d)) + 0x5a827999;
  if (t < 40) return (b ^ c ^ d) + 0x6ed9eba1;
  if (t < 60) return ((b & c) | (b & d) | (c & d)) + 0x8f1bbcdc;
  return (b ^ c ^ d) + 0xca62c1d6;
}

void sha1_compress_block(Sha1Context *ctx, const uint8_t block[64]) {
  uint32_t w[16];
  for (size_t t = 0; t < 16; t++)
    w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 | uint32_t(block[4 * t + 2]) << 8 |
           uint32_t(block[4 * t + 3]);

  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
  for (size_t t = 0; t < 80; t++) {
    if (t >= 16) w[t % 16] = rotl(w[(t - 3) % 16] ^ w[(t - 8) % 16] ^ w[(t - 14) % 16] ^ w[t % 16], 1);
    uint32_t temp = rotl(a, 5) + round_function(t, b, c, d) + e + w[t % 16];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
}

void sha1_process_bytes(const void *data, size_t len, Sha1Context *ctx) {
  const uint8_t *in = static_cast<const uint8_t *>(data);
  size_t j = (ctx->count[0] >> 3) % BLOCK_SIZE;

  uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + uint64_t(len) * 8;
  ctx->count[0] = uint32_t(bits);
  ctx->count[1] = uint32_t(bits >> 32);

  if (j + len < BLOCK_SIZE) {
    memcpy(ctx->buffer + j, in, len);
    return;
  }
  size_t i = BLOCK_SIZE - j;
  memcpy(ctx->buffer + j, in, i);
  sha1_compress_block(ctx, ctx->buffer);
  for (; i + BLOCK_SIZE - 1 < len; i += BLOCK_SIZE) sha1_compress_block(ctx, in + i);
  memcpy(ctx->buffer, in + i, len - i);
}

void sha1_finalize(Sha1Context *ctx, uint8_t digest[SHA1_DIGEST_SIZE]) {
  uint8_t length[8];
  for (size_t i = 0; i < 8; i++) length[i] = uint8_t(ctx->count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));

  // A one bit, then zeros up to the length field of the last block, in one piece.
  static constexpr uint8_t PADDING[BLOCK_SIZE] = {0x80};
  uint32_t used_bits = ctx->count[0] % BLOCK_BITS;
  uint32_t pad_bits = (used_bits < LENGTH_OFFSET_BITS ? 0 : BLOCK_BITS) + LENGTH_OFFSET_BITS - used_bits;
  sha1_process_bytes(PADDING, pad_bits / 8, ctx);
  sha1_process_bytes(length, sizeof(length), ctx);

  for (size_t i = 0; i < SHA1_DIGEST_SIZE; i++) digest[i] = uint8_t(ctx->state[i / 4] >> ((3 - (i & 3)) * 8));
  memset(ctx, 0, sizeof(*ctx));
}

}  // namespace mirvane
