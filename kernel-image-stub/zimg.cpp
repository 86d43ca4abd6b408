// Payload decompression, cache maintenance and protection of the decompressed kernel.
#include "zimg.h"

#include "arch/cpu.h"
#include "console.h"
#include "main.h"
#include "efi/memory-attribute.h"
#include "efi/rng.h"
#include "pages.h"
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_initStaticDCtx
#include "zstd.h"
#include "zstd_errors.h"

namespace tovak {

EFI_SYSTEM_TABLE *ST;
// Set by zimg_prepare_payload and kept because pages_free needs the same size again. The workspace
// is freed once, by zimg_decompress_payload or, when no kernel buffer could be allocated, by
// zimg_boot.
UINT64 zstd_workspace_size;
UINT64 zstd_workspace;

namespace {

constexpr UINTN TRAILER_SIZE = sizeof(ZimgTrailer);
constexpr unsigned CTR_IDC_BIT = 28;
constexpr unsigned CTR_DMINLINE_SHIFT = 16;
constexpr unsigned CLIDR_LOUIS_SHIFT = 21;
constexpr unsigned CLIDR_LOC_SHIFT = 24;
constexpr unsigned CLIDR_LOUU_SHIFT = 27;

// Reads byte by byte because the trailer may sit at any address. Each byte is widened before its
// shift, since a top byte of 0x80 or more would not fit a signed int.
UINT32 read_le32(const UINT8 *p) { return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24; }

// Data-cache cleaning is needed unless the caches say instruction fetches see data writes.
bool dcache_clean_needed(UINT64 ctr, UINT64 clidr) {
  if ((ctr >> CTR_IDC_BIT) & 1) return false;
  if (((clidr >> CLIDR_LOC_SHIFT) & 7) == 0) return false;
  return ((clidr >> CLIDR_LOUIS_SHIFT) & 7) != 0 || ((clidr >> CLIDR_LOUU_SHIFT) & 7) != 0;
}

}  // namespace

UINT32 kernel_code_size() { return build_kernel_code_size(); }

// A missing protocol comes back as the LocateProtocol status, which lets kaslr_alignment tell
// EFI_NOT_FOUND from an RNG that is present but failing.
EFI_STATUS efi_get_random_bytes(UINTN size, UINT8 *buffer) {
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS status = ST->BootServices->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng));
  if (EFI_ERROR(status)) return status;
  return rng->GetRNG(rng, nullptr, size, buffer);
}

EFI_STATUS zimg_prepare_payload(UINT64 *alloc_size) {
  // The zstd built here may need a few bytes more for its context than the fixed size.
  UINT64 needed = ZSTD_estimateDCtxSize();
  zstd_workspace_size = needed > ZIMG_WORKSPACE_SIZE ? needed : ZIMG_WORKSPACE_SIZE;
  EFI_STATUS status = pages_alloc(zstd_workspace_size, &zstd_workspace, ~UINT64(0));
  if (EFI_ERROR(status)) return status;
  // The trailer is the last four bytes of the payload, so it can be read before anything is
  // decompressed.
  const UINT8 *end = payload_start() + payload_size_with_trailer();
  *alloc_size = read_le32(end - TRAILER_SIZE);
  return EFI_SUCCESS;
}

EFI_STATUS zimg_decompress_payload(UINT64 kernel, UINT64 alloc_size) {
  ZSTD_DCtx *context = ZSTD_initStaticDCtx(reinterpret_cast<void *>(UINTN(zstd_workspace)), zstd_workspace_size);
  // The trailer is cut off the input, as it is not part of the zstd data. A context that could not
  // be set up is turned into a zstd error code, so both failures share the check below.
  size_t result = context ? ZSTD_decompressDCtx(context, reinterpret_cast<void *>(UINTN(kernel)), alloc_size,
                                                payload_start(), payload_size_with_trailer() - TRAILER_SIZE)
                          : size_t(-ZSTD_error_memory_allocation);
  // Freed before the result is examined, so the workspace is gone on success and failure alike and
  // callers must not free it again.
  pages_free(zstd_workspace_size, zstd_workspace);
  if (ZSTD_isError(result)) {
    // zstd returns errors as negated codes in a size_t; negating the low 32 bits gives back the
    // small positive number.
    stub_err("ZSTD-decompression failed with status %d\n", int(UINT32(0) - UINT32(result)));
    return EFI_LOAD_ERROR;
  }
  flush_image_caches(kernel, alloc_size);
  return EFI_SUCCESS;
}

void flush_image_caches(UINT64 kernel, UINT64 alloc_size) {
  UINT64 ctr = read_ctr_el0();
  if (dcache_clean_needed(ctr, read_clidr_el1())) {
    // The CTR_EL0 field is the log2 of the smallest data cache line in 4-byte words: a value of 4
    // gives 4 << 4, or 64 bytes.
    UINT64 line = UINT64(4) << ((ctr >> CTR_DMINLINE_SHIFT) & 0xf);
    UINT64 address = kernel;
    UINT64 remaining = kernel_code_size();
    do {
      dc_civac(address);
      address += line;
      remaining -= remaining < line ? remaining : line;
    } while (remaining >= line);
  }
  // The instruction caches are invalidated even when no data cleaning was needed. The dsb waits
  // for that to finish and the isb drops instructions already fetched.
  ic_ialluis();
  dsb_ish();
  isb();
  // Protection comes last, after the decompressor has written the code part, which becomes
  // read-only here. The narrowing loses nothing for a size taken from the 32-bit trailer.
  protect_image_wx(kernel, UINT32(alloc_size), kernel_code_size());
}

// Best effort: without the protocol, or after a failed call, the boot goes on with the attributes
// reached so far.
void protect_image_wx(UINT64 kernel, UINT32 alloc_size, UINT32 code_size) {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *memattr = nullptr;
  if (EFI_ERROR(ST->BootServices->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                                                 reinterpret_cast<void **>(&memattr))))
    return;
  UINT64 attributes = 0;
  EFI_STATUS status = memattr->GetMemoryAttributes(memattr, kernel, alloc_size, &attributes);
  if (EFI_ERROR(status)) {
    stub_warn("Failed to retrieve memory attributes for image region: 0x%lx\n", status);
    return;
  }
  // Write access is removed before execution is allowed below, so this function does not itself
  // open a writable and executable code region.
  if (EFI_ERROR(memattr->SetMemoryAttributes(memattr, kernel, code_size, EFI_MEMORY_RO))) {
    stub_warn("Failed to remap code region read-only\n");
    return;
  }
  // If the whole region is already non-executable, only the code part needs opening. Otherwise the
  // part behind the code, alloc_size - code_size bytes from kernel + code_size, is closed.
  if (attributes & EFI_MEMORY_XP) {
    if (EFI_ERROR(memattr->ClearMemoryAttributes(memattr, kernel, code_size, EFI_MEMORY_XP)))
      stub_warn("Failed to remap code region executable\n");
  } else if (EFI_ERROR(memattr->SetMemoryAttributes(memattr, kernel + code_size, UINT64(alloc_size) - code_size,
                                                    EFI_MEMORY_XP))) {
    stub_warn("Failed to remap data region non-executable\n");
  }
}

namespace {

// Also the seed that picks the last slot, so an unrandomised kernel goes to the highest suitable
// place.
constexpr UINT32 NO_SEED = 0xffffffff;
constexpr UINT64 KERNEL_MAX_ADDRESS = 0xffffffffffff;

// Seed and alignment of the kernel's placement; without a usable RNG the placement is not
// randomised and no "kaslr-seed" is written later.
UINT64 kaslr_alignment(UINT32 *seed) {
  // The seed is left untouched here, so the caller's NO_SEED stands, combined with the coarser 2
  // MiB alignment.
  if (StubOptions.nokaslr) {
    stub_info("KASLR disabled on kernel command line\n");
    return NOKASLR_ALIGN;
  }
  EFI_STATUS status = efi_get_random_bytes(sizeof *seed, reinterpret_cast<UINT8 *>(seed));
  if (status == EFI_NOT_FOUND) {
    stub_info("EFI_RNG_PROTOCOL unavailable\n");
    // Setting the option records that the placement is not random, but the 64 KiB alignment is
    // still returned.
    StubOptions.nokaslr = 1;
  } else if (EFI_ERROR(status)) {
    stub_err("efi_get_random_bytes() failed (0x%lx)\n", status);
    StubOptions.nokaslr = 1;
  }
  return KASLR_ALIGN;
}

}  // namespace

EFI_STATUS zimg_boot(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char *cmdline) {
  stub_info("Decompressing Tovak Kernel...\n");
  UINT64 alloc_size = 0;
  EFI_STATUS status = zimg_prepare_payload(&alloc_size);
  if (EFI_ERROR(status)) return status;

  UINT32 seed = NO_SEED;
  UINT64 alignment = kaslr_alignment(&seed);
  EFI_PHYSICAL_ADDRESS kernel = 0;
  // Allocated as loader code because the kernel will execute from this buffer, and firmware may
  // map data types non-executable.
  status = alloc_random_slot(alloc_size, alignment, &kernel, seed, EfiLoaderCode, 0, KERNEL_MAX_ADDRESS);
  if (EFI_ERROR(status)) {
    stub_err("Failed to allocate memory\n");
    pages_free(zstd_workspace_size, zstd_workspace);
    return status;
  }
  status = zimg_decompress_payload(kernel, alloc_size);
  if (!EFI_ERROR(status)) status = stub_main(image, loaded_image, kernel, cmdline);
  // Reached when decompression fails or stub_main returns, so the kernel buffer is released before
  // the status goes back to the caller.
  pages_free(alloc_size, kernel);
  return status;
}

void jump_to_kernel(UINT64 kernel, UINT64 fdt, UINT64 fdt_size) { enter_kernel(kernel + kernel_entry_offset(), fdt); }

}  // namespace tovak
