// Page allocation: random slots over hand-made memory maps, aligned allocations below a
// limit, and first fit above an address.
#include "pages.h"

#include <vector>

#include "firmware/fake_firmware.h"
#include "stub_fixture.h"
#include "globals.h"

namespace {

using fake::fw;

constexpr uint64_t B = fake::Firmware::arena_base;
constexpr uint64_t K64 = 0x10000;
constexpr uint64_t M1 = 0x100000;
constexpr uint64_t M2 = 0x200000;
constexpr uint64_t MAXA = 0xffffffffffff;

fake::memory_range conv(uint64_t start, uint64_t bytes, uint64_t attr = EFI_MEMORY_WB) {
  return {EfiConventionalMemory, start, bytes / EFI_PAGE_SIZE, attr};
}

class PagesTest : public StubTest {
 protected:
  void SetUp() override {
    StubTest::SetUp();
    expect_no_leaks();
  }
  // Places size bytes with the seed; returns the slot (0 on failure) and frees it again.
  uint64_t place(uint32_t seed, uint64_t size = K64, uint64_t align = K64) {
    EFI_PHYSICAL_ADDRESS a = 0;
    EFI_STATUS s = tovak::alloc_random_slot(size, align, &a, seed, EfiLoaderCode, 0, MAXA);
    if (EFI_ERROR(s)) return 0;
    EXPECT_EQ(fake::fw().descriptor_at(a)->Type, EfiLoaderCode);
    tovak::pages_free(size, a);
    return a;
  }
};

// 16 slots of 64 KiB at B+1M, then 32 at B+3M; a reserved gap between.
std::vector<fake::memory_range> two_regions(uint64_t first_attr = EFI_MEMORY_WB) {
  return {conv(B + M1, M1, first_attr), {EfiReservedMemoryType, B + M2, M1 / EFI_PAGE_SIZE, 0}, conv(B + 3 * M1, M2)};
}

TEST_F(PagesTest, SeedPicksTheSlot) {
  fake::fw().set_memory_map(two_regions());
  EXPECT_EQ(place(0), B + M1);
  EXPECT_EQ(place(0xffffffff), B + 3 * M1 + M2 - K64);
  EXPECT_EQ(place(0x80000000), B + 3 * M1 + 8 * K64);  // slot 24 of 48
  EXPECT_EQ(place(0, K64, M2), B + 4 * M1);            // 2 MiB alignment: one slot
  EXPECT_EQ(place(0xffffffff, K64, M2), B + 4 * M1);
  EXPECT_EQ(place(0, M2, M2), 0u);  // a whole 2 MiB fits no aligned place
}

TEST_F(PagesTest, MirroredMemoryIsPreferred) {
  auto map = two_regions();
  map.push_back(conv(B + 8 * M1, K64, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE));
  fake::fw().set_memory_map(map);
  EXPECT_EQ(place(0), B + 8 * M1);
  EXPECT_EQ(place(0xffffffff), B + 8 * M1);
}

TEST_F(PagesTest, SoftReservedAndHotPluggableMemory) {
  fake::fw().set_memory_map(two_regions(EFI_MEMORY_WB | EFI_MEMORY_SP));
  EXPECT_EQ(place(0), B + 3 * M1);
  tovak::StubOptions.nosoftreserve = 1;
  EXPECT_EQ(place(0), B + M1);

  fake::fw().set_memory_map(two_regions(EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE));
  EXPECT_EQ(place(0), B + 3 * M1);
}

TEST_F(PagesTest, RegionsTooSmallAfterAlignmentGiveNoSlot) {
  // 64 KiB starting 32 KiB past a boundary holds no aligned 64 KiB slot.
  fake::fw().set_memory_map({conv(B + 0x8000, K64), conv(B + M1, K64)});
  EXPECT_EQ(place(0), B + M1);
  EXPECT_EQ(place(0xffffffff), B + M1);

  fake::fw().set_memory_map({conv(B + 0x8000, K64)});
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(tovak::alloc_random_slot(K64, K64, &a, 0, EfiLoaderCode, 0, MAXA), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(a, 0u);
}

TEST_F(PagesTest, SizesAreRoundedTo64KiB) {
  fake::fw().set_memory_map({conv(B + 0x100 * M1, 0x100 * M1)});
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(tovak::alloc_random_slot(80084992, K64, &a, 0, EfiLoaderCode, 0, MAXA), EFI_SUCCESS);
  auto leaks = fake::fw().leaks();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].size, 19552u);
  tovak::pages_free(80084992, a);

  ASSERT_EQ(tovak::pages_alloc(95960, &a, ~uint64_t(0)), EFI_SUCCESS);
  leaks = fake::fw().leaks();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].size, 32u);
  EXPECT_EQ(a % K64, 0u);
  EXPECT_LT(a, 1ull << 48);
  tovak::pages_free(95960, a);
  tovak::pages_free(0, a);  // nothing
}

// The firmware may refuse a counted slot although its map shows it free (AAVMF keeps the
// first 32 KiB of its topmost 31-page descriptor back): the next lower slot clear of it is
// taken, from the first slot on to the highest, and after 16 refusals the search ends.
TEST_F(PagesTest, RefusedSlotGivesWayToTheNextLowerClearOfIt) {
  constexpr uint64_t T = B + 16 * M1;  // the topmost conventional descriptor, 31 pages
  auto aavmf_top = [] {
    auto map = two_regions();
    map.push_back(conv(T, 0x1f000));
    map.push_back({EfiBootServicesCode, T + 0x1f000, 1, EFI_MEMORY_WB});
    return map;
  };
  auto with_mirrored = [] {
    auto map = two_regions();
    map.push_back(conv(B + 8 * M1, 2 * K64, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE));
    return map;
  };
  std::vector<fake::memory_range> single_slots;  // 20 one-slot regions, 1 MiB apart
  for (uint64_t i = 0; i < 20; i++) single_slots.push_back(conv(B + (i + 1) * M1, K64));
  constexpr uint64_t TOP_OF_TWO = B + 3 * M1 + M2 - K64;  // highest slot of two_regions()
  struct refused_case {
    const char *name;
    std::vector<fake::memory_range> map;
    uint64_t withheld, withheld_pages;
    uint32_t seed;
    uint64_t size;
    uint64_t want;  // 0: none given
    unsigned tries;
  };
  const refused_case cases[] = {
      {"highest_slot_refused", aavmf_top(), T, 8, 0xffffffff, K64, TOP_OF_TWO, 2},
      {"held_pages_behind_the_slot", aavmf_top(), T + K64, 8, 0xffffffff, K64, T, 1},
      {"first_slot_wraps_to_the_highest", two_regions(), B + M1, 1, 0, K64, TOP_OF_TWO, 2},
      {"mirrored_memory_only", with_mirrored(), B + 8 * M1, 1, 0, K64, B + 8 * M1 + K64, 2},
      // A 1 MiB kernel: the slots that overlap the refused one are passed over.
      {"slots_overlapping_the_refused_one", {conv(B + M1, 4 * M1)}, B + 4 * M1 + 0x8000, 1, 0xffffffff, M1,
       B + 3 * M1, 2},
      {"sixteen_refusals_end_the_search", single_slots, B + M1, 20 * M1 / EFI_PAGE_SIZE, 0xffffffff, K64, 0, 16},
  };
  for (const refused_case &c : cases) {
    fw().reset();
    tovak::ST = st();
    fw().set_memory_map(c.map);
    fw().withhold_pages(c.withheld, c.withheld_pages);
    EXPECT_EQ(place(c.seed, c.size), c.want) << c.name;
    EXPECT_EQ(fw().calls("AllocatePages"), c.tries) << c.name;
  }
}

TEST_F(PagesTest, RandomSlotFailuresOtherThanNotFoundEndTheSearch) {
  fake::fw().set_memory_map(two_regions());
  EFI_PHYSICAL_ADDRESS a = 0;
  fake::fw().fail_at("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(tovak::alloc_random_slot(K64, K64, &a, 0, EfiLoaderCode, 0, MAXA), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fake::fw().calls("AllocatePages"), 1u);

  fake::fw().set_memory_map({conv(B + M1, M2)});
  fake::fw().withhold_pages(B + M1, M2 / EFI_PAGE_SIZE);
  EXPECT_EQ(tovak::alloc_random_slot(K64, K64, &a, 0, EfiLoaderCode, 0, MAXA), EFI_NOT_FOUND);
  EXPECT_EQ(a, 0u);

  fake::fw().fail_at("GetMemoryMap", 1, EFI_DEVICE_ERROR);
  EXPECT_TRUE(EFI_ERROR(tovak::alloc_random_slot(K64, K64, &a, 0, EfiLoaderCode, 0, MAXA)));
}

TEST_F(PagesTest, MaximumBoundsTheSlots) {
  fake::fw().set_memory_map(two_regions());
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(tovak::alloc_random_slot(K64, K64, &a, 0xffffffff, EfiLoaderCode, 0, B + M2 - 1), EFI_SUCCESS);
  EXPECT_EQ(a, B + M2 - K64);
  tovak::pages_free(K64, a);
  ASSERT_EQ(tovak::alloc_random_slot(K64, K64, &a, 0, EfiLoaderCode, B + 3 * M1 + 1, MAXA), EFI_SUCCESS);
  EXPECT_EQ(a, B + 3 * M1 + K64);
  tovak::pages_free(K64, a);
}

TEST_F(PagesTest, AlignedAllocationGivesTheSurplusBack) {
  // The top region ends 12 KiB past a 64 KiB boundary: the firmware's top-down choice is
  // unaligned, so pages in front of and behind the aligned block go back.
  fake::fw().set_memory_map({conv(B + M1, 0x23000)});
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(tovak::alloc_aligned_pages_below(K64, &a, MAXA, K64, EfiLoaderData), EFI_SUCCESS);
  EXPECT_EQ(a, B + M1 + K64);
  auto leaks = fake::fw().leaks();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].address, a);
  EXPECT_EQ(leaks[0].size, 16u);
  tovak::pages_free(K64, a);

  // Aligned from the start: only the pages behind go back.
  fake::fw().set_memory_map({conv(B + M1, 0x2f000)});
  ASSERT_EQ(tovak::alloc_aligned_pages_below(K64, &a, MAXA, K64, EfiLoaderData), EFI_SUCCESS);
  EXPECT_EQ(a, B + M1 + K64);
  EXPECT_EQ(fake::fw().leaks().size(), 1u);
  tovak::pages_free(K64, a);

  fake::fw().fail_at("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(tovak::pages_alloc(K64, &a, MAXA), EFI_OUT_OF_RESOURCES);
}

TEST_F(PagesTest, LowestFitAboveAMinimum) {
  fake::fw().set_memory_map(two_regions(EFI_MEMORY_WB | EFI_MEMORY_SP));
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(tovak::alloc_lowest_above(K64, M2, &a, B + 3 * M1 + K64), EFI_SUCCESS);
  EXPECT_EQ(a, B + 4 * M1);
  tovak::pages_free(K64, a);
  EXPECT_EQ(tovak::alloc_lowest_above(M2, M2, &a, B + 4 * M1 + 1), EFI_NOT_FOUND);
}

}  // namespace
