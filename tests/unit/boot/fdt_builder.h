// Builds small flattened device trees for the device-tree reader and matcher tests: the
// structure block token by token, the strings block, and a header whose fields can be
// overridden to make it inconsistent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fdttest {

inline void put_be32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
inline void push_be32(std::vector<uint8_t> &b, uint32_t v) {
  b.resize(b.size() + 4);
  put_be32(b, b.size() - 4, v);
}

struct fdt {
  static constexpr uint32_t header_size = 40, rsvmap_size = 16;
  std::vector<uint8_t> structure;
  std::string strings;
  // Header overrides.
  std::optional<uint32_t> magic, totalsize, off_dt_struct, off_dt_strings, size_dt_strings, size_dt_struct;

  uint32_t name_offset(const std::string &name) {
    std::string key = name + '\0';
    size_t at = strings.find(key);
    if (at != std::string::npos && (at == 0 || strings[at - 1] == '\0')) return uint32_t(at);
    strings += key;
    return uint32_t(strings.size() - key.size());
  }
  void push_padded(const std::string &bytes) {
    structure.insert(structure.end(), bytes.begin(), bytes.end());
    structure.resize((structure.size() + 3) & ~size_t(3), 0);
  }
  fdt &begin_node(const std::string &name) {
    push_be32(structure, 1);
    push_padded(name + '\0');
    return *this;
  }
  fdt &end_node() {
    push_be32(structure, 2);
    return *this;
  }
  fdt &nop() {
    push_be32(structure, 4);
    return *this;
  }
  fdt &end() {
    push_be32(structure, 9);
    return *this;
  }
  // A property with these exact value bytes; len overrides the length cell.
  fdt &prop(const std::string &name, const std::string &value, std::optional<uint32_t> len = {}) {
    push_be32(structure, 3);
    push_be32(structure, len.value_or(uint32_t(value.size())));
    push_be32(structure, name_offset(name));
    push_padded(value);
    return *this;
  }
  // A string-list property: each string with its NUL.
  fdt &strings_prop(const std::string &name, const std::vector<std::string> &list) {
    std::string value;
    for (const std::string &s : list) value += s + '\0';
    return prop(name, value);
  }

  uint32_t struct_offset() const { return header_size + rsvmap_size; }
  uint32_t strings_offset() const { return struct_offset() + uint32_t(structure.size()); }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(strings_offset() + strings.size());
    put_be32(b, 0x00, magic.value_or(0xd00dfeed));
    put_be32(b, 0x04, totalsize.value_or(uint32_t(b.size())));
    put_be32(b, 0x08, off_dt_struct.value_or(struct_offset()));
    put_be32(b, 0x0C, off_dt_strings.value_or(strings_offset()));
    put_be32(b, 0x10, header_size);
    put_be32(b, 0x14, 17);
    put_be32(b, 0x18, 16);
    put_be32(b, 0x20, size_dt_strings.value_or(uint32_t(strings.size())));
    put_be32(b, 0x24, size_dt_struct.value_or(uint32_t(structure.size())));
    std::copy(structure.begin(), structure.end(), b.begin() + struct_offset());
    std::copy(strings.begin(), strings.end(), b.begin() + strings_offset());
    return b;
  }
};

// A root node with a model, the given "compatible" list and a child node carrying a
// "compatible" of its own.
inline fdt board_tree(const std::vector<std::string> &compatible) {
  fdt t;
  t.begin_node("").prop("#address-cells", std::string("\0\0\0\2", 4)).strings_prop("model", {"Board"});
  t.strings_prop("compatible", compatible);
  t.begin_node("soc").strings_prop("compatible", {"simple-bus"}).end_node();
  t.end_node().end();
  return t;
}

}  // namespace fdttest
