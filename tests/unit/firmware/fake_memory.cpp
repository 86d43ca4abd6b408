// Page allocation over the memory map, in an arena of real host memory reserved at the
// addresses the map describes: AllocatePages (any, below a maximum, at an address),
// FreePages of whole or partial runs, and GetMemoryMap with a MapKey that follows changes.
#include "fake_state.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

namespace fake {

using descriptor = EFI_MEMORY_DESCRIPTOR;
constexpr uint64_t page = EFI_PAGE_SIZE;
constexpr uint64_t B = Firmware::arena_base;
// Fresh runs up to this size are filled with a pattern, so code that assumes zeroed pages
// shows up; larger ones are left as they are, to keep the arena lazily committed.
constexpr uint64_t fill_limit_pages = 256;
constexpr uint8_t page_fill = 0xaf;

constexpr memory_range default_map[] = {
    {EfiMemoryMappedIO, 0x09000000, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
    {EfiReservedMemoryType, B, 0x10, EFI_MEMORY_WB},
    {EfiConventionalMemory, B + 0x10000, (0x3e000000 - 0x10000) / page, EFI_MEMORY_WB},
    {EfiBootServicesCode, B + 0x3e000000, 0x100, EFI_MEMORY_WB},
    {EfiRuntimeServicesCode, B + 0x3e100000, 0x40, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
    {EfiRuntimeServicesData, B + 0x3e140000, 0x40, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME | EFI_MEMORY_XP},
    {EfiACPIReclaimMemory, B + 0x3e180000, 0x10, EFI_MEMORY_WB},
    {EfiConventionalMemory, B + 0x3e190000, (0x40000000 - 0x3e190000) / page, EFI_MEMORY_WB},
};

static uint64_t end_of(const descriptor &d) { return d.PhysicalStart + d.NumberOfPages * page; }

// Guard pages behind page runs (guard_page_runs): host pages made inaccessible. They are
// kept here rather than in the state, so that a reset can make them accessible again.
static std::set<uint64_t> &guard_pages() {
  static auto *pages = new std::set<uint64_t>;
  return *pages;
}

static void unprotect(uint64_t address) {
  mprotect(reinterpret_cast<void *>(address), page, PROT_READ | PROT_WRITE);
}

static void drop_all_guards() {
  for (uint64_t g : guard_pages()) unprotect(g);
  guard_pages().clear();
}

// The span of the arena handed out since the last reset: only pages allocated there can
// have been written, so only they need to go back to zeroes (a whole-arena release costs
// more than most tests).
static uint64_t dirty_start = ~uint64_t(0), dirty_end = 0;

static void mark_dirty(uint64_t address, uint64_t bytes) {
  dirty_start = std::min(dirty_start, address);
  dirty_end = std::max(dirty_end, address + bytes);
}

static void map_arena() {
  static bool mapped = false;
  drop_all_guards();
  if (mapped) {
    if (dirty_start < dirty_end)
      madvise(reinterpret_cast<void *>(dirty_start), dirty_end - dirty_start, MADV_DONTNEED); // back to zeroes
    dirty_start = ~uint64_t(0);
    dirty_end = 0;
    return;
  }
  void *p = mmap(reinterpret_cast<void *>(B), Firmware::arena_size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p != reinterpret_cast<void *>(B)) {
    std::perror("fake firmware: cannot reserve the page arena");
    std::abort();
  }
  mapped = true;
}

// ---- map editing -------------------------------------------------------------------------

// Makes `at` a descriptor boundary.
static void split_at(std::vector<descriptor> &map, uint64_t at) {
  for (size_t i = 0; i < map.size(); i++) {
    descriptor &d = map[i];
    if (at <= d.PhysicalStart || at >= end_of(d)) continue;
    descriptor tail = d;
    uint64_t head_pages = (at - d.PhysicalStart) / page;
    tail.PhysicalStart = at;
    tail.NumberOfPages = d.NumberOfPages - head_pages;
    d.NumberOfPages = head_pages;
    map.insert(map.begin() + std::ptrdiff_t(i) + 1, tail);
    return;
  }
}

static void merge_neighbours(std::vector<descriptor> &map) {
  for (size_t i = 1; i < map.size();) {
    descriptor &prev = map[i - 1];
    const descriptor &cur = map[i];
    if (prev.Type == cur.Type && prev.Attribute == cur.Attribute && end_of(prev) == cur.PhysicalStart) {
      prev.NumberOfPages += cur.NumberOfPages;
      map.erase(map.begin() + std::ptrdiff_t(i));
    } else {
      i++;
    }
  }
}

// Gives [start, start + pages) a type and attribute; it lies wholly inside the map.
static void retype(Firmware::State &s, uint64_t start, uint64_t pages, UINT32 type, uint64_t attribute) {
  uint64_t end = start + pages * page;
  split_at(s.memory_map, start);
  split_at(s.memory_map, end);
  for (descriptor &d : s.memory_map)
    if (d.PhysicalStart >= start && end_of(d) <= end) {
      d.Type = type;
      d.Attribute = attribute;
    }
  merge_neighbours(s.memory_map);
  s.map_key++;
}

// The conventional descriptor holding all of [start, start + bytes), or nullptr.
static const descriptor *free_range_holding(const Firmware::State &s, uint64_t start, uint64_t bytes) {
  for (const descriptor &d : s.memory_map)
    if (d.Type == EfiConventionalMemory && d.PhysicalStart <= start && start - d.PhysicalStart <= d.NumberOfPages * page &&
        bytes <= end_of(d) - start)
      return &d;
  return nullptr;
}

// The start of the highest withheld range that overlaps [start, end), or 0 for none (RAM
// lies in the arena, far above 0).
static uint64_t withheld_in(const Firmware::State &s, uint64_t start, uint64_t end) {
  uint64_t found = 0;
  for (const auto &[lo, hi] : s.withheld)
    if (lo < end && start < hi) found = std::max(found, lo);
  return found;
}

// Highest free run of `bytes` ending at or below `limit` (top-down, as firmware allocates).
static bool find_top_down(const Firmware::State &s, uint64_t bytes, uint64_t limit, uint64_t *out) {
  for (auto it = s.memory_map.rbegin(); it != s.memory_map.rend(); ++it) {
    if (it->Type != EfiConventionalMemory || it->PhysicalStart >= limit) continue;
    uint64_t top = std::min(end_of(*it), limit);
    while (top - it->PhysicalStart >= bytes) {
      uint64_t held = withheld_in(s, top - bytes, top);
      if (!held) {
        *out = top - bytes;
        return true;
      }
      top = std::max(held, it->PhysicalStart);
    }
  }
  return false;
}

// The page right after a run: out of the map's free memory and inaccessible.
static void add_guard(Firmware::State &s, uint64_t address, uint64_t attribute) {
  retype(s, address, 1, EfiUnusableMemory, attribute);
  guard_pages().insert(address);
  mprotect(reinterpret_cast<void *>(address), page, PROT_NONE);
}

// Guards whose run no longer holds the page before them become free memory again.
static void release_unused_guards(Firmware::State &s) {
  for (auto it = guard_pages().begin(); it != guard_pages().end();) {
    uint64_t below = *it - page;
    auto run = s.page_runs.upper_bound(below);
    bool held = run != s.page_runs.begin() && below < std::prev(run)->first + std::prev(run)->second.pages * page;
    if (held) {
      ++it;
      continue;
    }
    unprotect(*it);
    retype(s, *it, 1, EfiConventionalMemory, fw().descriptor_at(*it)->Attribute);
    it = guard_pages().erase(it);
  }
}

// ---- services ----------------------------------------------------------------------------

static bool valid_page_type(UINT32 type) {
  if (type >= 0x70000000) return true;
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
         type != EfiUnacceptedMemoryType;
}

static bool is_runtime_type(UINT32 type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

static EFI_STATUS choose_address(EFI_ALLOCATE_TYPE how, uint64_t bytes, uint64_t *address) {
  Firmware::State &s = S();
  if (how == AllocateAddress) {
    if (*address % page) return EFI_INVALID_PARAMETER;
    bool free = free_range_holding(s, *address, bytes) && !withheld_in(s, *address, *address + bytes);
    return free ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  uint64_t limit = ~uint64_t(0) & ~(page - 1);
  if (how == AllocateMaxAddress && *address < limit) limit = (*address + 1) & ~(page - 1);
  return find_top_down(s, bytes, limit, address) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

static EFI_STATUS EFIAPI fake_allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                             EFI_PHYSICAL_ADDRESS *memory) {
  if (EFI_STATUS st = enter_boot_service("AllocatePages")) return st;
  if (how >= MaxAllocateType || !valid_page_type(type) || !memory || pages == 0) return EFI_INVALID_PARAMETER;
  if (pages > Firmware::arena_size / page) return how == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  uint64_t bytes = pages * page;
  uint64_t address = *memory;
  Firmware::State &s = S();
  bool guarded = s.guard_page_runs && how != AllocateAddress;
  if (EFI_STATUS st = choose_address(how, bytes + (guarded ? page : 0), &address)) return st;

  uint64_t attribute = free_range_holding(s, address, bytes)->Attribute;
  if (guarded) add_guard(s, address + bytes, attribute);
  retype(s, address, pages, type, attribute | (is_runtime_type(type) ? EFI_MEMORY_RUNTIME : 0));
  s.page_runs[address] = {pages, type, attribute};
  mark_dirty(address, bytes);
  if (pages <= fill_limit_pages) std::memset(reinterpret_cast<void *>(address), page_fill, bytes);
  *memory = address;
  return EFI_SUCCESS;
}

// The runs overlapping [start, end) if together they cover all of it.
static bool runs_covering(Firmware::State &s, uint64_t start, uint64_t end, std::vector<uint64_t> *keys) {
  auto it = s.page_runs.upper_bound(start);
  if (it != s.page_runs.begin()) --it;
  uint64_t covered = start;
  for (; it != s.page_runs.end() && it->first < end; ++it) {
    uint64_t run_end = it->first + it->second.pages * page;
    if (run_end <= covered) continue;
    if (it->first > covered) return false;
    keys->push_back(it->first);
    covered = run_end;
  }
  return covered >= end;
}

// Drops [start, end) from one run, keeping what lies before and after it.
static void cut_run(Firmware::State &s, uint64_t key, uint64_t start, uint64_t end) {
  Firmware::State::page_run run = s.page_runs[key];
  s.page_runs.erase(key);
  uint64_t run_end = key + run.pages * page;
  uint64_t lo = std::max(key, start), hi = std::min(run_end, end);
  if (key < lo) s.page_runs[key] = {(lo - key) / page, run.type, run.attribute};
  if (hi < run_end) s.page_runs[hi] = {(run_end - hi) / page, run.type, run.attribute};
  retype(s, lo, (hi - lo) / page, EfiConventionalMemory, run.attribute);
}

static EFI_STATUS EFIAPI fake_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (EFI_STATUS st = enter_boot_service("FreePages")) return st;
  if (memory % page || pages == 0 || pages > Firmware::arena_size / page) return EFI_INVALID_PARAMETER;
  Firmware::State &s = S();
  std::vector<uint64_t> keys;
  if (!runs_covering(s, memory, memory + pages * page, &keys)) {
    fw().problem("FreePages of pages AllocatePages did not hand out (or freed twice)");
    return EFI_NOT_FOUND;
  }
  for (uint64_t key : keys) cut_run(s, key, memory, memory + pages * page);
  release_unused_guards(s);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                             UINTN *descriptor_size, UINT32 *version) {
  if (EFI_STATUS st = enter_boot_service("GetMemoryMap")) return st;
  if (!size) return EFI_INVALID_PARAMETER;
  Firmware::State &s = S();
  UINTN needed = s.memory_map.size() * s.descriptor_size;
  if (descriptor_size) *descriptor_size = s.descriptor_size;
  if (version) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map || !key || !descriptor_size || !version) return EFI_INVALID_PARAMETER;
  auto out = reinterpret_cast<uint8_t *>(map);
  std::memset(out, 0, needed);
  for (size_t i = 0; i < s.memory_map.size(); i++)
    std::memcpy(out + i * s.descriptor_size, &s.memory_map[i], sizeof(descriptor));
  *size = needed;
  *key = s.map_key;
  return EFI_SUCCESS;
}

void memory_install(Firmware::State &s) {
  map_arena();
  s.bs.AllocatePages = fake_allocate_pages;
  s.bs.FreePages = fake_free_pages;
  s.bs.GetMemoryMap = fake_get_memory_map;
  for (const memory_range &r : default_map)
    s.memory_map.push_back({UINT32(r.type), r.start, 0, r.pages, r.attribute});
}

// ---- test-side access --------------------------------------------------------------------

static bool must_be_in_arena(EFI_MEMORY_TYPE type) {
  return type != EfiReservedMemoryType && type != EfiMemoryMappedIO && type != EfiMemoryMappedIOPortSpace &&
         type != EfiUnusableMemory;
}

void Firmware::set_memory_map(std::vector<memory_range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const memory_range &a, const memory_range &b) { return a.start < b.start; });
  std::vector<descriptor> map;
  for (const memory_range &r : ranges) {
    if (r.start % page || r.pages == 0) throw std::invalid_argument("memory range not page-aligned or empty");
    bool inside = r.start >= arena_base && r.pages <= arena_size / page &&
                  r.start + r.pages * page <= arena_base + arena_size;
    if (must_be_in_arena(r.type) && !inside) throw std::invalid_argument("RAM range outside the arena");
    if (!map.empty() && end_of(map.back()) > r.start) throw std::invalid_argument("memory ranges overlap");
    map.push_back({UINT32(r.type), r.start, 0, r.pages, r.attribute});
  }
  drop_all_guards();
  s_->memory_map = std::move(map);
  s_->page_runs.clear();
  s_->map_key++;
}

void Firmware::withhold_pages(uint64_t start, uint64_t pages) {
  if (start % page || pages == 0) throw std::invalid_argument("withheld range not page-aligned or empty");
  s_->withheld.emplace_back(start, start + pages * page);
}

std::vector<EFI_MEMORY_DESCRIPTOR> Firmware::memory_map() const { return s_->memory_map; }

std::optional<EFI_MEMORY_DESCRIPTOR> Firmware::descriptor_at(uint64_t address) const {
  for (const descriptor &d : s_->memory_map)
    if (address >= d.PhysicalStart && address < end_of(d)) return d;
  return std::nullopt;
}

void Firmware::set_descriptor_size(UINTN size) {
  if (size < sizeof(descriptor) || size % 8) throw std::invalid_argument("descriptor size");
  s_->descriptor_size = size;
}

UINTN Firmware::map_key() const { return s_->map_key; }

void Firmware::guard_page_runs(bool on) { s_->guard_page_runs = on; }

void page_leaks(const Firmware::State &s, std::vector<allocation> *out) {
  for (const auto &[start, run] : s.page_runs) out->push_back({allocation::pages, start, run.pages, run.type});
}

} // namespace fake
