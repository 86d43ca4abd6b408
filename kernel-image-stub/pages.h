// Page memory of tovak: aligned allocations below a limit and the randomised placement of
// the kernel. Sizes are rounded up to 64 KiB and alignments are at least 64 KiB.
#pragma once

#include "efi/efi.h"

namespace tovak {

constexpr UINT64 PAGE_GRANULE = 0x10000;          // 64 KiB
constexpr UINT64 MAX_PHYS_ADDRESS = 0xffffffffffff;  // highest usable byte below 2^48

// A random slot of conventional memory chosen by seed (0 the first, 0xffffffff the last),
// preferring mirrored memory, skipping hot-pluggable and (see honour_soft_reserve)
// soft-reserved ranges, allocated at its address with the given type. A slot the firmware
// refuses with EFI_NOT_FOUND gives way to the next lower slot clear of it (a few times).
EFI_STATUS alloc_random_slot(UINT64 size, UINT64 alignment, EFI_PHYSICAL_ADDRESS *out, UINT32 seed,
                             EFI_MEMORY_TYPE type, UINT64 minimum, UINT64 maximum);

// Aligned pages wholly below maximum, the surplus of the firmware's allocation returned.
EFI_STATUS alloc_aligned_pages_below(UINT64 size, EFI_PHYSICAL_ADDRESS *out, UINT64 maximum, UINT64 alignment,
                                     EFI_MEMORY_TYPE type);

// EfiLoaderData, 64 KiB aligned, below min(maximum, 2^48 - 1). Free with pages_free and
// the same size.
EFI_STATUS pages_alloc(UINT64 size, EFI_PHYSICAL_ADDRESS *out, UINT64 maximum);
void pages_free(UINT64 size, EFI_PHYSICAL_ADDRESS address);

// First fit above minimum over the memory map, EfiLoaderData.
EFI_STATUS alloc_lowest_above(UINT64 size, UINT64 alignment, EFI_PHYSICAL_ADDRESS *out, UINT64 minimum);

// False when the "efi" option carried "nosoftreserve".
bool honour_soft_reserve();

}  // namespace tovak
