// Allocation and installation of the screen-information table.
#include "display-info.h"

#include "globals.h"
#include "memory.h"

namespace tovak {

// Allocates a zeroed screen-information record in ACPI reclaim memory and registers it as a
// configuration table; removal runs in the reverse order, withdrawing the table before its pool is
// freed, so that no installed entry points at released memory.
DisplayInfo *display_info_create() {
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  void *pool = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiACPIReclaimMemory, sizeof(DisplayInfo), &pool))) return nullptr;
  memset(pool, 0, sizeof(DisplayInfo));
  if (EFI_ERROR(bs->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, pool))) {
    bs->FreePool(pool);
    return nullptr;
  }
  return static_cast<DisplayInfo *>(pool);
}

void display_info_free(DisplayInfo *info) {
  if (!info) return;
  ST->BootServices->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, nullptr);
  ST->BootServices->FreePool(info);
}

}  // namespace tovak
