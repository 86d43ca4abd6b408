// Memory-map record and runtime virtual map.
#include "memmap.h"

#include "globals.h"
#include "zimg.h"

namespace tovak {

// Reads the firmware's memory map and lays out virtual addresses for its runtime regions.
// probe_memory_map supplies the sizes for both allocators; fetch_memory_map then fills its record
// through refetch_memory_map, which can be repeated later because it allocates nothing.
// build_runtime_virtmap works on descriptors already read and writes into a map allocated
// beforehand. Descriptors are stepped by the size the firmware reports, not by sizeof, since the
// two may differ.
static constexpr UINT64 SIZE_64K = 0x10000;
static constexpr UINT64 SIZE_2M = 0x200000;
static constexpr UINT64 OFFSET_IN_64K = SIZE_64K - 1;

static UINT64 align_up(UINT64 value, UINT64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }

static EFI_MEMORY_DESCRIPTOR *descriptor_at(EFI_MEMORY_DESCRIPTOR *base, UINTN offset) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(base) + offset);
}

// GetMemoryMap with no buffer must report the size it needs.
static EFI_STATUS probe_memory_map(UINTN *size, UINTN *desc_size, UINT32 *desc_ver) {
  UINTN key = 0;
  *size = 0;
  // Size 0 cannot hold a map, so EFI_BUFFER_TOO_SMALL is the expected answer and brings the sizes
  // with it; any other status becomes EFI_LOAD_ERROR.
  EFI_STATUS status = ST->BootServices->GetMemoryMap(size, nullptr, &key, desc_size, desc_ver);
  return status == EFI_BUFFER_TOO_SMALL ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

EFI_STATUS fetch_memory_map(MemoryMapRecord **out, bool install) {
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  UINTN probe_size = 0, desc_size = 0;
  UINT32 desc_ver = 0;
  EFI_STATUS status = probe_memory_map(&probe_size, &desc_size, &desc_ver);
  if (EFI_ERROR(status)) return status;

  // The allocation below can itself add descriptors to the map. With 48-byte descriptors and a
  // probe of 4800 bytes the buffer is 4800 + 32 * 48 = 6336 bytes.
  UINTN buffer_size = probe_size + MEMORY_MAP_EXTRA_DESCRIPTORS * desc_size;
  void *pool = nullptr;
  status = bs->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData, sizeof(MemoryMapRecord) + buffer_size,
                            &pool);
  if (EFI_ERROR(status)) return status;
  auto *record = static_cast<MemoryMapRecord *>(pool);

  if (install) {
    status = bs->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, record);
    if (EFI_ERROR(status)) {
      bs->FreePool(record);
      return status;
    }
  }

  // Must be set before the refetch, which takes its capacity from this field.
  record->buffer_size = buffer_size;
  record->descriptor_size = desc_size;
  record->descriptor_version = desc_ver;
  record->map_key = 0;
  status = refetch_memory_map(record);
  if (EFI_ERROR(status)) {
    // Installing null withdraws the table; this comes before FreePool so that the firmware never
    // lists freed memory.
    if (install) bs->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
    bs->FreePool(record);
    return status;
  }
  *out = record;
  return EFI_SUCCESS;
}

EFI_STATUS refetch_memory_map(MemoryMapRecord *record) {
  // map_size goes in as the capacity and comes back as the bytes used.
  UINTN map_size = record->buffer_size, key = 0, desc_size = 0;
  UINT32 desc_ver = 0;
  record->memory_map_size = record->buffer_size;
  EFI_STATUS status = ST->BootServices->GetMemoryMap(&map_size, record->descriptors(), &key, &desc_size, &desc_ver);
  if (EFI_ERROR(status)) return status;
  record->memory_map_size = map_size;
  record->descriptor_size = desc_size;
  record->descriptor_version = desc_ver;
  // ExitBootServices accepts only the key of the current map, so the key must come from the latest
  // read.
  record->map_key = key;
  return EFI_SUCCESS;
}

EFI_STATUS alloc_runtime_map(EFI_MEMORY_DESCRIPTOR **out_map, UINTN *out_capacity, UINTN *out_desc_size,
                             UINT32 *out_desc_ver) {
  UINTN size = 0, desc_size = 0;
  UINT32 desc_ver = 0;
  EFI_STATUS status = probe_memory_map(&size, &desc_size, &desc_ver);
  if (EFI_ERROR(status)) return status;
  void *pool = nullptr;
  status = ST->BootServices->AllocatePool(EfiLoaderData, size, &pool);
  if (EFI_ERROR(status)) return status;
  *out_map = static_cast<EFI_MEMORY_DESCRIPTOR *>(pool);
  *out_capacity = desc_size ? size / desc_size : 0;
  *out_desc_size = desc_size;
  *out_desc_ver = desc_ver;
  return EFI_SUCCESS;
}

// Large regions that start on a 2 MiB boundary keep 2 MiB alignment in the virtual map,
// so the kernel can map them with block entries; everything else keeps its 64 KiB offset.
static UINT64 runtime_region_alignment(UINT64 phys, UINT64 size) {
  return (phys % SIZE_2M == 0 && size >= SIZE_2M) ? SIZE_2M : SIZE_64K;
}

EFI_STATUS build_runtime_virtmap(EFI_MEMORY_DESCRIPTOR *descriptors, UINTN memory_map_size, UINTN descriptor_size,
                                 EFI_MEMORY_DESCRIPTOR *runtime_map, UINTN runtime_capacity, INT32 *out_count) {
  EFI_STATUS result = EFI_SUCCESS;
  INT32 count = 0;
  UINT64 base = RUNTIME_VIRTUAL_BASE;
  // A descriptor size of 0 skips the loop, and a partial descriptor at the end is ignored.
  for (UINTN off = 0; descriptor_size && off + descriptor_size <= memory_map_size; off += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR *d = descriptor_at(descriptors, off);
    if (!(d->Attribute & EFI_MEMORY_RUNTIME)) continue;
    if (!runtime_map) {
      d->VirtualStart = d->PhysicalStart;
      continue;
    }
    if (UINTN(count) >= runtime_capacity) {
      result = EFI_BUFFER_TOO_SMALL;  // never write past the map sized before the exit
      break;
    }
    // The size includes the offset within 64 KiB. Three pages at 0x4001F000 give 0xF000 + 0x3000 =
    // 0x12000; as the first region they start at 0x2000F000, base becomes 0x20012000, and the next
    // region is aligned up to 0x20020000 or beyond.
    UINT64 size = (d->PhysicalStart & OFFSET_IN_64K) + d->NumberOfPages * EFI_PAGE_SIZE;
    base = align_up(base, runtime_region_alignment(d->PhysicalStart, size));
    d->VirtualStart = base + (d->PhysicalStart & OFFSET_IN_64K);
    base += size;
    // Copies the full firmware stride, keeping any bytes beyond the known structure.
    memmove(descriptor_at(runtime_map, UINTN(count) * descriptor_size), d, descriptor_size);
    count++;
  }
  *out_count = count;
  return result;
}

}  // namespace tovak
