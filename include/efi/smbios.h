// SMBIOS entry points as the firmware publishes them in its configuration tables
// (DMTF SMBIOS Reference Specification; GUIDs from the UEFI specification).
#pragma once

#include "efi/efi.h"

constexpr EFI_GUID SMBIOS_TABLE_GUID = {0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID SMBIOS3_TABLE_GUID = {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};

#pragma pack(push, 1)

// The 2.1 (32-bit) entry point, anchored "_SM_".
struct SmbiosEntryPoint32 {
  UINT8 AnchorString[4];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5];  // "_DMI_"
  UINT8 IntermediateChecksum;
  UINT16 StructureTableLength;
  UINT32 StructureTableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
};
static_assert(sizeof(SmbiosEntryPoint32) == 0x1F);
static_assert(offsetof(SmbiosEntryPoint32, EntryPointLength) == 0x05);
static_assert(offsetof(SmbiosEntryPoint32, StructureTableLength) == 0x16);
static_assert(offsetof(SmbiosEntryPoint32, StructureTableAddress) == 0x18);

// The 3.x (64-bit) entry point, anchored "_SM3_".
struct SmbiosEntryPoint64 {
  UINT8 AnchorString[5];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  UINT32 StructureTableMaximumSize;
  UINT64 StructureTableAddress;
};
static_assert(sizeof(SmbiosEntryPoint64) == 0x18);
static_assert(offsetof(SmbiosEntryPoint64, EntryPointLength) == 0x06);
static_assert(offsetof(SmbiosEntryPoint64, StructureTableMaximumSize) == 0x0C);
static_assert(offsetof(SmbiosEntryPoint64, StructureTableAddress) == 0x10);

#pragma pack(pop)
