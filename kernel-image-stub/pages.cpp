// Page allocation and randomised placement.
#include "pages.h"

#include "globals.h"
#include "memmap.h"
#include "scope.h"

namespace tovak {

namespace {

// Slots asked for before a refusing firmware is taken at its word.
constexpr UINT64 SLOT_TRIES = 16;

constexpr UINT64 align_up(UINT64 v, UINT64 a) { return (v + a - 1) & ~(a - 1); }
constexpr UINT64 align_down(UINT64 v, UINT64 a) { return v & ~(a - 1); }
constexpr UINT64 max_u64(UINT64 a, UINT64 b) { return a > b ? a : b; }
constexpr UINT64 min_u64(UINT64 a, UINT64 b) { return a < b ? a : b; }

EFI_MEMORY_DESCRIPTOR *descriptor(MemoryMapRecord *map, UINTN index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map->descriptors()) +
                                                   index * map->descriptor_size);
}

UINTN descriptor_count(const MemoryMapRecord *map) {
  return map->descriptor_size ? map->memory_map_size / map->descriptor_size : 0;
}

// Conventional memory the kernel may be placed in.
bool usable(const EFI_MEMORY_DESCRIPTOR *d) {
  if (d->Type != EfiConventionalMemory) return false;
  if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) return false;
  return !((d->Attribute & EFI_MEMORY_SP) && honour_soft_reserve());
}

// Slots of size bytes at alignment steps within d, above minimum and wholly below maximum.
UINT64 count_slots(const EFI_MEMORY_DESCRIPTOR *d, UINT64 size, UINT64 alignment, UINT64 minimum,
                   UINT64 maximum) {
  if (!usable(d)) return 0;
  UINT64 end = min_u64(d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE - 1, maximum);
  if (size > end) return 0;
  UINT64 first = align_up(max_u64(d->PhysicalStart, minimum), alignment);
  UINT64 last = align_down(end - size + 1, alignment);
  if (first > last) return 0;
  return (last - first) / alignment + 1;
}

// A position among the counted slots (each descriptor's count in its VirtualStart): the
// descriptor and the slot within it.
struct SlotWalk {
  MemoryMapRecord *map;
  UINTN n;
  bool mirrored_only;
  UINT64 alignment, minimum;
  UINTN index;
  UINT64 slot;

  EFI_MEMORY_DESCRIPTOR *at(UINTN i) const { return descriptor(map, i); }
  UINT64 count(UINTN i) const {
    const EFI_MEMORY_DESCRIPTOR *d = at(i);
    return (mirrored_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) ? 0 : d->VirtualStart;
  }
  // Moves to the slot of the given number in map order; false when there are fewer.
  bool find(UINT64 target) {
    for (index = 0; index < n; index++) {
      if (count(index) > target) {
        slot = target;
        return true;
      }
      target -= count(index);
    }
    return false;
  }
  // The highest slot below the current one that does not overlap it (`span` slots of the
  // same descriptor do), else the highest of the next lower descriptor, from the first
  // descriptor round to the last (there is at least one slot).
  void step_past(UINT64 span) {
    if (slot >= span) {
      slot -= span;
      return;
    }
    do index = (index ? index : n) - 1;
    while (!count(index));
    slot = count(index) - 1;
  }
  UINT64 address() const { return align_up(max_u64(at(index)->PhysicalStart, minimum), alignment) + slot * alignment; }
};

}  // namespace

bool honour_soft_reserve() { return !StubOptions.nosoftreserve; }

EFI_STATUS alloc_random_slot(UINT64 size, UINT64 alignment, EFI_PHYSICAL_ADDRESS *out, UINT32 seed,
                             EFI_MEMORY_TYPE type, UINT64 minimum, UINT64 maximum) {
  alignment = max_u64(alignment, PAGE_GRANULE);
  size = align_up(size, PAGE_GRANULE);
  if (!minimum) minimum = alignment;

  MemoryMapRecord *map = nullptr;
  EFI_STATUS status = fetch_memory_map(&map, false);
  if (EFI_ERROR(status)) return status;
  scope_exit free_map([map] { ST->BootServices->FreePool(map); });

  // First pass: the slot count of each descriptor is kept in its VirtualStart (the copy is
  // private), with the totals over all and over mirrored memory.
  UINT64 all = 0, mirrored = 0;
  UINTN n = descriptor_count(map);
  for (UINTN i = 0; i < n; i++) {
    EFI_MEMORY_DESCRIPTOR *d = descriptor(map, i);
    d->VirtualStart = count_slots(d, size, alignment, minimum, maximum);
    all += d->VirtualStart;
    if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) mirrored += d->VirtualStart;
  }
  SlotWalk walk{map, n, mirrored != 0, alignment, minimum, 0, 0};
  UINT64 total = mirrored ? mirrored : all;
  if (!walk.find(UINT64(seed) * total >> 32)) return EFI_OUT_OF_RESOURCES;

  // The firmware may keep back a few pages that its map shows as free, so a refused slot
  // gives way to the next lower slot clear of it. Only EFI_NOT_FOUND means the address is
  // taken; any other failure ends the search, and so do SLOT_TRIES refusals.
  UINT64 span = (size + alignment - 1) / alignment;
  for (UINT64 tries = min_u64(total, SLOT_TRIES); tries; tries--, walk.step_past(span)) {
    EFI_PHYSICAL_ADDRESS slot = walk.address();
    status = ST->BootServices->AllocatePages(AllocateAddress, type, size / EFI_PAGE_SIZE, &slot);
    if (!EFI_ERROR(status)) {
      *out = slot;
      return EFI_SUCCESS;
    }
    if (status != EFI_NOT_FOUND) return status;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS alloc_aligned_pages_below(UINT64 size, EFI_PHYSICAL_ADDRESS *out, UINT64 maximum, UINT64 alignment,
                                     EFI_MEMORY_TYPE type) {
  alignment = max_u64(alignment, PAGE_GRANULE);
  maximum = min_u64(maximum, MAX_PHYS_ADDRESS);
  size = align_up(size, PAGE_GRANULE);
  UINT64 align_pages = alignment / EFI_PAGE_SIZE;

  EFI_PHYSICAL_ADDRESS raw = align_down(maximum + 1, alignment) - 1;
  EFI_STATUS status =
      ST->BootServices->AllocatePages(AllocateMaxAddress, type, size / EFI_PAGE_SIZE + align_pages - 1, &raw);
  if (EFI_ERROR(status)) return status;

  EFI_PHYSICAL_ADDRESS aligned = align_up(raw, alignment);
  UINT64 k = (raw & (alignment - 1)) / EFI_PAGE_SIZE;  // pages past an alignment boundary
  if (k) {
    (void)ST->BootServices->FreePages(raw, align_pages - k);
    if (k > 1) (void)ST->BootServices->FreePages(aligned + size, k - 1);
  } else {
    (void)ST->BootServices->FreePages(aligned + size, align_pages - 1);
  }
  *out = aligned;
  return EFI_SUCCESS;
}

EFI_STATUS pages_alloc(UINT64 size, EFI_PHYSICAL_ADDRESS *out, UINT64 maximum) {
  return alloc_aligned_pages_below(size, out, min_u64(maximum, MAX_PHYS_ADDRESS), PAGE_GRANULE, EfiLoaderData);
}

void pages_free(UINT64 size, EFI_PHYSICAL_ADDRESS address) {
  if (!size) return;
  (void)ST->BootServices->FreePages(address, align_up(size, PAGE_GRANULE) / EFI_PAGE_SIZE);
}

EFI_STATUS alloc_lowest_above(UINT64 size, UINT64 alignment, EFI_PHYSICAL_ADDRESS *out, UINT64 minimum) {
  size = align_up(size, PAGE_GRANULE);
  alignment = max_u64(alignment, PAGE_GRANULE);

  MemoryMapRecord *map = nullptr;
  EFI_STATUS status = fetch_memory_map(&map, false);
  if (EFI_ERROR(status)) return status;
  scope_exit free_map([map] { ST->BootServices->FreePool(map); });

  UINTN n = descriptor_count(map);
  for (UINTN i = 0; i < n; i++) {
    EFI_MEMORY_DESCRIPTOR *d = descriptor(map, i);
    if (!usable(d) || d->NumberOfPages < size / EFI_PAGE_SIZE) continue;
    UINT64 end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
    EFI_PHYSICAL_ADDRESS start = align_up(max_u64(d->PhysicalStart, minimum), alignment);
    if (start >= end || end - start < size) continue;
    if (EFI_ERROR(ST->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, size / EFI_PAGE_SIZE, &start)))
      continue;
    *out = start;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace tovak
