#include "kernel-file.h"

#include <algorithm>

namespace tools {

static bool starts_with(const bytes& data, uint64_t offset, std::string_view magic) {
  return offset <= data.size() && magic.size() <= data.size() - offset &&
         std::equal(magic.begin(), magic.end(), data.begin() + offset,
                    [](char m, uint8_t b) { return uint8_t(m) == b; });
}

static bool matches(const bytes& data, const compressed_format& f) {
  if (!starts_with(data, 0, f.magic)) return false;
  if (!f.block_size_digit) return true;
  return data.size() > f.magic.size() && data[f.magic.size()] >= '1' && data[f.magic.size()] <= '9';
}

const compressed_format* find_compressed_format(const bytes& data) {
  if (has_arm64_header(data)) return nullptr;
  for (const compressed_format& f : compressed_formats)
    if (matches(data, f)) return &f;
  return nullptr;
}

bool is_zimg_image(const bytes& data) {
  return starts_with(data, 0, ZIMG_DOS_SIGNATURE) && starts_with(data, ZIMG_TAG_OFFSET, ZIMG_TAG);
}

bool has_arm64_header(const bytes& data) {
  return data.size() >= ARM64_HEADER_SIZE && get_le<uint32_t>(data, ARM64_MAGIC_OFFSET) == ARM64_IMAGE_MAGIC;
}

uint64_t arm64_image_size(const bytes& data) {
  return has_arm64_header(data) ? get_le<uint64_t>(data, ARM64_IMAGE_SIZE_OFFSET) : 0;
}

}  // namespace tools
