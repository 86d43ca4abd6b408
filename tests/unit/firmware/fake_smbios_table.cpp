// SMBIOS tables behind configuration-table entry points, in a low-memory arena.
#include "fake_smbios_table.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "fake_firmware.h"

namespace fake {

namespace {

// Turns lists of structures into SMBIOS table bytes and publishes them through the firmware's
// configuration tables. An installer copies the bytes into one fixed arena below 4 GiB, writes
// their address into an entry point, then copies that entry point into the same arena and
// registers it. Both installers share the arena, which only moves forward until a firmware reset
// rewinds it, so returned pointers last until then. A full arena or a refused installation aborts
// the process.
constexpr size_t ARENA_SIZE = 1 << 20;
constexpr uint8_t SMBIOS3_LENGTH = 0x18;
constexpr uint8_t SMBIOS2_LENGTH = 0x1F;
constexpr uint8_t TYPE_END_OF_TABLE = 127;

// Memory below 4 GiB, mapped once; handed out from the start again after each reset.
struct low_arena {
  uint8_t *base = nullptr;
  size_t used = 0;
};

low_arena &arena() {
  static low_arena a;
  if (!a.base) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    // Without MAP_FIXED the address is only a hint, so the next line must check where the whole
    // range really landed.
    void *p = mmap(reinterpret_cast<void *>(0x40000000), ARENA_SIZE, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED || uintptr_t(p) + ARENA_SIZE > (1ull << 32)) abort();
    a.base = static_cast<uint8_t *>(p);
    // Registered only with the first mapping. The memory stays mapped; a reset just lets later
    // tables overwrite earlier ones.
    fw().on_reset([] { arena().used = 0; });
  }
  return a;
}

uint8_t *place(const void *data, size_t size) {
  low_arena &a = arena();
  // Rounds the start up to a multiple of 16: used 31 gives 32, and used 32 stays 32.
  size_t start = (a.used + 15) & ~size_t(15);
  if (start + size > ARENA_SIZE) abort();
  memcpy(a.base + start, data, size);
  a.used = start + size;
  return a.base + start;
}

// The entry point passed in is a local of publish, so a copy that outlives the call is what gets
// registered.
void install(const EFI_GUID &guid, const void *entry_point, size_t size) {
  void *ep = place(entry_point, size);
  if (fw().boot_services()->InstallConfigurationTable(&guid, ep) != EFI_SUCCESS) abort();
}

// Places the table, then an entry point with its anchor and length (the caller's or the
// standard ones) and whatever `fill` adds for the declared size and the table address.
template <typename EntryPoint, typename Fill>
const uint8_t *publish(const EFI_GUID &guid, const smbios_entry &entry, const char *anchor, uint8_t length,
                       Fill fill) {
  const uint8_t *table = place(entry.table.data(), entry.table.size());
  EntryPoint ep{};
  std::string a = entry.anchor.value_or(anchor);
  // A longer anchor is cut to the field; a shorter one leaves the zeros from the initializer
  // behind it.
  memcpy(ep.AnchorString, a.data(), std::min(a.size(), sizeof(ep.AnchorString)));
  ep.EntryPointLength = entry.length.value_or(length);
  fill(ep, entry.declared_size.value_or(uint32_t(entry.table.size())), uintptr_t(table));
  install(guid, &ep, sizeof(ep));
  return table;
}

}  // namespace

std::vector<uint8_t> smbios_table_bytes(const std::vector<smbios_structure> &structures, bool with_end) {
  std::vector<uint8_t> out;
  std::vector<smbios_structure> all = structures;
  // Appended before the loop so that it gets a handle too: after two structures it is number 3.
  if (with_end) all.push_back(smbios_structure_of(TYPE_END_OF_TABLE, 4));
  for (size_t i = 0; i < all.size(); i++) {
    std::vector<uint8_t> r = all[i].formatted;
    // The handle is little-endian in bytes 2 and 3: handle 300 (0x012C) is stored as 2C 01. A
    // shorter formatted area has no room for it and is left as given.
    if (r.size() >= 4) {
      r[2] = uint8_t(i + 1);
      r[3] = uint8_t((i + 1) >> 8);
    }
    // Each string is copied with its NUL and one more NUL closes the set: "A", "B" become 41 00 42
    // 00 00.
    for (const std::string &s : all[i].strings) r.insert(r.end(), s.c_str(), s.c_str() + s.size() + 1);
    if (all[i].strings.empty()) r.push_back(0);
    r.push_back(0);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

const uint8_t *install_smbios3_table(const smbios_entry &entry) {
  return publish<SmbiosEntryPoint64>(SMBIOS3_TABLE_GUID, entry, "_SM3_", SMBIOS3_LENGTH,
                                     [](SmbiosEntryPoint64 &ep, uint32_t size, uintptr_t table) {
                                       ep.MajorVersion = 3;
                                       ep.EntryPointRevision = 1;
                                       ep.StructureTableMaximumSize = size;
                                       ep.StructureTableAddress = table;
                                     });
}

const uint8_t *install_smbios2_table(const smbios_entry &entry) {
  return publish<SmbiosEntryPoint32>(SMBIOS_TABLE_GUID, entry, "_SM_", SMBIOS2_LENGTH,
                                     [](SmbiosEntryPoint32 &ep, uint32_t size, uintptr_t table) {
                                       ep.MajorVersion = 2;
                                       ep.MinorVersion = 8;
                                       memcpy(ep.IntermediateAnchorString, "_DMI_", 5);
                                       ep.StructureTableLength = uint16_t(size);
                                       // The cast loses nothing, because the arena ends at or
                                       // below 4 GiB.
                                       ep.StructureTableAddress = uint32_t(table);
                                     });
}

smbios_structure smbios_structure_of(uint8_t type, uint8_t length, std::vector<std::string> strings) {
  smbios_structure s;
  s.formatted.assign(length, 0);
  if (length > 0) s.formatted[0] = type;
  if (length > 1) s.formatted[1] = length;
  s.strings = std::move(strings);
  return s;
}

}  // namespace fake
