// The last stage of tovak: the new device tree, the exit from boot services with the final
// memory map, the virtual address map where allowed, and the jump into the kernel.
#pragma once

#include "efi/efi.h"
#include "memmap.h"

namespace tovak {

// Handed through the exit sequence to the callback.
struct ExitCallbackContext {
  MemoryMapRecord *memory_map;          // the final map, set by the callback
  EFI_MEMORY_DESCRIPTOR *runtime_map;   // NULL with novamap
  INT32 runtime_entry_count;
  UINT64 new_fdt;
  UINTN runtime_capacity;               // descriptors runtime_map can take
};

typedef EFI_STATUS (*exit_callback)(MemoryMapRecord *map, ExitCallbackContext *context);

// Returns only on failure.
EFI_STATUS handoff_to_kernel(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT64 kernel,
                             const char *cmdline);

EFI_STATUS exit_boot_with_new_fdt(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT64 *out_fdt,
                                  const char *cmdline);

// Takes and publishes the final map, runs the callback and exits boot services, with one
// retry (no allocation) when the map changed in between.
EFI_STATUS exit_boot_services_with_map(EFI_HANDLE image, ExitCallbackContext *context, exit_callback callback);

// Virtual addresses for the runtime regions, then the memory-map properties of /chosen.
EFI_STATUS exit_boot_callback(MemoryMapRecord *map, ExitCallbackContext *context);

// Stops bus-master DMA behind PCI bridges (display controllers are left running).
void pci_bridges_stop_dma();

}  // namespace tovak
