// Secure Boot state, the first-stage loader's protocols, and the security override that
// lets an image the stub vouched for through the firmware's own image loader.
#pragma once

#include "efi/efi.h"
#include "efi/security.h"

namespace mirvane {

// True when the image is vouched for and passes without the firmware's own check. The
// buffer is NULL (and the size 0) when the firmware offers only a device path.
typedef bool (*SecurityValidator)(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                                  size_t file_size);

// The one installed override: the firmware's protocol instances and their saved functions.
struct SecurityOverride {
  EFI_SECURITY_ARCH_PROTOCOL *security;
  EFI_SECURITY2_ARCH_PROTOCOL *security2;
  EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
  EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
  SecurityValidator validator;
  const void *validator_ctx;
};
extern SecurityOverride security_override;

bool secure_boot_is_enabled();
bool shim_lock_present();
bool shim_loader_present();

// Bracket exactly one LoadImage: install right before it, uninstall right after.
void security_override_install(SecurityValidator validator, const void *validator_ctx);
void security_override_uninstall();

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL *file);
EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                 void *file_buffer, UINTN file_size, BOOLEAN boot_policy);

// Accepts what the first-stage loader's lock protocol verifies; loads the file the
// device path names when the firmware gives no buffer.
bool shim_verify_validator(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                           size_t file_size);

}  // namespace mirvane
