// Secure Boot state, the first-stage loader's protocols and the security override.
#include "boot/secure-boot.h"

#include "boot/efi-log.h"
#include "boot/util.h"
#include "efi/shim.h"

namespace mirvane {

SecurityOverride security_override;

bool secure_boot_is_enabled() {
  void *data = nullptr;
  size_t size = 0;
  if (EFI_ERROR(efivar_read_raw(&EFI_GLOBAL_VARIABLE_GUID, u"SecureBoot", nullptr, &data, &size))) return false;
  pool_ptr<uint8_t> value(static_cast<uint8_t *>(data));
  return size > 0 && value.get()[0] != 0;
}

static bool protocol_present(const EFI_GUID *guid) {
  void *interface = nullptr;
  return !EFI_ERROR(BS->LocateProtocol(guid, nullptr, &interface));
}

bool shim_lock_present() { return protocol_present(&SHIM_LOCK_GUID); }

bool shim_loader_present() { return protocol_present(&SHIM_IMAGE_LOADER_GUID); }

void security_override_install(SecurityValidator validator, const void *validator_ctx) {
  security_override = SecurityOverride{
      .security = nullptr,
      .security2 = nullptr,
      .original_hook = nullptr,
      .original_hook2 = nullptr,
      .validator = validator,
      .validator_ctx = validator_ctx,
  };

  EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
  if (!EFI_ERROR(BS->LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&security)))) {
    security_override.security = security;
    security_override.original_hook = security->FileAuthenticationState;
    security->FileAuthenticationState = security_hook;
  }

  EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
  if (!EFI_ERROR(
          BS->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&security2)))) {
    security_override.security2 = security2;
    security_override.original_hook2 = security2->FileAuthentication;
    security2->FileAuthentication = security2_hook;
  }
}

void security_override_uninstall() {
  if (security_override.original_hook)
    security_override.security->FileAuthenticationState = security_override.original_hook;
  if (security_override.original_hook2)
    security_override.security2->FileAuthentication = security_override.original_hook2;
}

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL *file) {
  ASSERT(security_override.validator);
  ASSERT(security_override.security);
  ASSERT(security_override.original_hook);
  if (security_override.validator(security_override.validator_ctx, file, nullptr, 0)) return EFI_SUCCESS;
  return security_override.original_hook(security_override.security, authentication_status, file);
}

EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                 void *file_buffer, UINTN file_size, BOOLEAN boot_policy) {
  ASSERT(security_override.validator);
  ASSERT(security_override.security2);
  ASSERT(security_override.original_hook2);
  if (security_override.validator(security_override.validator_ctx, device_path, file_buffer, file_size))
    return EFI_SUCCESS;
  return security_override.original_hook2(security_override.security2, device_path, file_buffer, file_size,
                                          boot_policy);
}

bool shim_verify_validator(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                           size_t file_size) {
  pool_ptr<char> loaded;
  if (!file_buffer) {
    if (!device_path) return false;
    size_t loaded_size = 0;
    if (EFI_ERROR(load_file_from_simple_filesystem(device_path, loaded.out(), &loaded_size))) return false;
    file_buffer = loaded.get();
    file_size = loaded_size;
  }

  SHIM_LOCK *shim_lock = nullptr;
  if (EFI_ERROR(BS->LocateProtocol(&SHIM_LOCK_GUID, nullptr, reinterpret_cast<void **>(&shim_lock)))) return false;
  return shim_lock->Verify(file_buffer, uint32_t(file_size)) == EFI_SUCCESS;
}

}  // namespace mirvane
