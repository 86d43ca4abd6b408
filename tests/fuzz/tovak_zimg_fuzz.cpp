// tovak's compressed payload: the size trailer behind it and the zstd frame, decompressed
// into a kernel buffer of the trailer's size with the fixed workspace, then the cache
// maintenance and the memory protection of the code part.
// Input: the payload as the image carries it (the zstd frame, then the 4-byte trailer).
// -max_len=1048576 (a payload of 1 MiB)
#include <cstdint>
#include <vector>

#include "arch/host.h"
#include "firmware/fake_memory_attribute.h"
#include "pages.h"
#include "tovak-machine.h"
#include "zimg.h"

namespace {

// A trailer may ask for any buffer; the fake's RAM takes a few of this size without trouble.
constexpr uint64_t KERNEL_MAX = 16u << 20;
constexpr size_t TRAILER = sizeof(tovak::ZimgTrailer);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tovak;
  if (size < TRAILER) return 0;  // the build always writes the trailer
  fuzz::boot_tovak();
  fake::install_memory_attribute();
  std::vector<uint8_t> payload(data, data + size);
  host_cpu = {};
  host_cpu.payload = payload.data();
  host_cpu.payload_size = payload.size();

  UINT64 alloc_size = 0;
  if (zimg_prepare_payload(&alloc_size) != EFI_SUCCESS) __builtin_trap();
  EFI_PHYSICAL_ADDRESS kernel = 0;
  if (alloc_size == 0 || alloc_size > KERNEL_MAX || pages_alloc(alloc_size, &kernel, ~UINT64(0)) != EFI_SUCCESS) {
    pages_free(zstd_workspace_size, zstd_workspace);
    fuzz::expect_clean_firmware();
    return 0;
  }
  // The code part is the decompressed kernel's text, never more than its buffer.
  host_cpu.kernel_code_size = UINT32(alloc_size / 2 & ~UINT64(0xfff));
  if (zimg_decompress_payload(kernel, alloc_size) == EFI_SUCCESS && host_cpu.ic_ialluis_count != 1) __builtin_trap();
  pages_free(alloc_size, kernel);
  fuzz::expect_clean_firmware();
  return 0;
}
