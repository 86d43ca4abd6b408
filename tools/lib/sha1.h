// SHA-1 (FIPS 180-4) for the host tools: the CHIDs are name-based UUIDs over it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tools {

class sha1 {
 public:
  static constexpr size_t digest_size = 20;
  using digest = std::array<uint8_t, digest_size>;

  void update(const void* data, size_t n);
  digest finish();

 private:
  void block(const uint8_t* p);

  uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  uint8_t buf_[64] = {};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes absorbed
};

}  // namespace tools
