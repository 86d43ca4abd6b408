#include "kernel-file.h"

#include <gtest/gtest.h>

#include <string>

using namespace tools;

namespace {

bytes from(std::string_view s) { return bytes(s.begin(), s.end()); }

// Near misses of the magics: files that start like a compressed stream or a tovak image
// but are neither.
struct near_miss_case {
  const char* name;
  std::string_view start;
};

const near_miss_case near_misses[] = {
    {"bzip2 without a block-size digit", "BZh0"},
    {"bzip2 magic alone", "BZh"},
    {"lzma properties byte alone", std::string_view("\x5d\0", 2)},
    {"xz magic cut short", std::string_view("\xfd" "7zXZ", 5)},
    {"PE image (MZ without the zimg tag)", std::string_view("MZ\x40\xfa" "zimh", 8)},
    {"zimg tag without MZ", std::string_view("MX\0\0zimg", 8)},
    {"empty file", ""},
};

TEST(KernelFile, NearMissesAreNeitherCompressedNorPacked) {
  for (const near_miss_case& c : near_misses) {
    EXPECT_EQ(find_compressed_format(from(c.start)), nullptr) << c.name;
    EXPECT_FALSE(is_zimg_image(from(c.start))) << c.name;
  }
  EXPECT_TRUE(is_zimg_image(from(std::string_view("MZ\0\0zimg", 8))));
  EXPECT_EQ(find_compressed_format(from("BZh1"))->name, "bzip2");
}

bytes arm64_header(uint64_t image_size, uint32_t magic = ARM64_IMAGE_MAGIC) {
  bytes h(ARM64_HEADER_SIZE, 0);
  put_le<uint64_t>(h, ARM64_IMAGE_SIZE_OFFSET, image_size);
  put_le<uint32_t>(h, ARM64_MAGIC_OFFSET, magic);
  return h;
}

TEST(KernelFile, ImageSizeComesOnlyFromAWholeHeaderWithTheMagic) {
  EXPECT_EQ(arm64_image_size(arm64_header(0x1234567)), 0x1234567u);
  EXPECT_EQ(arm64_image_size(arm64_header(0x1234567, ARM64_IMAGE_MAGIC ^ 1)), 0u);
  bytes short_file = arm64_header(0x1234567);
  short_file.resize(ARM64_MAGIC_OFFSET + 4);  // the magic is whole, the header is not
  EXPECT_EQ(arm64_image_size(short_file), 0u);
}

}  // namespace
