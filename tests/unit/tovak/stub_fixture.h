// Fixture for the tovak main-flow tests: the product's globals pointed at a freshly
// booted fake firmware, every message printed.
#pragma once

#include "config.h"
#include "files.h"
#include "firmware/fake_firmware.h"
#include "globals.h"
#include "gop.h"

#include <cstring>
#include <string>
#include <vector>

class StubTest : public fake::FirmwareTest {
 protected:
  void SetUp() override {
    fake::FirmwareTest::SetUp();
    tovak::ST = st();
    tovak::StubOptions = {};
    tovak::VideoOption = {};
    tovak::log_level = 10;
    tovak::secure_boot_mode_reset();
    tovak::files_reset();
  }

  // Everything printed, with the console's CR LF turned back into LF.
  // The image's load options (UTF-16, without a NUL), as a loader would set them.
  std::u16string options;
  void set_options(std::u16string o) {
    options = std::move(o);
    fake::fw().loaded_image()->LoadOptions = options.data();
    fake::fw().loaded_image()->LoadOptionsSize = UINT32(options.size() * 2);
  }

  std::string out() {
    std::string s = fake::fw().output_utf8(), r;
    for (char c : s)
      if (c != '\r') r += c;
    return r;
  }
  bool printed(const std::string &text) { return out().find(text) != std::string::npos; }

  template <typename T>
  T *table(const EFI_GUID &guid) {
    return static_cast<T *>(fake::fw().configuration_table(guid));
  }

  // Installs a configuration table of `bytes` in pool memory (as a boot loader would).
  void *install_pool_table(const EFI_GUID &guid, const std::vector<uint8_t> &bytes, EFI_MEMORY_TYPE type = EfiACPIReclaimMemory) {
    void *p = nullptr;
    EXPECT_EQ(bs()->AllocatePool(type, bytes.size(), &p), EFI_SUCCESS);
    memcpy(p, bytes.data(), bytes.size());
    EXPECT_EQ(bs()->InstallConfigurationTable(&guid, p), EFI_SUCCESS);
    return p;
  }
};
