// A small PE32+ AArch64 image built byte by byte, independent of the code under test:
// headers with room for four section headers (SizeOfHeaders 0x200), ".text" at RVA 0x1000
// and ".data" at RVA 0x2000 (raw data at 0x200 and 0x400), a debug directory entry at the
// start of ".data" whose file pointer is 0x410, and a 0x20-byte certificate table at 0x600.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fixture {

using bytes = std::vector<uint8_t>;

constexpr uint32_t PE = 0x40;
constexpr uint32_t OPT = PE + 24;
constexpr uint32_t TABLE = OPT + 240;
constexpr uint32_t CERT_OFFSET = 0x600;
constexpr uint32_t CERT_SIZE = 0x20;
constexpr uint32_t DEBUG_POINTER = 0x410;

inline uint32_t u32(const bytes& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
inline uint16_t u16(const bytes& b, size_t off) {
  uint16_t v;
  std::memcpy(&v, b.data() + off, 2);
  return v;
}
inline void set32(bytes& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
inline void set16(bytes& b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); }

struct section {
  std::string name;
  uint32_t virtual_size, virtual_address, size_of_raw_data, pointer_to_raw_data, characteristics;
};

// Reads section header i straight from the bytes.
inline section section_at(const bytes& f, unsigned i) {
  size_t off = u32(f, 0x3C) + 24 + u16(f, u32(f, 0x3C) + 20) + 40 * i;
  section s;
  s.name.assign(reinterpret_cast<const char*>(f.data() + off), strnlen(reinterpret_cast<const char*>(f.data() + off), 8));
  s.virtual_size = u32(f, off + 8);
  s.virtual_address = u32(f, off + 12);
  s.size_of_raw_data = u32(f, off + 16);
  s.pointer_to_raw_data = u32(f, off + 20);
  s.characteristics = u32(f, off + 36);
  return s;
}

inline unsigned section_count(const bytes& f) { return u16(f, u32(f, 0x3C) + 6); }

inline void put_section(bytes& f, unsigned i, const char* name, uint32_t vs, uint32_t va, uint32_t raw, uint32_t ptr,
                        uint32_t flags) {
  size_t off = TABLE + 40 * i;
  std::memcpy(f.data() + off, name, strlen(name));
  set32(f, off + 8, vs);
  set32(f, off + 12, va);
  set32(f, off + 16, raw);
  set32(f, off + 20, ptr);
  set32(f, off + 36, flags);
}

inline bytes image() {
  bytes f(CERT_OFFSET + CERT_SIZE, 0);
  f[0] = 'M';
  f[1] = 'Z';
  set32(f, 0x3C, PE);
  std::memcpy(f.data() + PE, "PE\0\0", 4);
  set16(f, PE + 4, 0xAA64);
  set16(f, PE + 6, 2);
  set16(f, PE + 20, 240);
  set16(f, PE + 22, 0x22);
  set16(f, OPT, 0x20B);
  set32(f, OPT + 8, 0x200);     // SizeOfInitializedData
  set32(f, OPT + 16, 0x1000);   // AddressOfEntryPoint
  set32(f, OPT + 32, 0x1000);   // SectionAlignment
  set32(f, OPT + 36, 0x200);    // FileAlignment
  set32(f, OPT + 56, 0x3000);   // SizeOfImage
  set32(f, OPT + 60, 0x200);    // SizeOfHeaders
  set16(f, OPT + 68, 10);       // EFI application
  set32(f, OPT + 108, 16);      // NumberOfRvaAndSizes
  set32(f, OPT + 112 + 8 * 4, CERT_OFFSET);
  set32(f, OPT + 112 + 8 * 4 + 4, CERT_SIZE);
  set32(f, OPT + 112 + 8 * 6, 0x2000);  // debug directory RVA
  set32(f, OPT + 112 + 8 * 6 + 4, 28);
  put_section(f, 0, ".text", 0x10, 0x1000, 0x200, 0x200, 0x60000020);
  put_section(f, 1, ".data", 0x30, 0x2000, 0x200, 0x400, 0x40000040);
  for (uint32_t i = 0x200; i < 0x600; i++) f[i] = uint8_t(i * 7);
  std::memset(f.data() + 0x400, 0, 28);
  set32(f, 0x400 + 20, 0x2010);  // debug entry: AddressOfRawData
  set32(f, 0x400 + 24, DEBUG_POINTER);
  std::memset(f.data() + CERT_OFFSET, 0xCE, CERT_SIZE);
  return f;
}

}  // namespace fixture
