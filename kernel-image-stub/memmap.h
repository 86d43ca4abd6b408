// The UEFI memory map as tovak keeps it: a record that can be published for the kernel
// as a configuration table and read again without allocating, the runtime virtual map
// handed to SetVirtualAddressMap, and the PCI bus-master stop before leaving the firmware.
#pragma once

#include "efi/efi.h"

namespace tovak {

constexpr EFI_GUID MEMORY_MAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// Descriptors the record can take beyond what the first probe reported.
constexpr UINTN MEMORY_MAP_EXTRA_DESCRIPTORS = 32;

// Virtual address given to the first runtime region.
constexpr UINT64 RUNTIME_VIRTUAL_BASE = 0x20000000;

// Read by the kernel under MEMORY_MAP_TABLE_GUID: the layout is fixed.
struct MemoryMapRecord {
  UINT64 memory_map_size;     // bytes of descriptors the last GetMemoryMap returned
  UINT64 descriptor_size;
  UINT32 descriptor_version;  // 4 bytes of padding follow
  UINT64 map_key;
  UINT64 buffer_size;         // capacity of the descriptor area
  // buffer_size bytes of descriptors follow, descriptor_size apart.

  EFI_MEMORY_DESCRIPTOR *descriptors() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(this + 1); }
};
static_assert(sizeof(MemoryMapRecord) == 40);
static_assert(offsetof(MemoryMapRecord, descriptor_version) == 16);
static_assert(offsetof(MemoryMapRecord, map_key) == 24);
static_assert(offsetof(MemoryMapRecord, buffer_size) == 32);

// Takes the memory map into a new pool record. With install set, the record is pool of
// type EfiACPIReclaimMemory and is installed under MEMORY_MAP_TABLE_GUID before the map
// is read, so the table's own bookkeeping is already part of it; otherwise EfiLoaderData.
// The caller owns the record (and withdraws the table when it gives the record up).
EFI_STATUS fetch_memory_map(MemoryMapRecord **out, bool install);

// Sizes the runtime map from a GetMemoryMap probe: pool as large as the whole map was
// (out_capacity: that many descriptors), plus the descriptor size and version the
// firmware uses.
EFI_STATUS alloc_runtime_map(EFI_MEMORY_DESCRIPTOR **out_map, UINTN *out_capacity, UINTN *out_desc_size,
                             UINT32 *out_desc_ver);

// Reads the map again into the same record, without allocating (for a retry of
// ExitBootServices).
EFI_STATUS refetch_memory_map(MemoryMapRecord *record);

// Gives every runtime descriptor of the map a virtual address, packed upwards from
// RUNTIME_VIRTUAL_BASE, and copies them into runtime_map (capacity runtime_capacity
// descriptors). With novamap they keep their physical address and nothing is copied.
// Returns EFI_BUFFER_TOO_SMALL when the runtime descriptors do not all fit.
EFI_STATUS build_runtime_virtmap(EFI_MEMORY_DESCRIPTOR *descriptors, UINTN memory_map_size, UINTN descriptor_size,
                                 EFI_MEMORY_DESCRIPTOR *runtime_map, UINTN runtime_capacity, INT32 *out_count);

}  // namespace tovak
