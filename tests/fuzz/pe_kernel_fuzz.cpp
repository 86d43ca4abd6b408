// The embedded kernel image's PE checks: machine, entry point or the .compat entry,
// SizeOfImage, SectionAlignment, base relocations and NX compatibility, then its section
// table, as the loader of the kernel reads them from the .tovak bytes.
// -max_len=1048576 (an image of 1 MiB)
#include "boot/pe.h"
#include "fuzz-machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  fuzz::boot_machine({.smbios = false});
  fuzz::aligned_input kernel(data, size);
  uint32_t entry = 0, compat_entry = 0, size_of_image = 0, alignment = 0;
  EFI_STATUS status = pe_kernel_info(kernel.data(), kernel.size(), &entry, &compat_entry, &size_of_image, &alignment);
  if (status == EFI_SUCCESS) {
    if (entry >= size_of_image && compat_entry >= size_of_image) __builtin_trap();
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) __builtin_trap();
    (void)pe_kernel_check_no_relocation(kernel.data());
    (void)pe_kernel_check_nx_compat(kernel.data());
    const IMAGE_SECTION_HEADER *table = nullptr;
    size_t n_table = 0;
    (void)pe_section_table_from_base(kernel.data(), kernel.size(), &table, &n_table, nullptr);
  }
  fuzz::expect_clean_firmware();
  return 0;
}
