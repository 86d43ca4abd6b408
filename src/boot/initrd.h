// The combination of the initrd pieces into one buffer, and its publication to the
// kernel image through EFI_LOAD_FILE2_PROTOCOL on the vendor media device path both
// deliverables know.
#pragma once

#include "boot/initrd-assembly.h"
#include "boot/util.h"
#include "efi/device-path.h"
#include "efi/efi.h"
#include "efi/load-file.h"

namespace mirvane {

constexpr EFI_GUID TOVAK_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

#pragma pack(push, 1)
struct InitrdMediaDevicePath {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)
static_assert(sizeof(InitrdMediaDevicePath) == 24);

// The vendor media path whose handle serves the initrd.
extern const InitrdMediaDevicePath TOVAK_INITRD_MEDIA;

// Joins the list into *ret_final_initrd. No entry: {NULL, 0}; one entry: that entry
// itself; more: one EfiLoaderData page run (*ret_final_initrd_pages pages) holding every
// entry padded to a multiple of 4, after which initrd_slots are freed. EFI_OUT_OF_RESOURCES
// (nothing allocated) when the padded total does not fit 64 bits.
[[nodiscard]] EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, iovec initrd_slots[INITRD_SLOT_COUNT],
                                         iovec *ret_final_initrd, size_t *ret_final_initrd_pages);

// One registration: the protocol instance first, so the interface pointer the firmware
// passes back as This is the whole record. The bytes belong to the caller.
struct InitrdDevice {
  EFI_LOAD_FILE2_PROTOCOL load_file2;
  const void *data;
  size_t size;
};

// Publishes `initrd` (set) on a new handle stored in *ret_initrd_handle (NULL on entry),
// evicting earlier publishers of the path first.
EFI_STATUS initrd_register(const iovec &initrd, EFI_HANDLE *ret_initrd_handle);
// Withdraws a registration; NULL does nothing.
void initrd_unregister(EFI_HANDLE initrd_handle);

EFI_STATUS EFIAPI initrd_loadfile2_serve(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                         BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);

}  // namespace mirvane
