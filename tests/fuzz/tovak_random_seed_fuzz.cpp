// The random-seed table tovak hands the kernel, merged from fresh RNG bytes, the
// "RandomSeed" variable and the table an earlier loader installed: the earlier table's
// size field and seed, and what is wiped and freed on each path.
// Input: a flags byte (bit 0: an RNG protocol; bit 1: it refuses the RAW algorithm; bit 2:
// its first GetRNG fails; bit 3: the variable exists; bit 4: the variable cannot be
// deleted; bit 5: an earlier table; bit 6: the table's allocation fails; bit 7: its
// installation fails), a 16-bit variable size, the variable's bytes (zeros where the
// input ends early), then the earlier table as its loader left it.
// -max_len=1048576 (an earlier table of 1 MiB)
#include <algorithm>
#include <cstring>
#include <vector>

#include "random-seed.h"
#include "tovak-machine.h"

namespace {

// An earlier loader's pool holds just the seed bytes its size field claims, when that is
// small; a larger claim is taken as it stands, with only the bytes given behind it.
constexpr size_t CLAIM_BACKED = 4096;

bool all_zero(const uint8_t *p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

void *install_earlier_table(const uint8_t *data, size_t size) {
  std::vector<uint8_t> table(std::max<size_t>(size, sizeof(tovak::RandomSeedTable)), 0);
  memcpy(table.data(), data, size);
  UINT32 claimed = 0;
  memcpy(&claimed, table.data(), sizeof claimed);
  if (claimed <= CLAIM_BACKED) table.resize(sizeof claimed + claimed, 0);
  void *pool = nullptr;
  EFI_BOOT_SERVICES *bs = fake::fw().boot_services();
  bs->AllocatePool(EfiACPIReclaimMemory, table.size(), &pool);
  memcpy(pool, table.data(), table.size());
  bs->InstallConfigurationTable(&tovak::RANDOM_SEED_TABLE_GUID, pool);
  return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tovak;
  if (size < 3) return 0;
  fuzz::boot_tovak();
  uint8_t flags = data[0];
  size_t var_size = data[1] | data[2] << 8;
  data += 3, size -= 3;
  std::vector<uint8_t> variable(var_size, 0);
  if (var_size && size) memcpy(variable.data(), data, std::min(size, var_size));
  data += std::min(size, var_size), size -= std::min(size, var_size);

  fake::Firmware &fw = fake::fw();
  if (flags & 1) fw.install_rng();
  if (flags & 2) fw.fail_at("Rng.GetRNG", 1, EFI_UNSUPPORTED);
  if (flags & 4) fw.fail_at("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
  if (flags & 8) fw.put_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, EFI_VARIABLE_NON_VOLATILE |
                                     EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, variable);
  if (flags & 16) fw.protect_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID);
  void *earlier = (flags & 32) ? install_earlier_table(data, size) : nullptr;
  if (flags & 64) fw.fail_at("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  if (flags & 128) fw.fail_at("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  // Every seed byte given up is wiped before its pool goes back.
  fw.watch_pool_frees([](const uint8_t *block, size_t n) {
    if (n > sizeof(RandomSeedTable) && !all_zero(block + sizeof(RandomSeedTable), n - sizeof(RandomSeedTable)))
      __builtin_trap();
  });

  (void)install_random_seed();
  fw.watch_pool_frees(nullptr);
  auto *table = static_cast<RandomSeedTable *>(fw.configuration_table(RANDOM_SEED_TABLE_GUID));
  if (table != earlier && table) {
    // A new table holds no more than what could be gathered: 32 RNG bytes, the variable
    // and a small earlier table.
    if (table->size > RANDOM_SEED_RNG_BYTES + var_size + RANDOM_SEED_MERGE_MAX) __builtin_trap();
    if (earlier && fw.pool_type(earlier)) fw.boot_services()->FreePool(earlier);  // not merged: the loader's
  }
  (void)fuzz::take_back_table(RANDOM_SEED_TABLE_GUID);
  fuzz::expect_clean_firmware();
  return 0;
}
