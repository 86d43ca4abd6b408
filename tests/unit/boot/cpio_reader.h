// Reads newc archives back for the tests: every record with its fields, name and contents,
// checking on the way what every record of ours must hold (magic, zero fields, one link,
// zero padding to multiples of 4 from the archive start, the name's NUL).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cpiotest {

struct record {
  size_t offset;  // from the archive start
  uint32_t inode;
  uint32_t mode;
  uint32_t file_size;
  uint32_t name_size;
  std::string name;  // without its NUL
  std::string contents;
};

inline uint32_t hex_field(const std::string &s) {
  EXPECT_EQ(s.find_first_not_of("0123456789abcdefB"), std::string::npos) << "field " << s;
  return uint32_t(std::stoul(s, nullptr, 16));
}

inline bool zeros(const std::string &archive, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (archive[i] != '\0') return false;
  return true;
}

inline size_t round4(size_t v) { return (v + 3) & ~size_t(3); }

// The records up to and including the trailer; fails the test on a malformed archive or
// bytes after the trailer.
inline std::vector<record> read_archive(const void *data, size_t size) {
  std::string a(static_cast<const char *>(data), size);
  std::vector<record> out;
  size_t at = 0;
  while (at < a.size()) {
    EXPECT_EQ(at % 4, 0u);
    if (a.size() - at < 110) {
      ADD_FAILURE() << "truncated header at " << at;
      break;
    }
    EXPECT_EQ(a.substr(at, 6), "070701") << "at " << at;
    uint32_t f[13];
    for (int i = 0; i < 13; i++) f[i] = hex_field(a.substr(at + 6 + 8 * i, 8));
    for (int i : {2, 3, 5, 7, 8, 9, 10, 12}) EXPECT_EQ(f[i], 0u) << "field " << i << " at " << at;
    EXPECT_EQ(f[4], 1u) << "links at " << at;
    record r{at, f[0], f[1], f[6], f[11], {}, {}};
    size_t name_end = at + 110 + r.name_size, data_at = round4(name_end), end = data_at + round4(r.file_size);
    if (r.name_size == 0 || end > a.size()) {
      ADD_FAILURE() << "record at " << at << " runs past the end";
      break;
    }
    r.name = a.substr(at + 110, r.name_size - 1);
    EXPECT_EQ(a[name_end - 1], '\0') << r.name;
    EXPECT_TRUE(zeros(a, name_end, data_at)) << "name padding of " << r.name;
    r.contents = a.substr(data_at, r.file_size);
    EXPECT_TRUE(zeros(a, data_at + r.file_size, end)) << "contents padding of " << r.name;
    out.push_back(r);
    at = end;
    if (r.name == "TRAILER!!!") break;
  }
  EXPECT_EQ(at, a.size()) << "bytes after the trailer";
  EXPECT_TRUE(!out.empty() && out.back().name == "TRAILER!!!") << "no trailer";
  return out;
}

// Names of the records before the trailer, in order.
inline std::vector<std::string> names(const std::vector<record> &records) {
  std::vector<std::string> out;
  for (const record &r : records)
    if (r.name != "TRAILER!!!") out.push_back(r.name);
  return out;
}

}  // namespace cpiotest
