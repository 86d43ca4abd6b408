// Platform queries tovak shares between its components: configuration tables, EFI
// variables, and the Secure Boot mode.
#pragma once

#include "efi/efi.h"

namespace tovak {

constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
constexpr EFI_GUID SHIM_LOCK_GUID = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// EFI_RT_PROPERTIES_TABLE: which runtime services stay usable after ExitBootServices.
struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

// The VendorTable of the first configuration-table entry with this GUID, or NULL.
void *find_config_table(const EFI_GUID &guid);

// RuntimeServices->GetVariable, unchanged.
EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes, UINTN *size, void *data);

enum SecureBootMode : INT32 {
  SECURE_BOOT_UNSET = 0,
  SECURE_BOOT_UNKNOWN = 1,
  SECURE_BOOT_DISABLED = 2,
  SECURE_BOOT_ENABLED = 3,
};

// Determined once from "SecureBoot", "SetupMode" and "MokSBStateRT", then cached.
SecureBootMode secure_boot_mode();
// Forgets the cached mode (for tests: each starts on a freshly booted firmware).
void secure_boot_mode_reset();

}  // namespace tovak
