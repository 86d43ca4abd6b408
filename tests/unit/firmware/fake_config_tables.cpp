// Configuration tables: InstallConfigurationTable adds, replaces and removes entries and
// keeps ST->ConfigurationTable / NumberOfTableEntries (and the table CRC) in step.
#include "fake_state.h"

namespace fake {

// Must run after each change to the vector, since growing it can move the entries and leave the
// system table pointing at freed memory. The CRC comes last because it covers the fields set here.
static void publish(Firmware::State &s) {
  s.st.NumberOfTableEntries = s.config.size();
  s.st.ConfigurationTable = s.config.empty() ? nullptr : s.config.data();
  fw().update_system_table_crc();
}

static EFI_STATUS EFIAPI fake_install_configuration_table(const EFI_GUID *guid, void *table) {
  if (EFI_STATUS st = enter_boot_service("InstallConfigurationTable")) return st;
  if (!guid) return EFI_INVALID_PARAMETER;
  Firmware::State &s = S();
  for (auto it = s.config.begin(); it != s.config.end(); ++it) {
    // Replacing on a match keeps each GUID to one entry.
    if (!efi_guid_equal(it->VendorGuid, *guid)) continue;
    if (table)
      it->VendorTable = table;
    else
      s.config.erase(it);
    // Erasing invalidates the iterator, so the function returns without advancing the loop.
    publish(s);
    return EFI_SUCCESS;
  }
  if (!table) return EFI_NOT_FOUND;
  s.config.push_back({*guid, table});
  publish(s);
  return EFI_SUCCESS;
}

void config_install(Firmware::State &s) {
  s.bs.InstallConfigurationTable = fake_install_configuration_table;
  // Publishes the initial state, so count, pointer and CRC agree before the first install.
  publish(s);
}

void *Firmware::configuration_table(const EFI_GUID &guid) const {
  for (const EFI_CONFIGURATION_TABLE &t : s_->config)
    if (efi_guid_equal(t.VendorGuid, guid)) return t.VendorTable;
  return nullptr;
}

// Returns a copy, which later installs do not alter.
std::vector<EFI_CONFIGURATION_TABLE> Firmware::configuration_tables() const { return s_->config; }

} // namespace fake
