// Entering a kernel from a test loader: cache maintenance for copied code and the exit
// from boot services with the current memory map.
#include "lib/testefi.h"

namespace testefi {

namespace {
constexpr UINTN MAP_SLACK = 16;  // spare descriptors for the map buffer's own allocation
}  // namespace

void sync_caches(UINT64 start, UINT64 size) {
  UINT64 ctr;
  asm volatile("mrs %0, ctr_el0" : "=r"(ctr));
  UINT64 dline = 4ULL << ((ctr >> 16) & 0xf);
  UINT64 iline = 4ULL << (ctr & 0xf);
  for (UINT64 a = start & ~(dline - 1); a < start + size; a += dline) asm volatile("dc cvau, %0" ::"r"(a) : "memory");
  asm volatile("dsb ish" ::: "memory");
  for (UINT64 a = start & ~(iline - 1); a < start + size; a += iline) asm volatile("ic ivau, %0" ::"r"(a) : "memory");
  asm volatile("dsb ish\n\tisb" ::: "memory");
}

EFI_STATUS exit_boot_services() {
  UINTN size = 0, key = 0, desc_size = 0;
  UINT32 version = 0;
  EFI_STATUS s = BS->GetMemoryMap(&size, nullptr, &key, &desc_size, &version);
  if (s != EFI_BUFFER_TOO_SMALL) return s;
  size += MAP_SLACK * desc_size;
  void *map = nullptr;
  s = BS->AllocatePool(EfiLoaderData, size, &map);
  if (EFI_ERROR(s)) return s;
  for (int attempt = 0; attempt < 2; attempt++) {
    UINTN map_size = size;
    s = BS->GetMemoryMap(&map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &desc_size, &version);
    if (EFI_ERROR(s)) return s;
    s = BS->ExitBootServices(self, key);
    if (!EFI_ERROR(s)) return s;
  }
  return s;
}

}  // namespace testefi
