// What a file handed to the tools as a kernel is, told from its first bytes: a compressed
// stream (which nothing runs as it is), an image that tovak has packed already, or a raw
// image, which may carry the 64-byte AArch64 kernel image header that boot loaders read.
#pragma once

#include <cstdint>
#include <string_view>

#include "bytes.h"

namespace tools {

// A compressed stream, known by the bytes it starts with.
struct compressed_format {
  std::string_view name;
  std::string_view magic;
  bool block_size_digit = false;  // a digit 1-9 follows the magic (bzip2)
};

inline constexpr compressed_format compressed_formats[] = {
    {"gzip", std::string_view("\x1f\x8b", 2)},
    {"xz", std::string_view("\xfd" "7zXZ\0", 6)},
    // The legacy .lzma header: the usual properties byte, then the dictionary size.
    {"lzma", std::string_view("\x5d\0\0", 3)},
    {"bzip2", "BZh", true},
    {"lz4", std::string_view("\x04\x22\x4d\x18", 4)},
    {"lz4 legacy", std::string_view("\x02\x21\x4c\x18", 4)},
    {"zstd", std::string_view("\x28\xb5\x2f\xfd", 4)},
};

// tovak's image header: "MZ" at 0 and the tag "zimg" at 4.
inline constexpr std::string_view ZIMG_DOS_SIGNATURE = "MZ";
inline constexpr std::string_view ZIMG_TAG = "zimg";
constexpr uint32_t ZIMG_TAG_OFFSET = 4;

// The AArch64 kernel image header at the start of a raw image (little-endian).
constexpr uint32_t ARM64_HEADER_SIZE = 64;
constexpr uint32_t ARM64_IMAGE_SIZE_OFFSET = 16;    // u64: the memory the kernel takes, its zero-initialised data too
constexpr uint32_t ARM64_MAGIC_OFFSET = 0x38;       // u32
constexpr uint32_t ARM64_IMAGE_MAGIC = 0x644d5241;  // "ARM\x64"

// The compressed format data starts with, or nullptr. A file with the AArch64 kernel image
// header is a raw kernel whatever its first bytes are (its first instruction may read like
// a magic: `b .+0x174` is 5d 00 00 14, the start of an lzma stream).
const compressed_format* find_compressed_format(const bytes& data);

// Whether data starts with tovak's own image header.
bool is_zimg_image(const bytes& data);

// Whether data starts with a whole AArch64 kernel image header ("ARM\x64" at 0x38).
bool has_arm64_header(const bytes& data);

// The image_size of data's AArch64 kernel image header; 0 without the header.
uint64_t arm64_image_size(const bytes& data);

}  // namespace tools
