// The kernel hand-off: loads the embedded kernel image, hands it the command line and the
// initrd, and enters it, with the stub's own PE loader or through the firmware's.
#pragma once

#include "boot/util.h"
#include "efi/efi.h"
#include "efi/memory-attribute.h"

namespace mirvane {

// Returns only when the kernel could not be started or returned; everything allocated on
// the way has been released and the initrd withdrawn by then.
EFI_STATUS tovak_exec(EFI_HANDLE parent_image, const char16_t *cmdline, const iovec &kernel, const iovec &initrd);

// What the firmware path's validator compares the image LoadImage checks against.
struct PayloadValidationContext {
  const void *addr;
  size_t len;
  const EFI_DEVICE_PATH *device_path;
};
bool validate_payload(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                      size_t file_size);

// One code section made read-only and executable.
struct NxSection {
  uint64_t address;
  uint64_t size;
};
EFI_STATUS memory_mark_ro_x(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, const NxSection *nx_section);
void memory_mark_rw_nx(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, const NxSection *nx_section);

EFI_STATUS load_via_boot_services(EFI_HANDLE parent_image, const iovec &kernel, EFI_DEVICE_PATH *kernel_device_path,
                                  const char16_t *cmdline, const iovec &initrd, uint32_t compat_entry_point);

// Calls the kernel's entry point at `address`. On the target a plain call; the host build
// hands the call to kernel_entry_host_hook so tests can stand in for the kernel.
EFI_STATUS kernel_entry_call(uint64_t address, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
// Defined in the host build only.
extern EFI_STATUS (*kernel_entry_host_hook)(uint64_t address, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

}  // namespace mirvane
