// Builds small PE32+ images in memory for the PE reader and kernel loader tests: a valid
// AArch64 image by default, with every header field the readers look at open to change.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace petest {

struct section {
  std::string name;  // up to 8 bytes; exactly 8 leaves no NUL
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_pointer = 0;
  uint32_t relocations = 0;
  uint32_t characteristics = 0;
  std::vector<uint8_t> data;  // written at raw_pointer in the file
};

inline void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

struct image {
  static constexpr uint32_t lfanew = 64;
  static constexpr uint32_t pe = lfanew;

  uint16_t machine = 0xAA64;
  uint16_t magic = 0x20B;
  uint16_t optional_header_size = 240;  // PE32+ with 16 data directories
  uint32_t rva_count = 16;
  uint32_t entry_point = 0x1000;
  uint32_t section_alignment = 0x1000;
  uint32_t size_of_image = 0;  // 0: computed from the sections
  uint16_t major_image_version = 1;
  uint16_t dll_characteristics = 0;
  uint32_t reloc_directory_size = 0;
  std::vector<section> sections;

  // Appends a section with `data` as its raw bytes, placed after the previous one both in
  // memory (page aligned) and in the file (512-byte aligned).
  section &add(const std::string &name, std::vector<uint8_t> data, uint32_t virtual_size = 0) {
    section s;
    s.name = name;
    s.raw_size = uint32_t(data.size());
    s.virtual_size = virtual_size ? virtual_size : uint32_t(data.size());
    s.virtual_address = next_virtual_address();
    s.raw_pointer = next_raw_pointer();
    s.data = std::move(data);
    sections.push_back(std::move(s));
    return sections.back();
  }
  section &add_text(const std::string &name, const std::string &text) {
    return add(name, std::vector<uint8_t>(text.begin(), text.end()));
  }

  uint32_t table_offset() const { return pe + 24 + optional_header_size; }
  uint32_t headers_end() const { return table_offset() + uint32_t(sections.size()) * 40; }

  uint32_t next_virtual_address() const {
    uint32_t va = 0x1000;
    for (auto &s : sections) va = std::max(va, (s.virtual_address + s.virtual_size + 0xFFF) & ~0xFFFu);
    return va;
  }
  uint32_t next_raw_pointer() const {
    // Leave room for a few more section headers.
    uint32_t p = (table_offset() + 16 * 40 + 0x1FF) & ~0x1FFu;
    for (auto &s : sections) p = std::max(p, (s.raw_pointer + s.raw_size + 0x1FF) & ~0x1FFu);
    return p;
  }
  uint32_t computed_size_of_image() const { return size_of_image ? size_of_image : next_virtual_address(); }

  // The headers only (DOS header, PE headers, section table).
  std::vector<uint8_t> headers() const {
    std::vector<uint8_t> b(headers_end(), 0);
    put16(b, 0, 0x5A4D);
    put32(b, 0x3C, lfanew);
    put32(b, pe, 0x00004550);
    put16(b, pe + 4, machine);
    put16(b, pe + 6, uint16_t(sections.size()));
    put16(b, pe + 20, optional_header_size);
    put16(b, pe + 24, magic);
    put32(b, pe + 40, entry_point);
    put32(b, pe + 56, section_alignment);
    put16(b, pe + 68, major_image_version);
    put32(b, pe + 80, computed_size_of_image());
    put16(b, pe + 94, dll_characteristics);
    put32(b, magic == 0x10B ? pe + 116 : pe + 132, rva_count);
    put32(b, magic == 0x10B ? pe + 164 : pe + 180, reloc_directory_size);
    for (size_t i = 0; i < sections.size(); i++) {
      const section &s = sections[i];
      size_t h = table_offset() + i * 40;
      std::memcpy(b.data() + h, s.name.data(), std::min<size_t>(8, s.name.size()));
      put32(b, h + 8, s.virtual_size);
      put32(b, h + 12, s.virtual_address);
      put32(b, h + 16, s.raw_size);
      put32(b, h + 20, s.raw_pointer);
      put32(b, h + 24, s.relocations);
      put32(b, h + 36, s.characteristics);
    }
    return b;
  }

  // The file: headers, then every section's data at its raw pointer.
  std::vector<uint8_t> file() const {
    std::vector<uint8_t> b = headers();
    for (auto &s : sections) {
      // Data placed far outside any sensible file stays out of it (tests of bad pointers).
      if (s.data.empty() || s.raw_pointer > (64u << 20)) continue;
      if (b.size() < s.raw_pointer + s.data.size()) b.resize(s.raw_pointer + s.data.size());
      std::memcpy(b.data() + s.raw_pointer, s.data.data(), s.data.size());
    }
    return b;
  }

  // The image as a loader lays it out: SizeOfImage bytes, headers at 0, each section's
  // data at its virtual address.
  std::vector<uint8_t> memory() const {
    std::vector<uint8_t> b = headers();
    size_t size = std::max<size_t>(computed_size_of_image(), b.size());
    b.resize(size);
    for (auto &s : sections) {
      if (s.data.empty() || s.virtual_address + s.data.size() > size) continue;
      std::memcpy(b.data() + s.virtual_address, s.data.data(), s.data.size());
    }
    return b;
  }
};

}  // namespace petest
