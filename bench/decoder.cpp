// A decoder image of the decompression benchmark (see decode-job.h): each call decompresses
// the frame of a decode_job in one call on a static context in fresh pages, the way tovak
// does, and writes the ticks and the result back. It is linked twice: with tovak's own
// zstd objects and runtime, and with the reference build of the same zstd.
#include "decode-job.h"
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_initStaticDCtx
#include "zstd.h"

namespace tovak {
// The runtime linked beside this file (memcpy, memmove, memset) reads the system table here.
EFI_SYSTEM_TABLE *ST;
}  // namespace tovak

namespace bench {
namespace {

EFI_STATUS EFIAPI decode(decode_job *job) {
  EFI_BOOT_SERVICES *bs = tovak::ST->BootServices;
  UINTN workspace_size = ZSTD_estimateDCtxSize();
  EFI_PHYSICAL_ADDRESS workspace = 0;
  EFI_STATUS s = bs->AllocatePages(AllocateAnyPages, EfiLoaderData, efi_size_to_pages(workspace_size), &workspace);
  if (EFI_ERROR(s)) return s;
  ZSTD_DCtx *context = ZSTD_initStaticDCtx(reinterpret_cast<void *>(workspace), workspace_size);
  UINT64 t0 = timer_ticks();
  size_t result = context ? ZSTD_decompressDCtx(context, job->dst, job->dst_capacity, job->src, job->src_size) : 0;
  UINT64 t1 = timer_ticks();
  bs->FreePages(workspace, efi_size_to_pages(workspace_size));
  if (!context) return EFI_OUT_OF_RESOURCES;
  job->ticks = t1 - t0;
  job->failed = ZSTD_isError(result) ? 1 : 0;
  job->produced = job->failed ? ZSTD_getErrorCode(result) : result;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  tovak::ST = system_table;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  EFI_STATUS s = system_table->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                            reinterpret_cast<void **>(&loaded));
  if (EFI_ERROR(s)) return s;
  auto *entry = static_cast<decoder_entry *>(loaded->LoadOptions);
  if (loaded->LoadOptionsSize != sizeof(decoder_entry) || entry->magic != DECODER_ENTRY_MAGIC)
    return EFI_INVALID_PARAMETER;
  entry->decode = decode;
  return EFI_SUCCESS;  // a driver that returns success stays loaded
}

}  // namespace bench
