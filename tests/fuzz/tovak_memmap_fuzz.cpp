// The UEFI memory map as tovak reads it: the published record sized from a probe (the map
// may grow in between), the runtime map and the virtual addresses of runtime regions with
// and without novamap, and the kernel's random placement over the map's conventional
// memory.
// Input: a flags byte (bit 0: the record is published; bit 1: place a kernel), the
// descriptor size in 8-byte steps beyond the 40 bytes of the descriptor (firmware keeps
// descriptors whole and aligned), a byte of growth (descriptors the map gains after the
// first probe), the 32-bit placement seed, a byte of kernel size (64 KiB units), then the
// descriptors.
// -max_len=1048584 (a map of 1 MiB behind the eight leading bytes)
#include <cstring>
#include <vector>

#include "memmap.h"
#include "pages.h"
#include "tovak-machine.h"

namespace {

constexpr size_t HEADER = 8;

// The firmware's map: served in full but for the growth at the first probe.
struct served_map {
  std::vector<uint8_t> bytes;
  UINTN descriptor_size = 0;
  UINTN probe_size = 0;
  unsigned calls = 0;
} map;

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *buffer, UINTN *key, UINTN *descriptor_size,
                                 UINT32 *version) {
  UINTN needed = map.calls++ == 0 ? map.probe_size : map.bytes.size();
  *descriptor_size = map.descriptor_size;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*size < needed || !buffer) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (needed) memcpy(buffer, map.bytes.data(), needed);  // an empty map may have no storage
  *size = needed;
  *key = map.calls;
  return EFI_SUCCESS;
}

void virtual_map(tovak::MemoryMapRecord *record) {
  using namespace tovak;
  EFI_MEMORY_DESCRIPTOR *runtime = nullptr;
  UINTN capacity = 0, descriptor_size = 0;
  UINT32 version = 0;
  if (alloc_runtime_map(&runtime, &capacity, &descriptor_size, &version) != EFI_SUCCESS) return;
  INT32 count = -1;
  (void)build_runtime_virtmap(record->descriptors(), record->memory_map_size, record->descriptor_size, runtime,
                              capacity, &count);
  if (count < 0 || UINTN(count) > capacity) __builtin_trap();
  (void)build_runtime_virtmap(record->descriptors(), record->memory_map_size, record->descriptor_size, nullptr, 0,
                              &count);
  if (count != 0) __builtin_trap();
  ST->BootServices->FreePool(runtime);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tovak;
  if (size < HEADER) return 0;
  fuzz::boot_tovak();
  uint8_t flags = data[0];
  map.descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR) + 8 * UINTN(data[1]);
  size_t growth = size_t(data[2]) * map.descriptor_size;
  UINT32 seed = 0;
  memcpy(&seed, data + 3, sizeof seed);
  UINT64 kernel_size = (UINT64(data[7]) + 1) * PAGE_GRANULE;
  map.bytes.assign(data + HEADER, data + size);
  map.probe_size = map.bytes.size() > growth ? map.bytes.size() - growth : 0;
  map.calls = 0;
  fake::fw().boot_services()->GetMemoryMap = get_memory_map;

  bool publish = flags & 1;
  MemoryMapRecord *record = nullptr;
  if (fetch_memory_map(&record, publish) == EFI_SUCCESS) {
    if (record->memory_map_size > record->buffer_size) __builtin_trap();
    virtual_map(record);
    if (publish) {
      if (fake::fw().configuration_table(MEMORY_MAP_TABLE_GUID) != record) __builtin_trap();
      (void)fuzz::take_back_table(MEMORY_MAP_TABLE_GUID);
    } else {
      ST->BootServices->FreePool(record);
    }
  }
  if (fake::fw().configuration_table(MEMORY_MAP_TABLE_GUID)) __builtin_trap();  // withdrawn on failure

  EFI_PHYSICAL_ADDRESS kernel = 0;
  if ((flags & 2) && alloc_random_slot(kernel_size, PAGE_GRANULE, &kernel, seed, EfiLoaderCode, 0,
                                       MAX_PHYS_ADDRESS) == EFI_SUCCESS)
    pages_free(kernel_size, kernel);
  fuzz::expect_clean_firmware();
  return 0;
}
