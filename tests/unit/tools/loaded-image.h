// An image file placed in memory the way a firmware loader places it: the headers at 0,
// each section's raw data at its RVA, the rest zero, SizeOfImage bytes in all.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pe-file.h"

inline std::vector<uint8_t> load_like_firmware(const tools::bytes& file) {
  tools::pe_image img;
  EXPECT_TRUE(tools::pe_parse(file, "image", &img).ok());
  std::vector<uint8_t> mem(img.size_of_image, 0);
  std::copy(file.begin(), file.begin() + img.size_of_headers, mem.begin());
  for (const tools::pe_section_header& s : img.sections) {
    size_t n = std::min(s.size_of_raw_data, s.virtual_size);
    EXPECT_LE(uint64_t(s.virtual_address) + s.virtual_size, mem.size()) << s.name;
    std::copy(file.begin() + s.pointer_to_raw_data, file.begin() + s.pointer_to_raw_data + n,
              mem.begin() + s.virtual_address);
  }
  return mem;
}
