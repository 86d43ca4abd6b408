// Boots as an EFI application, decompresses a linked zstd payload into fresh pages the way
// tovak does (one call, static context) and copies the same number of bytes with the
// firmware's CopyMem, timing both with the generic timer; prints "@@BENCH <key> <value>"
// lines and powers the machine off.
#include "efi/efi.h"
#include "format.h"
#include "globals.h"
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_initStaticDCtx
#include "zstd.h"

extern "C" const UINT8 zimg_payload[];
extern "C" const UINT8 zimg_payload_end[];

namespace tovak {

EFI_SYSTEM_TABLE *ST;

namespace {

UINT64 ticks() {
  UINT64 v;
  asm volatile("isb; mrs %0, cntvct_el0" : "=r"(v)::"memory");
  return v;
}

UINT64 frequency() {
  UINT64 v;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
  return v;
}

void report(const char *key, UINT64 value) {
  char line[96];
  int n = snprintf(line, sizeof line, "@@BENCH %s %llu\r\n", key, value);
  CHAR16 wide[96];
  for (int i = 0; i <= n && i < 95; i++) wide[i] = CHAR16(UINT8(line[i]));
  wide[95] = 0;
  ST->ConOut->OutputString(ST->ConOut, wide);
}

UINT64 fresh_pages(UINT64 bytes) {
  EFI_PHYSICAL_ADDRESS a = 0;
  if (EFI_ERROR(ST->BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, efi_size_to_pages(bytes), &a)))
    return 0;
  return a;
}

EFI_STATUS run() {
  UINTN compressed = UINTN(zimg_payload_end - zimg_payload) - 4;
  const UINT8 *t = zimg_payload_end - 4;
  UINT64 size = UINT64(t[0]) | UINT64(t[1]) << 8 | UINT64(t[2]) << 16 | UINT64(t[3]) << 24;
  UINT64 out = fresh_pages(size), copy = fresh_pages(size), workspace = fresh_pages(ZSTD_estimateDCtxSize());
  if (!out || !copy || !workspace) return EFI_OUT_OF_RESOURCES;

  ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(reinterpret_cast<void *>(workspace), ZSTD_estimateDCtxSize());
  UINT64 t0 = ticks();
  size_t produced = ZSTD_decompressDCtx(dctx, reinterpret_cast<void *>(out), size, zimg_payload, compressed);
  UINT64 t1 = ticks();
  if (ZSTD_isError(produced)) return EFI_LOAD_ERROR;
  ST->BootServices->CopyMem(reinterpret_cast<void *>(copy), reinterpret_cast<void *>(out), produced);
  UINT64 t2 = ticks();

  report("compressed-bytes", compressed);
  report("bytes", produced);
  report("frequency", frequency());
  report("decompress-ticks", t1 - t0);
  report("copy-ticks", t2 - t1);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE *system_table) {
  ST = system_table;
  report("status", run());
  ST->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace tovak
