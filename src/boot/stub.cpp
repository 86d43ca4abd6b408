// The PE entry point of mirvane-stub.
#include "efi/efi.h"

namespace mirvane {

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  system_table->ConOut->OutputString(system_table->ConOut, u"mirvane-stub: started\r\n");
  return EFI_UNSUPPORTED;
}

}  // namespace mirvane
