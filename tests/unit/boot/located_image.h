// A PE image laid out in memory as the firmware loads it, with its section table read,
// for the tests that locate sections in it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "boot/pe.h"
#include "pe_image_builder.h"

namespace petest {

struct located_image {
  image img;
  std::vector<uint8_t> memory;
  const IMAGE_SECTION_HEADER *table = nullptr;
  size_t n = 0, size_of_image = 0;

  void load() {
    memory = img.memory();
    ASSERT_EQ(mirvane::pe_section_table_from_base(memory.data(), memory.size(), &table, &n, &size_of_image),
              EFI_SUCCESS);
  }
  size_t base() const { return reinterpret_cast<size_t>(memory.data()); }
  // The known sections located in the base range.
  void locate(mirvane::SectionLocation s[mirvane::KNOWN_SECTION_COUNT]) const {
    mirvane::pe_locate_sections(table, n, mirvane::known_section_names, base(), size_of_image, s);
  }
};

}  // namespace petest
