// Pool allocation from the host heap, tracked per block with its memory type so tests can
// check for leaks and for frees of memory the pool never handed out.
#include "fake_state.h"

#include <cstdlib>
#include <cstring>

namespace fake {

// Fresh pool memory is filled with this, so code that assumes zeroed memory shows up.
constexpr uint8_t pool_fill = 0xaf;

static bool valid_pool_type(UINT32 type) {
  if (type >= 0x70000000) return true; // OEM and OS loader ranges
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
         type != EfiUnacceptedMemoryType;
}

void *pool_alloc(Firmware::State &s, size_t size, EFI_MEMORY_TYPE type) {
  void *p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  std::memset(p, pool_fill, size);
  s.pool.emplace(p, pool_block{size, type});
  s.map_key++;
  return p;
}

static EFI_STATUS EFIAPI fake_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (EFI_STATUS st = enter_boot_service("AllocatePool")) return st;
  if (!buffer || !valid_pool_type(type)) return EFI_INVALID_PARAMETER;
  void *p = pool_alloc(S(), size, type);
  if (!p) return EFI_OUT_OF_RESOURCES;
  *buffer = p;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_free_pool(void *buffer) {
  if (EFI_STATUS st = enter_boot_service("FreePool")) return st;
  auto it = S().pool.find(buffer);
  if (it == S().pool.end()) {
    fw().problem("FreePool of memory the pool did not allocate (or freed twice)");
    return EFI_INVALID_PARAMETER;
  }
  if (S().pool_free_watcher) S().pool_free_watcher(static_cast<const uint8_t *>(buffer), it->second.size);
  std::memset(buffer, pool_fill, it->second.size);
  std::free(buffer);
  S().pool.erase(it);
  S().map_key++;
  return EFI_SUCCESS;
}

void pool_install(Firmware::State &s) {
  s.bs.AllocatePool = fake_allocate_pool;
  s.bs.FreePool = fake_free_pool;
}

std::optional<EFI_MEMORY_TYPE> Firmware::pool_type(const void *buffer) const {
  auto it = s_->pool.find(const_cast<void *>(buffer));
  if (it == s_->pool.end()) return std::nullopt;
  return it->second.type;
}

void Firmware::watch_pool_frees(std::function<void(const uint8_t *data, size_t size)> watcher) {
  s_->pool_free_watcher = std::move(watcher);
}

size_t Firmware::pool_blocks() const { return s_->pool.size(); }

std::vector<allocation> Firmware::leaks() const {
  std::vector<allocation> out;
  for (const auto &[ptr, block] : s_->pool)
    out.push_back({allocation::pool, uint64_t(uintptr_t(ptr)), block.size, block.type});
  page_leaks(*s_, &out);
  event_leaks(*s_, &out);
  return out;
}

} // namespace fake
