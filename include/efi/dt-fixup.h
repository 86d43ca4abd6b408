// The device-tree configuration table and EFI_DT_FIXUP_PROTOCOL, the firmware service
// that applies its own fixups to a flattened device tree before it is installed.
#pragma once

#include "efi/efi.h"

// Configuration table holding the flattened device tree handed to the operating system.
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

constexpr EFI_GUID EFI_DT_FIXUP_PROTOCOL_GUID = {
    0xe617d64c, 0xfe08, 0x46da, {0xf4, 0xdc, 0xbb, 0xd5, 0x87, 0x0c, 0x73, 0x00}};

constexpr UINT64 EFI_DT_FIXUP_PROTOCOL_REVISION = 0x00010000;

// Flags of Fixup.
constexpr UINT32 EFI_DT_APPLY_FIXUPS = 0x00000001;
constexpr UINT32 EFI_DT_RESERVE_MEMORY = 0x00000002;
constexpr UINT32 EFI_DT_INSTALL_TABLE = 0x00000004;

struct EFI_DT_FIXUP_PROTOCOL;
// BufferSize: in, the room at Fdt; out, the room the fixed-up tree needs (with
// EFI_BUFFER_TOO_SMALL when that is more than was offered).
typedef EFI_STATUS(EFIAPI *EFI_DT_FIXUP)(EFI_DT_FIXUP_PROTOCOL *This, VOID *Fdt, UINTN *BufferSize, UINT32 Flags);

struct EFI_DT_FIXUP_PROTOCOL {
  UINT64 Revision;
  EFI_DT_FIXUP Fixup;
};
