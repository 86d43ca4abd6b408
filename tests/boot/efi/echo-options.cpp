// Prints the load options it was started with ("@@ECHO load-options <hex of the bytes>",
// "@@ECHO load-options-size <n>") and returns EFI_WARN_STALE_DATA, a status no firmware
// path returns by itself, so the caller can tell the image ran to its end.
#include "efi/efi.h"
#include "lib/testefi.h"

namespace testefi {

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  EFI_STATUS s = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded));
  if (EFI_ERROR(s)) return report_status("ECHO", "error-loaded-image", s);
  print_framed_hex("ECHO", "load-options-size", loaded->LoadOptionsSize);
  print("@@ECHO load-options ");
  if (loaded->LoadOptions) print_bytes_hex(loaded->LoadOptions, loaded->LoadOptionsSize);
  print("\n");
  return EFI_WARN_STALE_DATA;
}

}  // namespace testefi
