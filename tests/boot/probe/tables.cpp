// Configuration tables reached through the system table whose address the kernel stub
// put into /chosen. Only addresses inside the virt machine's RAM window are followed.
extern "C" {
#include <libfdt.h>
}
#include "report.h"
#include "tables.h"

namespace probe {

// The size is compared with the room left above address instead of adding the two, since a huge
// size from a malformed table could wrap the sum. At 0x40000000 the room is 255 GiB, so a size of
// 2^64 - 1 is refused. A zero size passes at any address in the window.
bool in_ram(uint64_t address, uint64_t size) {
  constexpr uint64_t RAM_START = 0x40000000;               // virt: RAM begins at 1 GiB
  constexpr uint64_t RAM_END = RAM_START + (255ull << 30);  // and ends below 256 GiB
  return address >= RAM_START && address < RAM_END && size <= RAM_END - address;
}

namespace {

constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t ST_REVISION = 8;
constexpr uint64_t ST_TABLE_COUNT = 104;
constexpr uint64_t ST_TABLES = 112;
constexpr uint64_t ST_SIZE = 120;
// A 16-byte GUID followed by an 8-byte table address.
constexpr uint64_t TABLE_ENTRY_SIZE = 24;
constexpr uint64_t MAX_TABLES = 256;
constexpr uint32_t MAX_SEED = 4096;

// The fields fill 16 bytes without padding, so a GUID can be loaded straight from a table entry
// and compared with memcmp.
struct guid {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
};

constexpr guid RANDOM_SEED_TABLE_GUID = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr guid EFI_DTB_TABLE_GUID = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// Tables tovak installs for the kernel, and the firmware's final-events table.
constexpr guid INITRD_TABLE_GUID = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr guid MEMRESERVE_TABLE_GUID = {0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
constexpr guid EVENT_LOG_TABLE_GUID = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr guid MEMORY_MAP_TABLE_GUID = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
constexpr guid DISPLAY_INFO_TABLE_GUID = {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
constexpr uint64_t DISPLAY_INFO_SIZE = 64;
constexpr guid TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr uint64_t MAX_DUMP = 256 * 1024;        // bytes of one table dumped at most
constexpr uint64_t FINAL_EVENTS_DUMP = 16 * 1024;  // its records' length is not stored

// Copying through memcpy lets address be unaligned for T. Nothing is checked here: callers pass
// the range through in_ram first.
template <typename T> T load(uint64_t address) {
  T v;
  __builtin_memcpy(&v, reinterpret_cast<const void *>(address), sizeof v);
  return v;
}

// The final memory map, for turning virtual runtime addresses back into physical ones.
uint64_t mmap_start, mmap_size, mmap_desc_size;
constexpr uint64_t EFI_MEMORY_RUNTIME = 1ull << 63;

// Looks for the runtime region whose virtual range holds address and moves the offset over to its
// physical start. With virt 0x20000000, phys 0x7c000000 and 2 pages, 0x20001010 becomes
// 0x7c001010, while 0x20002000 lies just past the region. An address that no region matches comes
// back unchanged, as does every address while mmap_desc_size is 0.
uint64_t to_physical(uint64_t address) {
  for (uint64_t off = 0; mmap_desc_size && off + mmap_desc_size <= mmap_size; off += mmap_desc_size) {
    uint64_t d = mmap_start + off;
    uint64_t phys = load<uint64_t>(d + 8), virt = load<uint64_t>(d + 16), pages = load<uint64_t>(d + 24);
    // Regions without the runtime attribute, or mapped to their own physical address, need no
    // translation.
    if (!(load<uint64_t>(d + 32) & EFI_MEMORY_RUNTIME) || virt == phys) continue;
    if (address >= virt && address - virt < pages * 4096) return phys + (address - virt);
  }
  return address;
}

bool same(const guid &a, const guid &b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; }

// "@@PROBE table <guid>" with an optional " <key> <value>" part opened; the caller ends it.
void put_table_prefix(const guid &g) {
  put("@@PROBE table ");
  put_guid(&g);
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

// The table is a 32-bit length followed by that many seed bytes. The length is printed before it
// is judged, so a bad one still shows in the output.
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
  // libfdt errors are negative; negating gives a short number, so -FDT_ERR_BADMAGIC prints as 0x9.
  if (err != 0) return table_hex(g, "error", static_cast<uint64_t>(-err));
  table_hex(g, "dt-size", fdt_totalsize(fdt));
}

// "@@PROBE table <guid> <key> <hex bytes>"
void table_bytes(const guid &g, const char *key, uint64_t address, uint64_t size) {
  // The limit bounds the time spent on the UART as well as the read: each byte costs two
  // characters, so 256 KiB already makes 524288.
  if (size > MAX_DUMP || !in_ram(address, size)) return table_text(g, "error", "bad-size");
  put_table_prefix(g);
  put(" ");
  put(key);
  put(" ");
  put_bytes(reinterpret_cast<const void *>(address), size);
  put("\n");
}

void report_initrd(const guid &g, uint64_t address) {
  if (!in_ram(address, 16)) return table_text(g, "error", "out-of-ram");
  uint64_t base = load<uint64_t>(address), size = load<uint64_t>(address + 8);
  table_hex(g, "base", base);
  table_hex(g, "size", size);
  // A larger initrd is a normal case, so it gets only its base and size, without the "bad-size"
  // line table_bytes would print.
  if (size <= MAX_DUMP) table_bytes(g, "data", base, size);
}

void report_memreserve_table(const guid &g, uint64_t address) {
  if (!in_ram(address, 16)) return table_text(g, "error", "out-of-ram");
  table_hex(g, "size", load<uint32_t>(address));
  table_hex(g, "count", load<uint32_t>(address + 4));
  table_hex(g, "next", load<uint64_t>(address + 8));
}

// Two 32-bit words and a one-byte version come first, and the log follows at once at offset 9,
// which is not aligned.
void report_event_log(const guid &g, uint64_t address) {
  if (!in_ram(address, 12)) return table_text(g, "error", "out-of-ram");
  uint32_t size = load<uint32_t>(address);
  table_hex(g, "size", size);
  table_hex(g, "final-events-preboot-size", load<uint32_t>(address + 4));
  table_hex(g, "version", load<uint8_t>(address + 8));
  table_bytes(g, "log", address + 9, size);
}

void report_final_events(const guid &g, uint64_t address) {
  if (!in_ram(address, 16)) return table_text(g, "error", "out-of-ram");
  table_hex(g, "version", load<uint64_t>(address));
  table_hex(g, "number-of-events", load<uint64_t>(address + 8));
  // The dump has a fixed length and may run past the last event, so whoever reads it must stop
  // after number-of-events records.
  table_bytes(g, "events", address + 16, FINAL_EVENTS_DUMP);
}

void report_memory_map(const guid &g, uint64_t address) {
  if (!in_ram(address, 40)) return table_text(g, "error", "out-of-ram");
  uint64_t size = load<uint64_t>(address);
  table_hex(g, "memory-map-size", size);
  table_hex(g, "descriptor-size", load<uint64_t>(address + 8));
  table_hex(g, "descriptor-version", load<uint32_t>(address + 16));
  table_hex(g, "buffer-size", load<uint64_t>(address + 32));
  // The descriptors start right after the 40-byte header; size counts their bytes, not the
  // entries.
  table_bytes(g, "descriptors", address + 40, size);
}

void report_table(uint64_t entry) {
  guid g = load<guid>(entry);
  // The entry may hold an address the firmware has converted to a virtual one, which could not be
  // followed on the identity mapping.
  uint64_t address = to_physical(load<uint64_t>(entry + sizeof(guid)));
  put_table_prefix(g);
  put("\n");
  table_hex(g, "address", address);
  // A GUID that matches none of these is still reported by the two lines above, without its
  // contents.
  if (same(g, RANDOM_SEED_TABLE_GUID)) report_random_seed(g, address);
  if (same(g, EFI_DTB_TABLE_GUID)) report_device_tree_table(g, address);
  if (same(g, INITRD_TABLE_GUID)) report_initrd(g, address);
  if (same(g, MEMRESERVE_TABLE_GUID)) report_memreserve_table(g, address);
  if (same(g, EVENT_LOG_TABLE_GUID)) report_event_log(g, address);
  if (same(g, TCG2_FINAL_EVENTS_TABLE_GUID)) report_final_events(g, address);
  if (same(g, MEMORY_MAP_TABLE_GUID)) report_memory_map(g, address);
  if (same(g, DISPLAY_INFO_TABLE_GUID)) table_bytes(g, "data", address, DISPLAY_INFO_SIZE);
}

}  // namespace

// Folds up to eight big-endian bytes into a number, so 32-bit and 64-bit properties both work: 00
// 00 00 30 gives 0x30. A missing or empty property gives 0.
uint64_t chosen_cell(const void *fdt, int node, const char *name) {
  int len = 0;
  const uint8_t *p = static_cast<const uint8_t *>(fdt_getprop(fdt, node, name, &len));
  uint64_t v = 0;
  for (int i = 0; p && i < len && i < 8; i++) v = v << 8 | p[i];
  return v;
}

void use_memory_map(const void *fdt) {
  int chosen = fdt_path_offset(fdt, "/chosen");
  if (chosen < 0) return;
  uint64_t start = chosen_cell(fdt, chosen, "tovak,uefi-mmap-start");
  uint64_t size = chosen_cell(fdt, chosen, "tovak,uefi-mmap-size");
  uint64_t desc_size = chosen_cell(fdt, chosen, "tovak,uefi-mmap-desc-size");
  // A descriptor must reach past its attribute word, at offset 32 and 8 bytes long, hence 40. The
  // three globals are set only after these checks; otherwise mmap_desc_size stays 0 and the loops
  // over the map do nothing.
  if (desc_size < 40 || !in_ram(start, size)) return;
  mmap_start = start;
  mmap_size = size;
  mmap_desc_size = desc_size;
}

bool runtime_virtual_map_set() {
  // Steps by the firmware's descriptor size, which may exceed the 40 bytes used here, and stops
  // before a partial last descriptor.
  for (uint64_t off = 0; mmap_desc_size && off + mmap_desc_size <= mmap_size; off += mmap_desc_size) {
    uint64_t d = mmap_start + off;
    uint64_t phys = load<uint64_t>(d + 8), virt = load<uint64_t>(d + 16);
    if ((load<uint64_t>(d + 32) & EFI_MEMORY_RUNTIME) && virt != phys) return true;
  }
  return false;
}

// Each table is range-checked before its signature is read, and the short-circuit keeps a bad
// address from being loaded. RT_SIZE covers the function pointers at offsets 72 and 80 that
// report_variables fetches from the result.
uint64_t runtime_services(uint64_t system_table) {
  constexpr uint64_t ST_RUNTIME_SERVICES = 88;
  constexpr uint64_t RT_SIZE = 136;
  constexpr uint64_t RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"
  if (!in_ram(system_table, ST_SIZE) || load<uint64_t>(system_table) != SYSTEM_TABLE_SIGNATURE) return 0;
  uint64_t rt = load<uint64_t>(system_table + ST_RUNTIME_SERVICES);
  if (!in_ram(rt, RT_SIZE) || load<uint64_t>(rt) != RUNTIME_SERVICES_SIGNATURE) return 0;
  return rt;
}

void report_system_table(uint64_t address) {
  if (!address) return report_value("system-table", "none");
  report_hex("system-table", address);
  if (!in_ram(address, ST_SIZE) || load<uint64_t>(address) != SYSTEM_TABLE_SIGNATURE)
    return report_value("system-table-error", "bad-signature-or-address");
  report_hex("system-table-revision", load<uint32_t>(address + ST_REVISION));
  uint64_t count = load<uint64_t>(address + ST_TABLE_COUNT);
  // The pointer to the array can itself have been converted, so use_memory_map must have run
  // before this.
  uint64_t tables = to_physical(load<uint64_t>(address + ST_TABLES));
  report_hex("config-table-count", count);
  // Limiting count first keeps the product small, at most 256 * 24 = 6144 bytes; an unchecked
  // count could overflow it and pass the range test.
  if (count > MAX_TABLES || !in_ram(tables, count * TABLE_ENTRY_SIZE))
    return report_value("config-table-error", "bad-count-or-address");
  for (uint64_t i = 0; i < count; i++) report_table(tables + i * TABLE_ENTRY_SIZE);
}

}  // namespace probe
