// PE/COFF on-disk structures the image readers use, written from the Microsoft PE/COFF
// specification. Only the section header is given as a structure; header fields are
// read at their offsets (see the PE_* constants) so that no buffer is cast to a header.
#pragma once

#include "efi/efi.h"

constexpr UINT16 IMAGE_DOS_SIGNATURE = 0x5A4D;          // "MZ"
constexpr UINT32 IMAGE_NT_SIGNATURE = 0x00004550;       // "PE\0\0"
constexpr UINT16 IMAGE_FILE_MACHINE_UNKNOWN = 0x0000;
constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr UINT16 IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
constexpr UINT16 IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
constexpr UINT16 IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
constexpr UINT16 IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
constexpr UINT32 IMAGE_SCN_CNT_CODE = 0x00000020;
constexpr UINT32 IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr UINT32 IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;

// Offsets in the DOS header.
constexpr UINTN DOS_E_MAGIC = 0x00;
constexpr UINTN DOS_E_LFANEW = 0x3C;
constexpr UINTN DOS_HEADER_SIZE = 64;

// Offsets from the PE signature (the file header follows the 4-byte signature, the
// optional header follows the 20-byte file header).
constexpr UINTN PE_SIGNATURE = 0;
constexpr UINTN PE_MACHINE = 4;
constexpr UINTN PE_NUMBER_OF_SECTIONS = 6;
constexpr UINTN PE_SIZE_OF_OPTIONAL_HEADER = 20;
constexpr UINTN PE_OPTIONAL_HEADER = 24;
constexpr UINTN PE_OPT_MAGIC = 24;
constexpr UINTN PE_ADDRESS_OF_ENTRY_POINT = 40;
constexpr UINTN PE_SECTION_ALIGNMENT = 56;
constexpr UINTN PE_MAJOR_IMAGE_VERSION = 68;
constexpr UINTN PE_SIZE_OF_IMAGE = 80;
constexpr UINTN PE_DLL_CHARACTERISTICS = 94;
constexpr UINTN PE32_NUMBER_OF_RVA_AND_SIZES = 116;
constexpr UINTN PE32PLUS_NUMBER_OF_RVA_AND_SIZES = 132;
constexpr UINTN PE32_DATA_DIRECTORIES = 120;
constexpr UINTN PE32PLUS_DATA_DIRECTORIES = 136;
constexpr UINTN PE32_MIN_OPTIONAL_HEADER = 144;
constexpr UINTN PE32PLUS_MIN_OPTIONAL_HEADER = 160;
// Signature, file header and a full PE32+ optional header with its 16 data directories.
constexpr UINTN PE_MIN_HEADERS_SIZE = 264;

constexpr UINTN IMAGE_SIZEOF_SHORT_NAME = 8;

struct IMAGE_SECTION_HEADER {
  UINT8 Name[IMAGE_SIZEOF_SHORT_NAME];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(offsetof(IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(IMAGE_SECTION_HEADER, PointerToRelocations) == 24);
static_assert(offsetof(IMAGE_SECTION_HEADER, Characteristics) == 36);
