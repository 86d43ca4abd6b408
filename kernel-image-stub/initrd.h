// The initial RAM disk: fetched through LoadFile2 on the initrd media device path (or
// from "initrd=" files), measured into PCR 9 and published for the kernel.
#pragma once

#include "efi/efi.h"

namespace tovak {

constexpr EFI_GUID TOVAK_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// Read by the kernel under TOVAK_EFI_INITRD_MEDIA_GUID.
struct InitrdTable {
  UINT64 base;
  UINT64 size;
};
static_assert(sizeof(InitrdTable) == 16);

struct initrd_range {
  EFI_PHYSICAL_ADDRESS base;
  UINT64 size;
};

// Loads, measures and publishes the initrd. Success also when there is none (or
// "noinitrd"); *out_table (optional) receives the installed table.
EFI_STATUS initrd_load_and_publish(EFI_LOADED_IMAGE_PROTOCOL *image, UINT64 soft_limit, UINT64 hard_limit,
                                   InitrdTable **out_table);

// The initrd served by LoadFile2 on the initrd media device path, into pages below
// max_address. EFI_NOT_FOUND when nobody serves it.
EFI_STATUS initrd_from_loadfile2(initrd_range *out, UINT64 max_address);

}  // namespace tovak
