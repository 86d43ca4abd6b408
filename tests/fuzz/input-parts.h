// Inputs made of several parts (a flags part, a file, a variable, ...): the parts follow one
// another with PART_SEPARATOR between them, so the fuzzer can grow or shrink each part
// on its own and the seed writer can compose inputs from real examples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

// Bytes that neither UTF-8 text nor the small binary records of the harnesses hold.
constexpr uint8_t PART_SEPARATOR[] = {0xFE, 'p', 'a', 'r', 't', 0xFE};

// Exactly n parts; missing ones are empty, and the last part takes everything after the
// (n - 1)-th separator, further separators included.
inline std::vector<std::vector<uint8_t>> input_parts(const uint8_t *data, size_t size, size_t n) {
  std::vector<std::vector<uint8_t>> parts(n);
  const uint8_t *p = data, *end = data + size;
  for (size_t i = 0; i < n; i++) {
    const uint8_t *stop = end;
    if (i + 1 < n) stop = std::search(p, end, std::begin(PART_SEPARATOR), std::end(PART_SEPARATOR));
    parts[i].assign(p, stop);
    p = stop == end ? end : stop + sizeof(PART_SEPARATOR);
  }
  return parts;
}

// The inverse of input_parts, for the seed writer.
inline std::vector<uint8_t> join_parts(const std::vector<std::vector<uint8_t>> &parts) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.insert(out.end(), std::begin(PART_SEPARATOR), std::end(PART_SEPARATOR));
    out.insert(out.end(), parts[i].begin(), parts[i].end());
  }
  return out;
}

// The byte at index i of a part, 0 past its end.
inline uint8_t byte_at(const std::vector<uint8_t> &part, size_t i) { return i < part.size() ? part[i] : 0; }

}  // namespace fuzz
