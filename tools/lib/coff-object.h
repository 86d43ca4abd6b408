// Writing a relocatable COFF object that holds only data: sections of bytes and global
// symbols at offsets inside them, no relocations. The linker takes it like any object a
// compiler or an assembler made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace tools {

constexpr uint32_t COFF_SCN_ALIGN_4BYTES = 0x00300000;
constexpr uint32_t COFF_SCN_ALIGN_16BYTES = 0x00500000;
constexpr uint32_t COFF_SCN_MEM_EXECUTE = 0x20000000;

struct coff_section {
  std::string name;  // longer than 8 bytes goes through the string table
  uint32_t characteristics = 0;
  bytes data;
};

struct coff_symbol {
  std::string name;
  uint16_t section = 0;  // 1-based index into the object's sections
  uint32_t value = 0;    // offset inside that section
};

bytes coff_object(uint16_t machine, const std::vector<coff_section>& sections,
                  const std::vector<coff_symbol>& symbols);

}  // namespace tools
