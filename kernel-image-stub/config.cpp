// Configuration tables, variables and the Secure Boot mode.
#include "config.h"

#include "console.h"
#include "globals.h"
#include "memory.h"

namespace tovak {

// Looks up firmware tables and variables and derives the Secure Boot mode from them. The first
// secure_boot_mode call reads the variables and stores the answer; later calls return it without
// asking the firmware again. An unknown result is cached too, since only SECURE_BOOT_UNSET, the
// zero value this static starts with, triggers a reading.
static SecureBootMode cached_secure_boot_mode;

void *find_config_table(const EFI_GUID &guid) {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++) {
    EFI_CONFIGURATION_TABLE *entry = &ST->ConfigurationTable[i];
    if (memcmp(&entry->VendorGuid, &guid, sizeof(EFI_GUID)) == 0) return entry->VendorTable;
  }
  return nullptr;
}

EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes, UINTN *size, void *data) {
  return ST->RuntimeServices->GetVariable(name, &vendor, attributes, size, data);
}

// Reads a one-byte variable; a missing or unreadable one reports its status.
static EFI_STATUS read_u8_variable(const CHAR16 *name, const EFI_GUID &vendor, UINT8 *value, UINT32 *attributes) {
  // GetVariable takes the buffer size in and writes the data size back; a variable longer than one
  // byte fails with EFI_BUFFER_TOO_SMALL.
  UINTN size = sizeof(*value);
  return get_variable(name, vendor, attributes, &size, value);
}

static SecureBootMode determine_secure_boot_mode() {
  UINT8 secure_boot = 0, setup_mode = 0, mok_state = 0;
  EFI_STATUS status = read_u8_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, &secure_boot, nullptr);
  // A missing variable means disabled, while other read errors leave the mode unknown.
  if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
  if (EFI_ERROR(status)) {
    stub_err("Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNKNOWN;
  }
  // An unreadable SetupMode counts as 0, so SecureBoot then decides this step alone.
  if (EFI_ERROR(read_u8_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, &setup_mode, nullptr))) setup_mode = 0;
  if (secure_boot == 0 || setup_mode == 1) return SECURE_BOOT_DISABLED;

  // shim's runtime copy of its own validation switch; a non-volatile one is not shim's.
  UINT32 attributes = 0;
  status = read_u8_variable(u"MokSBStateRT", SHIM_LOCK_GUID, &mok_state, &attributes);
  if (!EFI_ERROR(status) && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
    return SECURE_BOOT_DISABLED;

  stub_info("UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}

SecureBootMode secure_boot_mode() {
  if (cached_secure_boot_mode == SECURE_BOOT_UNSET) cached_secure_boot_mode = determine_secure_boot_mode();
  return cached_secure_boot_mode;
}

void secure_boot_mode_reset() { cached_secure_boot_mode = SECURE_BOOT_UNSET; }

}  // namespace tovak
