// The kernel entry call in the host build: the loaded bytes are not host code, so the call
// goes to a stand-in the test installs (no stand-in: the kernel "returns" EFI_LOAD_ERROR).
#include "boot/tovak.h"

namespace mirvane {

EFI_STATUS (*kernel_entry_host_hook)(uint64_t address, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

EFI_STATUS kernel_entry_call(uint64_t address, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  if (!kernel_entry_host_hook) return EFI_LOAD_ERROR;
  return kernel_entry_host_hook(address, image, system_table);
}

}  // namespace mirvane
