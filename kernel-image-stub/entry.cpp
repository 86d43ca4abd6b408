// The PE entry point of tovak. Alone in its object: the link places it right behind the
// image's first bytes.
#include "cmdline.h"
#include "console.h"
#include "zimg.h"

namespace tovak {

extern "C" EFI_STATUS EFIAPI zimg_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  ST = system_table;
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  EFI_STATUS status = ST->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                       reinterpret_cast<void **>(&loaded_image));
  if (EFI_ERROR(status)) {
    stub_err("Failed to locate parent's loaded image protocol\n");
    return status;
  }
  char *cmdline = nullptr;
  status = get_cmdline(loaded_image, &cmdline);
  if (EFI_ERROR(status)) return status;
  status = zimg_boot(image, loaded_image, cmdline);
  ST->BootServices->FreePool(cmdline);
  return status;
}

}  // namespace tovak
