// The PE entry point of mirvane-stub and its main flow.
#pragma once

#include "efi/efi.h"

namespace mirvane {

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// The main flow; returns only when the boot failed, with the status of the failure.
EFI_STATUS run(EFI_HANDLE image);

}  // namespace mirvane
