// The main flow of tovak after decompression.
#include "main.h"

#include "globals.h"

namespace tovak {

EFI_STATUS stub_main(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT64 kernel, char *cmdline) {
  return EFI_UNSUPPORTED;
}

}  // namespace tovak
