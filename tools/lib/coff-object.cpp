/*
 * Lays out a COFF object as file header, section headers, section data, symbol table and string
 * table. Data and symbols are appended in order while long names collect in a separate buffer,
 * which goes at the end. The symbol table's place is known only after the data, so the file header
 * is filled in last.
 */
#include "coff-object.h"

#include <cassert>

namespace tools {

namespace {

constexpr uint32_t FILE_HEADER_SIZE = 20;
constexpr uint32_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t SYMBOL_SIZE = 18;
constexpr size_t SHORT_NAME = 8;
constexpr uint8_t STORAGE_CLASS_EXTERNAL = 2;

// The 8 name bytes of a section header or a symbol: the name itself when it fits, else a
// reference into the string table (which starts with its own 4-byte size).
void put_name(bytes& out, uint64_t off, const std::string& name, bool is_section, bytes* strings) {
  // A name of exactly 8 bytes fits, without a terminating NUL.
  if (name.size() <= SHORT_NAME) {
    std::memcpy(out.data() + off, name.data(), name.size());
    return;
  }
  // The offset counts the 4-byte size field, so the first long name is at 4 and a section refers
  // to it as "/4".
  uint32_t at = uint32_t(strings->size());
  append_bytes(*strings, name);
  strings->push_back(0);
  if (is_section) {
    std::string ref = "/" + std::to_string(at);
    assert(ref.size() <= SHORT_NAME);
    std::memcpy(out.data() + off, ref.data(), ref.size());
  } else {
    // Four zero bytes tell a reader that the next four are a string table offset, not name
    // characters.
    put_le<uint32_t>(out, off, 0);
    put_le<uint32_t>(out, off + 4, at);
  }
}

}  // namespace

bytes coff_object(uint16_t machine, const std::vector<coff_section>& sections,
                  const std::vector<coff_symbol>& symbols) {
  bytes strings(4, 0);
  uint32_t headers = FILE_HEADER_SIZE + SECTION_HEADER_SIZE * uint32_t(sections.size());
  bytes out(headers, 0);
  for (size_t i = 0; i < sections.size(); i++) {
    const coff_section& s = sections[i];
    uint32_t h = FILE_HEADER_SIZE + SECTION_HEADER_SIZE * uint32_t(i);
    put_name(out, h, s.name, true, &strings);
    put_le<uint32_t>(out, h + 16, uint32_t(s.data.size()));  // SizeOfRawData
    // The size before the insertion below is where this section's data will start.
    put_le<uint32_t>(out, h + 20, uint32_t(out.size()));     // PointerToRawData
    put_le<uint32_t>(out, h + 36, s.characteristics);
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  uint32_t symbol_table = uint32_t(out.size());
  for (const coff_symbol& sym : symbols) {
    assert(sym.section >= 1 && sym.section <= sections.size());
    uint64_t at = out.size();
    out.resize(at + SYMBOL_SIZE, 0);
    put_name(out, at, sym.name, false, &strings);
    put_le<uint32_t>(out, at + 8, sym.value);
    put_le<uint16_t>(out, at + 12, sym.section);
    out[at + 16] = STORAGE_CLASS_EXTERNAL;
  }
  // The stored size includes these four bytes, so a table without names holds 4.
  put_le<uint32_t>(strings, 0, uint32_t(strings.size()));
  out.insert(out.end(), strings.begin(), strings.end());

  put_le<uint16_t>(out, 0, machine);
  put_le<uint16_t>(out, 2, uint16_t(sections.size()));
  put_le<uint32_t>(out, 8, symbol_table);
  put_le<uint32_t>(out, 12, uint32_t(symbols.size()));
  return out;
}

}  // namespace tools
