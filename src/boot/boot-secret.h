// The boot secret: a 32-byte value that stays the same on every boot of one machine with
// one operating-system image, made from a machine secret in an EFI variable, a mixin file
// on the image's volume and the image's identity from its .osrel text.
#pragma once

#include "boot/pe.h"
#include "boot/random-seed.h"
#include "efi/efi.h"

namespace mirvane {

constexpr size_t BOOT_SECRET_SIZE = 32;

// Derives the secret into ret (written only on success). Without a DeviceHandle it
// succeeds and leaves ret untouched. Making a missing machine secret or mixin evolves the
// installed seed table. osrel is the .osrel entry of the section table (all zero when the
// image has none).
[[nodiscard]] EFI_STATUS prepare_boot_secret(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                             const SectionLocation &osrel, uint8_t ret[BOOT_SECRET_SIZE]);

// A secret made from the whole table, which is then evolved.
void random_seed_make_secret(RandomSeedTable *seed_table, uint8_t ret[BOOT_SECRET_SIZE]);
// Replaces the table's first 32 seed bytes by a hash of the whole table; size must be at least 32.
void random_seed_evolve(RandomSeedTable *seed_table);

// The image identity from .osrel text: IMAGE_ID, else the last ID, else "tovak". The
// caller frees it.
char *pick_id(const char *_osrel, size_t osrel_size);

}  // namespace mirvane
