// The main flow of tovak after decompression: publishes the tables the kernel reads and
// hands over to it.
#pragma once

#include "efi/efi.h"

namespace tovak {

// Returns only on failure. kernel is the decompressed kernel's buffer, cmdline the UTF-8
// command line (may be empty, never NULL).
EFI_STATUS stub_main(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT64 kernel, char *cmdline);

// The firmware's runtime-properties table can rule SetVirtualAddressMap out: sets
// StubOptions.novamap when it says the service is not supported.
void apply_runtime_properties();

}  // namespace tovak
