// Pool allocation: memory types, refusals, leak accounting and bad frees.
#include "firmware/fake_firmware.h"

namespace {

using fake::fw;

// Checks how the fake firmware's pool hands out typed blocks, refuses bad requests and reports
// what was not freed. Tests allocate and free through the boot services, then read the outcome
// from fw(): pool types, leaks and recorded problems. The last test runs a small routine under a
// failure sweep to show that a leak on an error path is tied to the call that failed.
class Pool : public fake::FirmwareTest {};

TEST_F(Pool, tracks_blocks_with_their_type_until_freed) {
  expect_no_leaks();
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 100, &a), EFI_SUCCESS);
  // A zero-byte request still yields a block with a type, which counts as a leak until freed.
  ASSERT_EQ(bs()->AllocatePool(EfiACPIReclaimMemory, 0, &b), EFI_SUCCESS);
  EXPECT_EQ(fw().pool_type(a), EfiLoaderData);
  EXPECT_EQ(fw().pool_type(b), EfiACPIReclaimMemory);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  auto leaks = fw().leaks();
  ASSERT_EQ(leaks.size(), 2u);
  EXPECT_NE(fake::describe(leaks).find("leaked pool"), std::string::npos);
  EXPECT_EQ(bs()->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(fw().pool_blocks(), 0u);
}

TEST_F(Pool, refuses_bad_types_and_null_out_pointer) {
  void *p = nullptr;
  // Free and persistent memory cannot be asked for, nor can the reserved numbers from
  // EfiMaxMemoryType to 0x6fffffff, tried here at both ends.
  for (UINT32 type : {UINT32(EfiConventionalMemory), UINT32(EfiPersistentMemory), UINT32(EfiMaxMemoryType),
                      0x6fffffffu})
    EXPECT_EQ(bs()->AllocatePool(EFI_MEMORY_TYPE(type), 8, &p), EFI_INVALID_PARAMETER) << type;
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->AllocatePool(EFI_MEMORY_TYPE(0x80000001), 8, &p), EFI_SUCCESS); // OS range
  EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
}

TEST_F(Pool, double_free_is_refused_and_recorded) {
  void *p = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw().problems().size(), 1u);
  fw().clear_problems();
}

TEST_F(Pool, injected_failure_allocates_nothing) {
  fw().fail_at("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  void *p = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(fw().leaks().empty());
}

} // namespace

namespace {

// A routine with one cleanup bug: it leaks its first block when the second allocation fails.
EFI_STATUS allocate_two(bool leaky) {
  EFI_BOOT_SERVICES *bs = fw().boot_services();
  void *a = nullptr, *b = nullptr;
  // EFI_SUCCESS is 0, so only a failure enters the branch; no block is held yet at this point.
  if (EFI_STATUS st = bs->AllocatePool(EfiLoaderData, 8, &a)) return st;
  if (EFI_STATUS st = bs->AllocatePool(EfiLoaderData, 8, &b)) {
    if (!leaky) (void)bs->FreePool(a);
    return st;
  }
  (void)bs->FreePool(b);
  (void)bs->FreePool(a);
  return EFI_SUCCESS;
}

TEST_F(Pool, sweep_fails_each_call_in_turn_and_finds_the_leak) {
  for (bool leaky : {false, true}) {
    std::vector<unsigned> leaking_runs;
    std::vector<EFI_STATUS> results;
    unsigned calls = fake::sweep_failures("AllocatePool", EFI_OUT_OF_RESOURCES, [] {}, [&](unsigned k) {
      results.push_back(allocate_two(leaky));
      // Run 1 fails before a block is held, run 2 fails while the first is held, and run 3 has no
      // call left to fail. So only k = 2 can leak, and only with leaky set.
      if (!fw().leaks().empty()) leaking_runs.push_back(k);
    });
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}));
    EXPECT_EQ(leaking_runs, leaky ? std::vector<unsigned>{2} : std::vector<unsigned>{}) << leaky;
  }
}

} // namespace
