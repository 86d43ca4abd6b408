// EFI_MEMORY_ATTRIBUTE_PROTOCOL (UEFI specification 2.10, section 37.7): page attributes
// of memory the caller owns. Attributes are the EFI_MEMORY_RP/XP/RO bits of efi.h.
#pragma once

#include "efi/efi.h"

constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_STATUS(EFIAPI *GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                          UINT64 Length, UINT64 *Attributes);
  EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                          UINT64 Length, UINT64 Attributes);
  EFI_STATUS(EFIAPI *ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                            EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
};
