// Page allocation over the arena and the memory map GetMemoryMap reports.
#include "firmware/fake_firmware.h"

#include <cstring>

namespace {

using fake::fw;
using fake::Firmware;
// Exercises AllocatePages, FreePages and GetMemoryMap of the fake firmware. Tests allocate through
// bs(), then look at descriptor_at, leaks and problems, or compare whole maps taken before and
// after. Addresses are mostly offsets from B, and free memory in the default map ends at B +
// 0x40000000. Calls within a test build on one another, so a page taken or freed early decides
// what later calls return.
constexpr uint64_t B = Firmware::arena_base;
constexpr uint64_t KiB64 = 0x10000;

class Memory : public fake::FirmwareTest {
 protected:
  // Takes two calls: the first, with size 0, learns the byte count, and the second fills a buffer
  // of that size. No firmware allocation may come between them, since it could add descriptors and
  // change the key. The key handed back is the second call's.
  std::vector<EFI_MEMORY_DESCRIPTOR> read_map(UINTN *key = nullptr) {
    UINTN size = 0, k = 0, dsize = 0;
    UINT32 ver = 0;
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &k, &dsize, &ver), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buf.data()), &k, &dsize, &ver),
              EFI_SUCCESS);
    EXPECT_EQ(ver, 1u);
    std::vector<EFI_MEMORY_DESCRIPTOR> out(size / dsize);
    // Entries lie dsize bytes apart, not sizeof apart: with a stride of 48 and a 40-byte
    // descriptor, entry 2 starts at byte 96.
    for (size_t i = 0; i < out.size(); i++) std::memcpy(&out[i], buf.data() + i * dsize, sizeof out[i]);
    if (key) *key = k;
    return out;
  }
};

bool same(const std::vector<EFI_MEMORY_DESCRIPTOR> &a, const std::vector<EFI_MEMORY_DESCRIPTOR> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

TEST_F(Memory, get_memory_map_reports_size_stride_and_key) {
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 ver = 0;
  ASSERT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &dsize, &ver), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(dsize, 48u);
  EXPECT_EQ(size, fw().memory_map().size() * 48);
  // size now holds the needed byte count, so the missing buffer is the only thing left to refuse
  // and the status changes.
  EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &dsize, &ver), EFI_INVALID_PARAMETER);
  fw().set_descriptor_size(40);
  UINTN k1 = 0;
  EXPECT_TRUE(same(read_map(&k1), fw().memory_map()));
  EXPECT_EQ(k1, fw().map_key());
  EXPECT_THROW(fw().set_descriptor_size(44), std::invalid_argument);
}

TEST_F(Memory, any_pages_come_from_the_top_and_free_merges_back) {
  expect_no_leaks();
  auto before = fw().memory_map();
  UINTN key0 = fw().map_key();
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &a), EFI_SUCCESS);
  EXPECT_EQ(a, B + 0x40000000 - 3 * 4096);
  std::memset(reinterpret_cast<void *>(a), 0x5a, 3 * 4096); // real memory
  EXPECT_NE(fw().map_key(), key0);
  auto d = fw().descriptor_at(a);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Type, EfiLoaderData);
  EXPECT_EQ(d->NumberOfPages, 3u);
  EXPECT_EQ(d->Attribute, EFI_MEMORY_WB);
  ASSERT_EQ(fw().leaks().size(), 1u);
  ASSERT_EQ(bs()->FreePages(a, 3), EFI_SUCCESS);
  EXPECT_TRUE(same(fw().memory_map(), before));
}

TEST_F(Memory, guarded_runs_end_at_an_inaccessible_page_until_freed) {
  expect_no_leaks();
  auto before = fw().memory_map();
  fw().guard_page_runs(true);
  EFI_PHYSICAL_ADDRESS a = 0, b = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a), EFI_SUCCESS);
  // Two usable pages plus one guard page come off the top, so the run starts three pages down and
  // the guard sits at B + 0x3ffff000.
  EXPECT_EQ(a, B + 0x40000000 - 3 * 4096);
  EXPECT_EQ(fw().descriptor_at(a + 2 * 4096)->Type, EfiUnusableMemory);
  // The write runs in the death test's child process, so the crash leaves this process's map
  // alone; volatile keeps the store from being optimised away.
  EXPECT_DEATH(static_cast<volatile uint8_t *>(reinterpret_cast<void *>(a))[2 * 4096] = 1, "");
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &(b = a + 2 * 4096)), EFI_NOT_FOUND);
  // Freeing the head keeps the guard; freeing the last page releases it.
  ASSERT_EQ(bs()->FreePages(a, 1), EFI_SUCCESS);
  EXPECT_EQ(fw().descriptor_at(a + 2 * 4096)->Type, EfiUnusableMemory);
  ASSERT_EQ(bs()->FreePages(a + 4096, 1), EFI_SUCCESS);
  EXPECT_TRUE(same(fw().memory_map(), before));
  std::memset(reinterpret_cast<void *>(a), 0, 3 * 4096);

  // A reset makes a guard that is still up accessible again.
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
  fw().reset();
  std::memset(reinterpret_cast<void *>(a), 0, 2 * 4096);
}

TEST_F(Memory, max_address_and_fixed_address) {
  EFI_PHYSICAL_ADDRESS a = B + 0x100000 - 1;
  ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderCode, 2, &a), EFI_SUCCESS);
  // The limit names the last byte the run may cover: the pages at offsets 0xfe000 and 0xff000 end
  // exactly at B + 0xfffff.
  EXPECT_EQ(a, B + 0x100000 - 2 * 4096);
  EFI_PHYSICAL_ADDRESS b = B + 0x200000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &b), EFI_SUCCESS);
  EXPECT_EQ(b, B + 0x200000);
  EXPECT_TRUE(fw().descriptor_at(b)->Attribute & EFI_MEMORY_RUNTIME);

  struct refusal {
    const char *name;
    EFI_ALLOCATE_TYPE how;
    uint64_t address, pages;
    EFI_STATUS want;
  };
  // The first two rows rely on the page taken at B + 0x200000 above. In the row "below all RAM"
  // the limit admits only the page at B, which the "reserved" row shows is not free. 0x40000 pages
  // are 0x40000000 bytes, the whole arena, which cannot fit for the same reason.
  const refusal cases[] = {
      {"taken", AllocateAddress, B + 0x200000, 1, EFI_NOT_FOUND},
      {"straddles taken", AllocateAddress, B + 0x1ff000, 2, EFI_NOT_FOUND},
      {"reserved", AllocateAddress, B, 1, EFI_NOT_FOUND},
      {"outside RAM", AllocateAddress, 0x1000, 1, EFI_NOT_FOUND},
      {"unaligned", AllocateAddress, B + 0x300010, 1, EFI_INVALID_PARAMETER},
      {"below all RAM", AllocateMaxAddress, B + 0xfff, 1, EFI_OUT_OF_RESOURCES},
      {"too big", AllocateAnyPages, 0, 0x40000, EFI_OUT_OF_RESOURCES},
      {"zero pages", AllocateAnyPages, 0, 0, EFI_INVALID_PARAMETER},
  };
  for (const refusal &c : cases) {
    EFI_PHYSICAL_ADDRESS p = c.address;
    EXPECT_EQ(bs()->AllocatePages(c.how, EfiLoaderData, c.pages, &p), c.want) << c.name;
  }
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &a), EFI_INVALID_PARAMETER);
}

TEST_F(Memory, partial_frees_keep_the_rest_allocated) {
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 16, &a), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePages(a, 4), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePages(a + 12 * 4096, 4), EFI_SUCCESS);
  // Pages 0-3 and 12-15 are gone, leaving one run of pages 4-11; for page allocations the leak
  // size counts pages, not bytes.
  auto leaks = fw().leaks();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].address, a + 4 * 4096);
  EXPECT_EQ(leaks[0].size, 8u);
  EXPECT_EQ(fw().descriptor_at(a)->Type, EfiConventionalMemory);
  EXPECT_EQ(fw().descriptor_at(a + 4 * 4096)->NumberOfPages, 8u);

  // Pages 0-3 are free and page 4 is not: the mixed range is refused as a whole, and page 4 stays
  // allocated for the 8-page free below.
  EXPECT_EQ(bs()->FreePages(a, 5), EFI_NOT_FOUND) << "head already freed";
  EXPECT_EQ(fw().problems().size(), 1u);
  fw().clear_problems();
  EXPECT_EQ(bs()->FreePages(a + 4 * 4096 + 1, 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->FreePages(a + 4 * 4096, 8), EFI_SUCCESS);
  EXPECT_TRUE(fw().leaks().empty());
}

TEST_F(Memory, adjacent_runs_free_together) {
  EFI_PHYSICAL_ADDRESS a = B + 0x400000, b = B + 0x402000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 2, &a), EFI_SUCCESS);
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 2, &b), EFI_SUCCESS);
  EXPECT_EQ(fw().descriptor_at(a)->NumberOfPages, 4u) << "same type merges";
  // Frees the last page of the first run and the first page of the second in one call. One page is
  // left at either end, hence two leaks.
  ASSERT_EQ(bs()->FreePages(a + 4096, 2), EFI_SUCCESS);
  EXPECT_EQ(fw().leaks().size(), 2u);
  ASSERT_EQ(bs()->FreePages(a, 1), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePages(b + 4096, 1), EFI_SUCCESS);
  EXPECT_TRUE(fw().leaks().empty());
}

TEST_F(Memory, test_chosen_map) {
  fw().set_memory_map({
      {EfiConventionalMemory, B + 0x100000, 16, EFI_MEMORY_WB},
      {EfiConventionalMemory, B, 16, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE},
      {EfiMemoryMappedIO, 0x09000000, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
  });
  auto map = read_map();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].PhysicalStart, 0x09000000u) << "sorted";
  EFI_PHYSICAL_ADDRESS a = B + 16 * 4096 - 1;
  ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &a), EFI_SUCCESS);
  EXPECT_EQ(a, B + 12 * 4096);
  EXPECT_EQ(fw().descriptor_at(a)->Attribute, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE);
  a = 0;
  // 12 pages are left at B and 16 at B + 0x100000: 28 in total, but no single run holds 17.
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 17, &a), EFI_OUT_OF_RESOURCES);

  EXPECT_THROW(fw().set_memory_map({{EfiConventionalMemory, 0x40000000, 1, 0}}), std::invalid_argument);
  EXPECT_THROW(fw().set_memory_map({{EfiConventionalMemory, B, 2, 0}, {EfiLoaderData, B + 4096, 1, 0}}),
               std::invalid_argument);
}

} // namespace
