// EFI_SMBIOS_PROTOCOL (UEFI Platform Initialization specification, volume 5).
#pragma once

#include "efi/efi.h"

// Gives access to the firmware's SMBIOS records through calls that add, edit, remove and walk them
// by handle. A walk keeps its position in the caller's handle variable, which GetNext both reads
// and updates.
constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;

// GetNext starts at the beginning of the table when given this handle.
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

struct EFI_SMBIOS_TABLE_HEADER {
  UINT8 Type;
  // Counts the formatted area, these 4 header bytes included, but not the strings that follow it.
  UINT8 Length;
  UINT16 Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

struct EFI_SMBIOS_PROTOCOL {
  EFI_STATUS(EFIAPI *Add)(EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle, EFI_SMBIOS_HANDLE *SmbiosHandle,
                          EFI_SMBIOS_TABLE_HEADER *Record);
  EFI_STATUS(EFIAPI *UpdateString)(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle, UINTN *StringNumber,
                                   CHAR8 *String);
  EFI_STATUS(EFIAPI *Remove)(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE SmbiosHandle);
  // A non-NULL Type limits the walk to records of that type.
  EFI_STATUS(EFIAPI *GetNext)(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TYPE *Type,
                              EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *ProducerHandle);
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
