// ".efifw" blobs: a 16-byte header of little-endian u32 fields (magic 0xFEEDDEAD, offset
// of the firmware id, its length with the terminating NUL, payload length), then the id
// string at offset 16, then the payload right after the id.
#pragma once

#include <string>

#include "bytes.h"
#include "status.h"

namespace tools {

constexpr uint32_t EFIFW_MAGIC = 0xFEEDDEAD;
constexpr uint32_t EFIFW_HEADER_SIZE = 16;

status efifw_build(const std::string& id, const bytes& payload, bytes* out);

}  // namespace tools
