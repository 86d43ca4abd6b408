// Images built by the tools as the stub sees them: placed in memory the way a firmware
// loader places them (headers at 0, each section's raw data at its RVA, SizeOfImage bytes
// in all) and read with the stub's own section-table reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "boot/pe.h"
#include "pe-file.h"

inline tools::bytes build_on(const tools::bytes& base, const std::vector<tools::pe_new_section>& add) {
  tools::pe_image img;
  EXPECT_TRUE(tools::pe_parse(base, "base", &img).ok());
  tools::bytes out;
  std::vector<std::string> notes;
  EXPECT_TRUE(tools::pe_append_sections(img, add, &out, &notes).ok());
  return out;
}

struct stub_view {
  std::vector<uint8_t> mem;
  const IMAGE_SECTION_HEADER* table = nullptr;
  size_t n = 0;
  size_t size_of_image = 0;

  size_t base() const { return reinterpret_cast<size_t>(mem.data()); }
  std::string text(const mirvane::SectionLocation& loc) const {
    return std::string(mem.begin() + loc.mem_offset, mem.begin() + loc.mem_offset + loc.mem_size);
  }
  // The known sections, as the stub locates them in an addon or an image without profiles.
  void locate_known(mirvane::SectionLocation* s) const {
    mirvane::pe_locate_sections(table, n, mirvane::known_section_names, base(), size_of_image, s);
  }
};

// Loads file and reads its section table; false when the stub's reader refuses it.
inline bool load_for_stub(const tools::bytes& file, stub_view* out) {
  tools::pe_image img;
  EXPECT_TRUE(tools::pe_parse(file, "image", &img).ok());
  out->mem.assign(img.size_of_image, 0);
  std::copy(file.begin(), file.begin() + img.size_of_headers, out->mem.begin());
  for (const tools::pe_section_header& s : img.sections) {
    size_t n = std::min(s.size_of_raw_data, s.virtual_size);
    EXPECT_LE(uint64_t(s.virtual_address) + s.virtual_size, out->mem.size()) << s.name;
    std::copy(file.begin() + s.pointer_to_raw_data, file.begin() + s.pointer_to_raw_data + n,
              out->mem.begin() + s.virtual_address);
  }
  return mirvane::pe_section_table_from_base(out->mem.data(), out->mem.size(), &out->table, &out->n,
                                             &out->size_of_image) == EFI_SUCCESS;
}
