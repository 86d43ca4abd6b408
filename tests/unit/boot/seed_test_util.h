// Shared by the random-seed and boot-secret tests: an independent SHA-256 over byte
// vectors, little-endian appends, seed tables installed as firmware would leave them, and
// files read back from a fake volume.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/random-seed.h"
#include "firmware/fake_files.h"
#include "firmware/fake_firmware.h"
#include "fundamental/sha256.h"

namespace seedtest {

using bytes = std::vector<uint8_t>;

inline bytes sha256(const bytes &data) {
  mirvane::Sha256Context ctx;
  mirvane::sha256_init(&ctx);
  mirvane::sha256_process_bytes(data.data(), data.size(), &ctx);
  bytes out(32);
  mirvane::sha256_finalize(&ctx, out.data());
  return out;
}

inline void append(bytes &b, const void *p, size_t n) {
  b.insert(b.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
}
inline void append_le(bytes &b, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// A table in EfiACPIReclaimMemory pool under the seed GUID, as an earlier stage leaves it.
inline mirvane::RandomSeedTable *install_seed_table(const bytes &seed) {
  void *p = nullptr;
  EXPECT_EQ(fake::fw().boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + seed.size(), &p), EFI_SUCCESS);
  auto *t = static_cast<mirvane::RandomSeedTable *>(p);
  t->size = uint32_t(seed.size());
  std::memcpy(t->seed, seed.data(), seed.size());
  EXPECT_EQ(fake::fw().boot_services()->InstallConfigurationTable(&mirvane::RANDOM_SEED_TABLE_GUID, t), EFI_SUCCESS);
  return t;
}

// The contents of path (without leading backslash, lower case) on the volume of handle.
inline std::optional<bytes> volume_file(EFI_HANDLE handle, const std::u16string &path) {
  for (auto &[name, data] : fake::volume_files(handle)) {
    std::u16string n = name;
    if (!n.empty() && n[0] == u'\\') n.erase(0, 1);
    if (n == path) return data;
  }
  return std::nullopt;
}

// True when the block holds 16 consecutive bytes of pattern.
inline bool holds_run(const uint8_t *data, size_t size, uint8_t pattern) {
  bytes run(16, pattern);
  return std::search(data, data + size, run.begin(), run.end()) != data + size;
}

}  // namespace seedtest
