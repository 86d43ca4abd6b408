/*
 * Gathers input in a 64-byte buffer and folds each full block into five state words; finish() pads
 * through update() and so changes the state: call it once, last.
 */
#include "sha1.h"

#include <algorithm>
#include <cstring>

namespace tools {

static uint32_t rol(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

void sha1::block(const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
    else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
    else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    else f = b ^ c ^ d, k = 0xCA62C1D6;
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    // Each word takes its neighbour's old value before that is overwritten.
    e = d, d = c, c = rol(b, 30), b = a, a = t;
  }
  h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e;
}

void sha1::update(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  length_ += n;
  while (n > 0) {
    // With 60 bytes held and 10 arriving, 4 complete the block and 6 start the next.
    size_t take = std::min(n, sizeof buf_ - buffered_);
    std::memcpy(buf_ + buffered_, p, take);
    buffered_ += take, p += take, n -= take;
    if (buffered_ == sizeof buf_) {
      block(buf_);
      buffered_ = 0;
    }
  }
}

sha1::digest sha1::finish() {
  // Taken before padding, since update() also counts the pad bytes in length_.
  uint64_t bits = length_ * 8;
  const uint8_t pad = 0x80, zero = 0;
  // With 60 bytes held, the zeros cross into a new block to reach 56, leaving room for the length.
  update(&pad, 1);
  while (buffered_ != 56) update(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; i++) len[i] = uint8_t(bits >> (56 - 8 * i));
  update(len, 8);
  digest d;
  for (int i = 0; i < 20; i++) d[i] = uint8_t(h_[i / 4] >> (24 - 8 * (i % 4)));
  return d;
}

}  // namespace tools
