/*
 * Checks the id and the total size, then appends the header fields, the id with its NUL and the
 * payload in order; out is written only on success.
 */
#include "efifw.h"

namespace tools {

status efifw_build(const std::string& id, const bytes& payload, bytes* out) {
  if (id.empty()) return fail("the firmware id must not be empty");
  if (id.find('\0') != std::string::npos) return fail("the firmware id must not hold a NUL byte");
  const uint64_t id_length = id.size() + 1;
  // The sum is checked before the lengths are narrowed to 32 bits below.
  if (EFIFW_HEADER_SIZE + id_length + payload.size() > UINT32_MAX) return fail("the firmware blob exceeds 4 GiB");
  bytes b;
  append_le<uint32_t>(b, EFIFW_MAGIC);
  append_le<uint32_t>(b, EFIFW_HEADER_SIZE);
  append_le<uint32_t>(b, uint32_t(id_length));
  append_le<uint32_t>(b, uint32_t(payload.size()));
  append_bytes(b, id);
  b.push_back(0);
  b.insert(b.end(), payload.begin(), payload.end());
  *out = std::move(b);
  return {};
}

}  // namespace tools
