// EFI_DISK_IO_PROTOCOL: byte-addressed reads and writes on a block device (UEFI
// specification 2.10, section 13.7).
#pragma once

#include "efi/efi.h"

// Reads and writes any byte range of a device, with no need for block alignment. Offset counts
// bytes from the start of the device, and MediaId comes from the media record of the block I/O
// protocol on the same handle.
constexpr EFI_GUID EFI_DISK_IO_PROTOCOL_GUID = {
    0xce345171, 0xba0b, 0x11d2, {0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr UINT64 EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ReadDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                               void *Buffer);
  EFI_STATUS(EFIAPI *WriteDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                void *Buffer);
};
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);
