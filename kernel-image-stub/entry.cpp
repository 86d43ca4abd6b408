// The PE entry point of tovak.
#include "efi/efi.h"

namespace tovak {

extern "C" EFI_STATUS EFIAPI zimg_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  system_table->ConOut->OutputString(system_table->ConOut, u"tovak: started\r\n");
  return EFI_UNSUPPORTED;
}

}  // namespace tovak
