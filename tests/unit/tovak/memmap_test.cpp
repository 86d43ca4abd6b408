// The memory-map record and the runtime virtual map.
#include "memmap.h"
#include "stub_fixture.h"

namespace {

using fake::fw;

class MemoryMap : public StubTest {};

TEST_F(MemoryMap, published_record_holds_the_map_with_room_to_spare) {
  tovak::MemoryMapRecord *r = nullptr;
  ASSERT_EQ(tovak::fetch_memory_map(&r, true), EFI_SUCCESS);
  EXPECT_EQ(table<tovak::MemoryMapRecord>(tovak::MEMORY_MAP_TABLE_GUID), r);
  // Memory of this type is kept across ExitBootServices, so the kernel can still read the record.
  EXPECT_EQ(fw().pool_type(r), EfiACPIReclaimMemory);
  std::vector<EFI_MEMORY_DESCRIPTOR> map = fw().memory_map();
  EXPECT_EQ(r->memory_map_size, map.size() * r->descriptor_size);
  // Each allocation may change the map and its key, so the final GetMemoryMap has to follow the
  // record's own AllocatePool. A key taken earlier would be stale.
  EXPECT_EQ(r->map_key, fw().map_key()) << "the table's own pool is already part of the map";
  EXPECT_EQ(r->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
  // The slack lets the map grow by 31 descriptors after the record was allocated; at a stride of
  // 48 bytes that is 1488 bytes.
  EXPECT_GE(r->buffer_size, r->memory_map_size + 31 * r->descriptor_size);
  EXPECT_EQ(r->descriptors()->PhysicalStart, map[0].PhysicalStart);
}

// With false as second argument the record belongs to the caller alone, who has to free it.
TEST_F(MemoryMap, private_record_is_loader_data_and_not_published) {
  tovak::MemoryMapRecord *r = nullptr;
  ASSERT_EQ(tovak::fetch_memory_map(&r, false), EFI_SUCCESS);
  EXPECT_EQ(table<void>(tovak::MEMORY_MAP_TABLE_GUID), nullptr);
  EXPECT_EQ(fw().pool_type(r), EfiLoaderData);
  bs()->FreePool(r);
}

TEST_F(MemoryMap, failures_leave_nothing_behind) {
  struct failure {
    const char *service;
    unsigned call;
    EFI_STATUS status, want;
  };
  // The rows follow the order of calls: probe, allocate, install, then read the map. A failing
  // probe is reported as EFI_LOAD_ERROR, while the later failures pass on the firmware's status.
  // In the last row the table is already installed, so it must be withdrawn as well as freed.
  constexpr failure failures[] = {
      {"GetMemoryMap", 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},  // the probe must ask for a buffer
      {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"GetMemoryMap", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
  };
  for (const failure &f : failures) {
    fw().reset();
    tovak::ST = st();
    fw().fail_at(f.service, f.call, f.status);
    tovak::MemoryMapRecord *r = nullptr;
    EXPECT_EQ(tovak::fetch_memory_map(&r, true), f.want) << f.service << f.call;
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(table<void>(tovak::MEMORY_MAP_TABLE_GUID), nullptr) << f.service << f.call;
    EXPECT_TRUE(fw().leaks().empty()) << f.service << f.call << fake::describe(fw().leaks());
  }
}

TEST_F(MemoryMap, runtime_map_is_sized_from_the_probe) {
  EFI_MEMORY_DESCRIPTOR *m = nullptr;
  UINTN capacity = 0, desc_size = 0;
  UINT32 desc_ver = 0;
  // Counted before the call, because the allocation inside alloc_runtime_map can itself add
  // descriptors to the map.
  size_t entries = fw().memory_map().size();
  ASSERT_EQ(tovak::alloc_runtime_map(&m, &capacity, &desc_size, &desc_ver), EFI_SUCCESS);
  EXPECT_EQ(capacity, entries);
  // The stride is larger than the 40-byte descriptor struct, so entries must be reached by byte
  // offset and not by array index.
  EXPECT_EQ(desc_size, 48u);
  EXPECT_EQ(desc_ver, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(fw().pool_type(m), EfiLoaderData);
  bs()->FreePool(m);
}

// ---- runtime virtual map ------------------------------------------------------------------

struct region {
  uint64_t start, pages, attribute;
};

// Descriptors of the given regions at the firmware's 48-byte stride.
std::vector<uint8_t> descriptors(const std::vector<region> &regions, size_t stride = 48) {
  std::vector<uint8_t> bytes(regions.size() * stride, 0);
  for (size_t i = 0; i < regions.size(); i++) {
    EFI_MEMORY_DESCRIPTOR d = {EfiRuntimeServicesData, regions[i].start, 0, regions[i].pages, regions[i].attribute};
    memcpy(&bytes[i * stride], &d, sizeof(d));
  }
  return bytes;
}

// Returns a copy taken at byte i * stride; changing it does not change the map.
EFI_MEMORY_DESCRIPTOR at(std::vector<uint8_t> &bytes, size_t i, size_t stride = 48) {
  EFI_MEMORY_DESCRIPTOR d;
  memcpy(&d, &bytes[i * stride], sizeof(d));
  return d;
}

constexpr uint64_t RT = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

TEST_F(MemoryMap, runtime_regions_get_packed_virtual_addresses) {
  struct layout_case {
    const char *name;
    std::vector<region> regions;
    std::vector<uint64_t> want_virtual;  // 0: not a runtime region, left untouched
  };
  // In the first case 1024 pages are 4 MiB, so the next region starts at 0x20000000 + 0x400000. In
  // the second, 0x40001000 keeps its offset 0x1000, ends at 0x20004000, and the next region moves
  // up to the 64 KiB boundary 0x20010000. The last two cases both have a region at 0x40200000:
  // with 16 pages it goes to the next 64 KiB boundary, with 512 pages (2 MiB) it moves up to
  // 0x20200000.
  const layout_case cases[] = {
      {"large_aligned_then_small",
       {{0x80000000, 1024, RT}, {0x81230000, 16, RT}},
       {0x20000000, 0x20400000}},
      {"offset_in_64k_is_kept",
       {{0x40001000, 3, RT}, {0x40100000, 1, RT}},
       {0x20001000, 0x20010000}},
      {"non_runtime_skipped",
       {{0x40000000, 16, EFI_MEMORY_WB}, {0x40200000, 1, RT}},
       {0, 0x20000000}},
      {"small_region_on_2m_boundary_only_64k_aligned",
       {{0x40010000, 16, RT}, {0x40200000, 16, RT}},
       {0x20000000, 0x20010000}},
      {"large_region_after_small_one_is_2m_aligned",
       {{0x40010000, 1, RT}, {0x40200000, 512, RT}},
       {0x20000000, 0x20200000}},
  };
  for (const layout_case &c : cases) {
    std::vector<uint8_t> map = descriptors(c.regions);
    std::vector<uint8_t> runtime(map.size(), 0);
    // Starts at -1 so that a count the function failed to write would show.
    INT32 count = -1;
    ASSERT_EQ(tovak::build_runtime_virtmap(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), map.size(), 48,
                                           reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime.data()),
                                           c.regions.size(), &count),
              EFI_SUCCESS)
        << c.name;
    int want_count = 0;
    for (size_t i = 0; i < c.regions.size(); i++) {
      EXPECT_EQ(at(map, i).VirtualStart, c.want_virtual[i]) << c.name << " region " << i;
      if (!c.want_virtual[i]) continue;
      // Copies are packed without gaps, so they have an index of their own: in
      // non_runtime_skipped, region 1 is copy 0.
      EFI_MEMORY_DESCRIPTOR copy = at(runtime, size_t(want_count++));
      EXPECT_EQ(copy.PhysicalStart, c.regions[i].start) << c.name;
      EXPECT_EQ(copy.VirtualStart, c.want_virtual[i]) << c.name;
    }
    EXPECT_EQ(count, want_count) << c.name;
  }
}

// The second run must overwrite the addresses from the first and start its count again; a count
// that carried on would reach 4. Comparing the whole buffer also catches stray writes between
// descriptors.
TEST_F(MemoryMap, second_run_gives_the_same_addresses_and_count) {
  std::vector<uint8_t> map = descriptors({{0x80000000, 1024, RT}, {0x81230000, 16, RT}});
  std::vector<uint8_t> runtime(map.size(), 0);
  auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data());
  auto *r = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime.data());
  INT32 count = 0;
  ASSERT_EQ(tovak::build_runtime_virtmap(d, map.size(), 48, r, 2, &count), EFI_SUCCESS);
  std::vector<uint8_t> first = map;
  ASSERT_EQ(tovak::build_runtime_virtmap(d, map.size(), 48, r, 2, &count), EFI_SUCCESS);
  EXPECT_EQ(map, first);
  EXPECT_EQ(count, 2);
}

// The null output map with capacity 0 sets this call apart from the earlier ones. Runtime regions
// then get their physical address as virtual address, and other regions keep 0.
TEST_F(MemoryMap, novamap_keeps_identity_and_copies_nothing) {
  std::vector<uint8_t> map = descriptors({{0x80000000, 1024, RT}, {0x90000000, 1, EFI_MEMORY_WB}});
  INT32 count = -1;
  ASSERT_EQ(tovak::build_runtime_virtmap(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), map.size(), 48,
                                         nullptr, 0, &count),
            EFI_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(at(map, 0).VirtualStart, 0x80000000u);
  EXPECT_EQ(at(map, 1).VirtualStart, 0u);
}

TEST_F(MemoryMap, runtime_map_capacity_is_never_overrun) {
  std::vector<uint8_t> map = descriptors({{0x80000000, 1, RT}, {0x80100000, 1, RT}, {0x80200000, 1, RT}});
  std::vector<uint8_t> runtime(2 * 48 + 48, 0xcc);  // room for two, plus a guard descriptor
  INT32 count = 0;
  EXPECT_EQ(tovak::build_runtime_virtmap(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), map.size(), 48,
                                         reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime.data()), 2, &count),
            EFI_BUFFER_TOO_SMALL);
  // The count tells how many copies were written before room ran out. They fill bytes 0 to 95, so
  // the guard descriptor at byte 96 must still hold its fill pattern.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::vector<uint8_t>(runtime.begin() + 96, runtime.end()), std::vector<uint8_t>(48, 0xcc));
}

}  // namespace
