// The random-seed refresh: every reachable entropy source hashed into one digest, from
// which a new seed for the file "\loader\random-seed" on the EFI System Partition and a
// new seed configuration table for the kernel are derived.
#pragma once

#include "boot/util.h"
#include "efi/efi.h"

namespace mirvane {

constexpr EFI_GUID RANDOM_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// The configuration table: size seed bytes follow the little-endian count. Readers accept
// any size; the tables written here carry 32 bytes.
struct RandomSeedTable {
  uint32_t size;
  uint8_t seed[];
};
static_assert(sizeof(RandomSeedTable) == 4);
static_assert(offsetof(RandomSeedTable, seed) == 4);

// The largest seed file that is read.
constexpr uint64_t RANDOM_SEED_SIZE_MAX = 32768;
// LoaderFeatures bit: an earlier boot stage already refreshed the seed.
constexpr uint64_t LOADER_FEATURES_SEED_REFRESHED = uint64_t(1) << 6;

// The low width bytes of v in little-endian order, the byte order of every count hashed
// into a seed or secret.
inline void store_le(uint8_t *out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; i++) out[i] = uint8_t(v >> (8 * i));
}

// A pool buffer holding entropy or a secret: wiped over its size, then freed, when it
// goes out of scope.
struct secret_buffer {
  void *ptr = nullptr;
  size_t size = 0;
  secret_buffer() = default;
  secret_buffer(void *p, size_t n) : ptr(p), size(n) {}
  secret_buffer(const secret_buffer &) = delete;
  secret_buffer &operator=(const secret_buffer &) = delete;
  ~secret_buffer() { reset(); }
  uint8_t *bytes() const { return static_cast<uint8_t *>(ptr); }
  void wipe() {
    if (ptr) memset(ptr, 0, size);
  }
  void reset(void *p = nullptr, size_t n = 0) {
    wipe();
    free(ptr);
    ptr = p;
    size = n;
  }
};

// Refreshes the seed file and installs a new seed table. Never fails the boot: every
// problem is logged (or silent) and ends the refresh. Only DeviceHandle is used.
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

}  // namespace mirvane
