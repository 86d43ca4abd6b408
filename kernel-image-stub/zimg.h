// The zimg image of tovak: entry, payload decompression, cache maintenance and memory
// protection of the decompressed kernel, and the jump into it.
#pragma once

#include "efi/efi.h"
#include "globals.h"
#include "memory.h"

namespace tovak {

// A static zstd decompression context; zimg_prepare_payload takes what the library reports
// when that is larger.
constexpr UINT32 ZIMG_WORKSPACE_SIZE = 95960;
constexpr UINT64 KASLR_ALIGN = 0x10000;         // 64 KiB
constexpr UINT64 NOKASLR_ALIGN = 0x200000;      // 2 MiB

// Behind the compressed payload: the size of the decompressed kernel and of its buffer.
struct ZimgTrailer {
  UINT32 kernel_size;
};
static_assert(sizeof(ZimgTrailer) == 4);

extern UINT64 zstd_workspace_size;
extern UINT64 zstd_workspace;

extern "C" EFI_STATUS EFIAPI zimg_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// Steps 4 to 9 of the entry: decompression into a placed buffer, then the main flow.
EFI_STATUS zimg_boot(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char *cmdline);

// Allocates the decompression workspace and reports the size of the kernel buffer.
EFI_STATUS zimg_prepare_payload(UINT64 *alloc_size);
// Decompresses the payload into kernel (alloc_size bytes), frees the workspace, syncs the
// caches and protects the code part.
EFI_STATUS zimg_decompress_payload(UINT64 kernel, UINT64 alloc_size);

// EFI_RNG_PROTOCOL with the default algorithm.
EFI_STATUS efi_get_random_bytes(UINTN size, UINT8 *buffer);

void flush_image_caches(UINT64 kernel, UINT64 alloc_size);
void protect_image_wx(UINT64 kernel, UINT32 alloc_size, UINT32 code_size);

// The length of the decompressed kernel's code part, written by the image build.
UINT32 kernel_code_size();
constexpr UINT64 kernel_entry_offset() { return 0; }

// Enters the kernel at its offset 0 with x0 = fdt and x1..x3 = 0. Does not return.
[[noreturn]] void jump_to_kernel(UINT64 kernel, UINT64 fdt, UINT64 fdt_size);

}  // namespace tovak
