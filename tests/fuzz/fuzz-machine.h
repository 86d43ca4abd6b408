// The machine every support-library harness runs its input on: a freshly reset fake
// firmware behind mirvane::ST/BS/RT, a fixed SMBIOS table (so the hardware IDs of the
// machine are known), and optionally a firmware device tree. After each input the
// firmware must hold no allocation of the product's and have seen no misuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clean-firmware.h"
#include "efi/efi.h"

namespace fuzz {

struct machine_options {
  bool smbios = true;
  bool firmware_devicetree = false;
};

// Resets the fake firmware and the product's per-boot state, installs the machine.
void boot_machine(machine_options options = {});

// Aborts when a file or directory of a fake volume was left open.
void expect_no_open_files();

// A random-seed table of these seed bytes in EfiACPIReclaimMemory pool, installed as an
// earlier boot stage leaves it.
void install_seed_table(const std::vector<uint8_t> &seed);
// Uninstalls and frees whichever seed table is installed now (its memory is the pool's).
void remove_seed_table();

// The CHID of `type` that the fixed SMBIOS table gives this machine.
EFI_GUID machine_chid(size_t type);

// The root "compatible" of the firmware device tree.
constexpr const char *FIRMWARE_COMPATIBLE = "acme,frob3";

// A device tree whose root node carries this "compatible" list.
std::vector<uint8_t> devicetree_with_compatible(const std::vector<std::string> &compatible);

// The input copied into 8-byte aligned memory, padded with zeros to at least `min_size`
// (an empty input still has an address, as any buffer the firmware hands over does).
class aligned_input {
 public:
  aligned_input(const uint8_t *data, size_t size, size_t min_size = 0);
  uint8_t *data() { return reinterpret_cast<uint8_t *>(words_.data()); }
  size_t size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  size_t size_;
};

}  // namespace fuzz
