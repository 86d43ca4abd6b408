// Byte buffers and little-endian field access. Callers check bounds before they read or
// write a field; the helpers only assert them.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tools {

using bytes = std::vector<uint8_t>;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

template <typename T>
T get_le(const bytes& b, uint64_t off) {
  assert(off <= b.size() && sizeof(T) <= b.size() - off);
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

template <typename T>
void put_le(bytes& b, uint64_t off, T v) {
  assert(off <= b.size() && sizeof(T) <= b.size() - off);
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Appends v to the end of b.
template <typename T>
void append_le(bytes& b, T v) {
  b.resize(b.size() + sizeof v);
  put_le(b, b.size() - sizeof v, v);
}

inline void append_bytes(bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

constexpr uint64_t align_up(uint64_t v, uint64_t alignment) {
  return (v + alignment - 1) / alignment * alignment;
}

}  // namespace tools
