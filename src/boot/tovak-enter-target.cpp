// The kernel entry call on the target: a direct call into the loaded image.
#include "boot/tovak.h"

namespace mirvane {

EFI_STATUS kernel_entry_call(uint64_t address, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  EFI_IMAGE_ENTRY_POINT entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(address);
  return entry(image, system_table);
}

}  // namespace mirvane
