// Files named in the load options ("initrd=", "dtb="), read back to back into one page
// buffer, from the volume a name's device-path text designates or from the image's own.
#pragma once

#include "efi/efi.h"
#include "efi/simple-file-system.h"

namespace tovak {

// One EFI_FILE_INFO with room for a 256-unit name.
constexpr UINTN FILE_INFO_NAME_UNITS = 256;
constexpr UINTN FILE_INFO_BUFFER_SIZE = EFI_FILE_INFO_NAME_OFFSET + FILE_INFO_NAME_UNITS * sizeof(CHAR16);
static_assert(FILE_INFO_BUFFER_SIZE == 592);

// The buffer for the files of one option word grows in steps of this size.
constexpr UINT64 FILE_BUFFER_GRANULE = 0x10000;

// Option words, as UTF-16 with their length in bytes.
constexpr CHAR16 INITRD_OPTION[] = u"initrd=";
constexpr UINTN INITRD_OPTION_BYTES = 14;
constexpr CHAR16 DTB_OPTION[] = u"dtb=";
constexpr UINTN DTB_OPTION_BYTES = 8;

// Loads every file named behind `option` in the image's load options into one page
// buffer (pages_alloc, below soft_limit if possible, never above hard_limit). EFI_NOT_READY
// when nothing was loaded. The caller frees the buffer with pages_free(*out_size, *out_addr).
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, UINTN option_bytes,
                             UINT64 soft_limit, UINT64 hard_limit, EFI_PHYSICAL_ADDRESS *out_addr, UINT64 *out_size);

// Treats the name in info->FileName as device-path text: opens the root of the volume it
// designates and replaces the name by the file path it holds. EFI_UNSUPPORTED without the
// text protocol, EFI_NOT_FOUND when the text designates no file system.
EFI_STATUS open_volume_by_text_path(EFI_FILE_PROTOCOL **out_root, EFI_FILE_INFO *info);

// Called with the load options before they are scanned; nothing to fix on this platform.
void load_options_fixup(const CHAR16 **options, UINTN *size);

// Forgets the cached device-path-from-text protocol (tests start on fresh firmware).
void files_reset();

}  // namespace tovak
