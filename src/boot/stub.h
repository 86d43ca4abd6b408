// The PE entry point of mirvane-stub and its main flow.
#pragma once

#include "efi/efi.h"

namespace mirvane {

// Tri-state measurement outcome: nothing measured yet, at least one item not measured,
// every item measured.
constexpr int MEASURED_NOTHING = -1;
constexpr int MEASURED_PARTLY = 0;
constexpr int MEASURED_ALL = 1;

// Folds one item's measured result into a flag: the result when nothing was measured
// yet, otherwise 1 only while both are set.
constexpr int combine_measured_flag(int flag, bool measured) {
  if (flag < 0) return measured ? MEASURED_ALL : MEASURED_PARTLY;
  return flag && measured ? MEASURED_ALL : MEASURED_PARTLY;
}

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// The main flow; returns only when the boot failed, with the status of the failure.
EFI_STATUS run(EFI_HANDLE image);

}  // namespace mirvane
