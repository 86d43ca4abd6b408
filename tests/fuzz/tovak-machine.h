// The machine the tovak harnesses run their input on: a freshly reset fake firmware behind
// tovak's ST, the stub's options and caches back at their load values, every message
// formatted. After each input expect_clean_firmware() holds, once the harness took back
// what the product leaves for the kernel.
#pragma once

#include "clean-firmware.h"
#include "config.h"
#include "files.h"
#include "firmware/fake_firmware.h"
#include "globals.h"
#include "gop.h"

namespace fuzz {

inline void boot_tovak() {
  fake::fw().reset();
  tovak::ST = fake::fw().system_table();
  tovak::StubOptions = {};
  tovak::VideoOption = {};
  tovak::log_level = 10;
  tovak::secure_boot_mode_reset();
  tovak::files_reset();
}

// Takes back a configuration table the product installed for the kernel: uninstalls it and
// frees its pool. Returns the table (already freed) or nullptr.
inline void *take_back_table(const EFI_GUID &guid) {
  void *table = fake::fw().configuration_table(guid);
  if (!table) return nullptr;
  fake::fw().boot_services()->InstallConfigurationTable(&guid, nullptr);
  fake::fw().boot_services()->FreePool(table);
  return table;
}

}  // namespace fuzz
