// The random-seed configuration table handed to the kernel: fresh RNG output, the
// "RandomSeed" variable and the seed a boot loader left, merged into one new table.
#pragma once

#include "efi/efi.h"

namespace tovak {

constexpr EFI_GUID RANDOM_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

constexpr UINTN RANDOM_SEED_RNG_BYTES = 32;
// A previous table larger than this is not merged (nor wiped, nor freed).
constexpr UINT32 RANDOM_SEED_MERGE_MAX = 512;

// {u32 size; u8 seed[size]}
struct RandomSeedTable {
  UINT32 size;
  UINT8 seed[];
};
static_assert(sizeof(RandomSeedTable) == 4);

// Installs a new table: 32 RNG bytes, then the variable's bytes, then the previous
// table's; each part only when it was obtained. The caller ignores the status.
EFI_STATUS install_random_seed();

}  // namespace tovak
