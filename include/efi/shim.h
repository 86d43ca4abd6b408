// The first-stage loader's protocols as this system uses them: the lock protocol, of
// which only the first member (verify a buffer) is called, and the image-loader protocol,
// whose presence alone is tested.
#pragma once

#include "efi/efi.h"

constexpr EFI_GUID SHIM_LOCK_GUID = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
constexpr EFI_GUID SHIM_IMAGE_LOADER_GUID = {
    0x1f492041, 0xfadb, 0x4e59, {0x9e, 0x57, 0x7c, 0xaf, 0xe7, 0x3a, 0x55, 0xab}};

struct SHIM_LOCK {
  // EFI_SUCCESS when the buffer passes the loader's verification.
  EFI_STATUS(EFIAPI *Verify)(const void *buffer, UINT32 size);
  // Further members exist; nothing here calls them.
  void *Reserved[2];
};
