// Configuration tables reached through the system table whose address the kernel stub
// put into /chosen. Only addresses inside the virt machine's RAM window are followed.
extern "C" {
#include <libfdt.h>
}
#include "report.h"
#include "tables.h"

namespace probe {

namespace {

constexpr uint64_t RAM_START = 0x40000000;             // virt: RAM begins at 1 GiB
constexpr uint64_t RAM_END = RAM_START + (255ull << 30); // and ends below 256 GiB
constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t ST_REVISION = 8;
constexpr uint64_t ST_TABLE_COUNT = 104;
constexpr uint64_t ST_TABLES = 112;
constexpr uint64_t ST_SIZE = 120;
constexpr uint64_t TABLE_ENTRY_SIZE = 24;
constexpr uint64_t MAX_TABLES = 256;
constexpr uint32_t MAX_SEED = 4096;

struct guid {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
};

constexpr guid RANDOM_SEED_TABLE_GUID = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr guid EFI_DTB_TABLE_GUID = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

bool in_ram(uint64_t address, uint64_t size) {
  return address >= RAM_START && address < RAM_END && size <= RAM_END - address;
}

template <typename T> T load(uint64_t address) {
  T v;
  __builtin_memcpy(&v, reinterpret_cast<const void *>(address), sizeof v);
  return v;
}

bool same(const guid &a, const guid &b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; }

// "@@PROBE table <guid>" with an optional " <key> <value>" part opened; the caller ends it.
void put_table_prefix(const guid &g) {
  char text[37];
  constexpr char hex[] = "0123456789abcdef";
  uint8_t bytes[16] = {
      uint8_t(g.data1 >> 24), uint8_t(g.data1 >> 16), uint8_t(g.data1 >> 8), uint8_t(g.data1),
      uint8_t(g.data2 >> 8),  uint8_t(g.data2),       uint8_t(g.data3 >> 8), uint8_t(g.data3)};
  for (int i = 0; i < 8; i++) bytes[8 + i] = g.data4[i];
  int n = 0;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    text[n++] = hex[bytes[i] >> 4];
    text[n++] = hex[bytes[i] & 0xf];
  }
  text[n] = 0;
  put("@@PROBE table ");
  put(text);
}

void table_hex(const guid &g, const char *key, uint64_t value) {
  put_table_prefix(g);
  put(" ");
  put(key);
  put(" ");
  put_hex(value);
  put("\n");
}

void table_text(const guid &g, const char *key, const char *value) {
  put_table_prefix(g);
  put(" ");
  put(key);
  put(" ");
  put(value);
  put("\n");
}

void report_random_seed(const guid &g, uint64_t address) {
  if (!in_ram(address, sizeof(uint32_t))) return table_text(g, "error", "out-of-ram");
  uint32_t size = load<uint32_t>(address);
  table_hex(g, "size", size);
  if (size > MAX_SEED || !in_ram(address + 4, size)) return table_text(g, "error", "bad-size");
  put_table_prefix(g);
  put(" seed ");
  put_bytes(reinterpret_cast<const void *>(address + 4), size);
  put("\n");
}

void report_device_tree_table(const guid &g, uint64_t address) {
  if (!in_ram(address, sizeof(uint32_t) * 2)) return table_text(g, "error", "out-of-ram");
  const void *fdt = reinterpret_cast<const void *>(address);
  int err = fdt_check_header(fdt);
  if (err != 0) return table_hex(g, "error", static_cast<uint64_t>(-err));
  table_hex(g, "dt-size", fdt_totalsize(fdt));
}

void report_table(uint64_t entry) {
  guid g = load<guid>(entry);
  uint64_t address = load<uint64_t>(entry + sizeof(guid));
  put_table_prefix(g);
  put("\n");
  table_hex(g, "address", address);
  if (same(g, RANDOM_SEED_TABLE_GUID)) report_random_seed(g, address);
  if (same(g, EFI_DTB_TABLE_GUID)) report_device_tree_table(g, address);
}

}  // namespace

void report_system_table(uint64_t address) {
  if (!address) return report_value("system-table", "none");
  report_hex("system-table", address);
  if (!in_ram(address, ST_SIZE) || load<uint64_t>(address) != SYSTEM_TABLE_SIGNATURE)
    return report_value("system-table-error", "bad-signature-or-address");
  report_hex("system-table-revision", load<uint32_t>(address + ST_REVISION));
  uint64_t count = load<uint64_t>(address + ST_TABLE_COUNT);
  uint64_t tables = load<uint64_t>(address + ST_TABLES);
  report_hex("config-table-count", count);
  if (count > MAX_TABLES || !in_ram(tables, count * TABLE_ENTRY_SIZE))
    return report_value("config-table-error", "bad-count-or-address");
  for (uint64_t i = 0; i < count; i++) report_table(tables + i * TABLE_ENTRY_SIZE);
}

}  // namespace probe
