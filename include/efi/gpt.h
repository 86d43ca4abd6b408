// GUID Partition Table on-disk records (UEFI specification 2.10, section 5.3). All
// fields are little-endian; the header sits in one logical block, the entries in an
// array whose stride is SizeOfPartitionEntry (at least 128 bytes).
#pragma once

#include "efi/efi.h"

constexpr UINT64 EFI_PTAB_HEADER_ID = 0x5452415020494645ULL;  // "EFI PART"
constexpr UINT32 EFI_GPT_REVISION_1_0 = 0x00010000;
constexpr UINT32 EFI_GPT_HEADER_SIZE_MIN = 92;

constexpr EFI_GUID EFI_PART_TYPE_EFI_SYSTEM_PART_GUID = {
    0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};

struct EFI_PARTITION_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 HeaderCRC32;
  UINT32 Reserved;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
};
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, HeaderCRC32) == 16);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, MyLBA) == 24);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, AlternateLBA) == 32);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, NumberOfPartitionEntries) == 80);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);

struct EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
static_assert(offsetof(EFI_PARTITION_ENTRY, StartingLBA) == 32);
static_assert(offsetof(EFI_PARTITION_ENTRY, EndingLBA) == 40);
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);
