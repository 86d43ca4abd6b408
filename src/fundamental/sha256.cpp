// SHA-256 as FIPS 180-4 defines it. Aligned input is compressed where it lies; only
// unaligned input and the tail go through the context's buffer.
#include "fundamental/sha256.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"

namespace mirvane {

// Hashes a message fed in pieces of any size. sha256_process_bytes first tops up the bytes left
// over from the call before, then hands whole blocks to sha256_compress_blocks, which runs
// compress_one on each and counts them in total, and keeps the remainder in buffer.
// sha256_finalize pads that remainder in place and writes H out. The context must be initialised
// first, and the pieces must arrive in message order, because H chains from block to block.
static constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Works as a mask because the block size is a power of two: 150 & ~BLOCK_MASK is 128, the whole
// blocks, and 150 & BLOCK_MASK is 22, the rest.
static constexpr size_t BLOCK_MASK = SHA256_BLOCK_SIZE - 1;
static constexpr size_t LENGTH_FIELD_SIZE = 8;
static constexpr size_t PAD_TARGET = SHA256_BLOCK_SIZE - LENGTH_FIELD_SIZE;  // 56

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined.
static inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

static inline uint32_t load_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

static inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

static void compress_one(uint32_t H[8], const uint8_t *block) {
  uint32_t w[64];
  for (size_t t = 0; t < 16; t++) w[t] = load_be32(block + 4 * t);
  for (size_t t = 16; t < 64; t++) {
    uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
  for (size_t t = 0; t < 64; t++) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + round_constants[t] + w[t];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old H, rather than replacing it, is what chains this block to those before it.
  H[0] += a;
  H[1] += b;
  H[2] += c;
  H[3] += d;
  H[4] += e;
  H[5] += f;
  H[6] += g;
  H[7] += h;
}

void sha256_compress_blocks(const void *buffer, size_t len, Sha256Context *ctx) {
  const uint8_t *p = static_cast<const uint8_t *>(buffer);
  for (size_t off = 0; off + SHA256_BLOCK_SIZE <= len; off += SHA256_BLOCK_SIZE) compress_one(ctx->H, p + off);
  // total leaves out bytes still waiting in buffer; sha256_finalize adds those itself.
  ctx->total += len;
}

// Tops up a partly filled buffer; compresses what became whole blocks. Returns the
// number of input bytes taken.
static size_t fill_buffer(const uint8_t *in, size_t len, Sha256Context *ctx) {
  size_t old = ctx->buflen;
  size_t add = len < sizeof(ctx->buffer) - old ? len : sizeof(ctx->buffer) - old;
  memcpy(ctx->buffer + old, in, add);
  ctx->buflen += add;
  // Exactly 64 bytes stay uncompressed here. With 60 waiting and 10 added, the 70 bytes give one
  // block and leave 6.
  if (ctx->buflen > SHA256_BLOCK_SIZE) {
    sha256_compress_blocks(ctx->buffer, ctx->buflen & ~BLOCK_MASK, ctx);
    ctx->buflen &= BLOCK_MASK;
    // buflen is already reduced, so the offset comes from old + add. It is at least 64 and fewer
    // than 64 bytes move, so the regions cannot overlap.
    memcpy(ctx->buffer, ctx->buffer + ((old + add) & ~BLOCK_MASK), ctx->buflen);
  }
  return add;
}

void sha256_process_bytes(const void *buffer, size_t len, Sha256Context *ctx) {
  ASSERT(buffer);
  const uint8_t *in = static_cast<const uint8_t *>(buffer);

  if (ctx->buflen != 0) {
    size_t taken = fill_buffer(in, len, ctx);
    in += taken;
    len -= taken;
  }

  if (len >= SHA256_BLOCK_SIZE) {
    if (reinterpret_cast<uintptr_t>(in) % alignof(uint32_t) == 0) {
      size_t whole = len & ~BLOCK_MASK;
      sha256_compress_blocks(in, whole, ctx);
      in += whole;
      len &= BLOCK_MASK;
    } else {
      // A last full block is left to the tail code below. The buffer is free for use here, because
      // input remains after fill_buffer only when that filled and emptied all 128 bytes.
      while (len > SHA256_BLOCK_SIZE) {
        memcpy(ctx->buffer, in, SHA256_BLOCK_SIZE);
        sha256_compress_blocks(ctx->buffer, SHA256_BLOCK_SIZE, ctx);
        in += SHA256_BLOCK_SIZE;
        len -= SHA256_BLOCK_SIZE;
      }
    }
  }

  if (len == 0) return;
  memcpy(ctx->buffer + ctx->buflen, in, len);
  ctx->buflen += len;
  if (ctx->buflen >= SHA256_BLOCK_SIZE) {
    sha256_compress_blocks(ctx->buffer, SHA256_BLOCK_SIZE, ctx);
    ctx->buflen -= SHA256_BLOCK_SIZE;
    memcpy(ctx->buffer, ctx->buffer + SHA256_BLOCK_SIZE, ctx->buflen);
  }
}

uint8_t *sha256_finalize(Sha256Context *ctx, uint8_t out[SHA256_DIGEST_SIZE]) {
  size_t used = ctx->buflen;
  ctx->total += used;
  // pad counts the 0x80 byte and the zeros, so it is at least 1. With 3 bytes used it is 53 and
  // one block results; with 56 used the length no longer fits, so pad is 64 and two blocks result.
  size_t pad = used <= PAD_TARGET - 1 ? PAD_TARGET - used : SHA256_BLOCK_SIZE + PAD_TARGET - used;

  ctx->buffer[used] = 0x80;
  memset(ctx->buffer + used + 1, 0, pad - 1);
  // Must be taken before the last compression, which adds the padded bytes to total.
  uint64_t bits = ctx->total * 8;
  for (size_t i = 0; i < LENGTH_FIELD_SIZE; i++)
    ctx->buffer[used + pad + i] = uint8_t(bits >> (8 * (LENGTH_FIELD_SIZE - 1 - i)));
  sha256_compress_blocks(ctx->buffer, used + pad + LENGTH_FIELD_SIZE, ctx);

  for (size_t i = 0; i < 8; i++) store_be32(out + 4 * i, ctx->H[i]);
  return out;
}

}  // namespace mirvane
