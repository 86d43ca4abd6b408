// The fake's own machinery: table setup, fault injection, problem records, small services.
#include "firmware/fake_state.h"

#include <cstring>
#include <stdexcept>

namespace {

using fake::fw;

// Checks what the service tests rely on: the tables that reset builds, the per-service call
// counts, the faults that fail_at plants and the problem list. Most tests call a service through
// the guest's tables and then ask fw() what was recorded. Stall serves as the probe in many of
// them because its effect, the time waited, shows whether a call really ran. The last two tests
// cover a stall loop that passes the halt limit.
class Core : public fake::FirmwareTest {};

TEST_F(Core, reset_builds_tables_with_valid_crcs) {
  EFI_SYSTEM_TABLE *st = fw().system_table();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EFI_TABLE_HEADER copy = st->Hdr;
  UINT32 want = copy.CRC32;
  // The checksum is defined with its own field set to zero, so the field is cleared for the
  // calculation and then restored from the saved value.
  st->Hdr.CRC32 = 0;
  UINT32 got = 0;
  ASSERT_EQ(st->BootServices->CalculateCrc32(st, sizeof *st, &got), EFI_SUCCESS);
  st->Hdr.CRC32 = want;
  EXPECT_EQ(got, want);
  EXPECT_EQ(fw().loaded_image()->SystemTable, st);
}

TEST_F(Core, reset_drops_state_but_keeps_hooks) {
  // Static because the hook lambda captures nothing. It is set to 0 explicitly since a static
  // keeps its value if the test runs again in one process.
  static int runs;
  runs = 0;
  fw().on_reset([] { runs++; });
  void *p = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  // Together with the unfreed pool block, this leaves a leak, a pending fault and a call count for
  // reset to clear.
  fw().fail_at("Stall", 1, EFI_DEVICE_ERROR);
  fw().reset();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(fw().leaks().empty());
  EXPECT_FALSE(fw().fault_pending());
  EXPECT_EQ(fw().calls("AllocatePool"), 0u);
  fw().reset();
  EXPECT_EQ(runs, 2);
}

TEST_F(Core, fail_at_fails_exactly_the_nth_call_from_now) {
  ASSERT_EQ(bs()->Stall(1), EFI_SUCCESS);
  // Counting starts here, so the earlier Stall does not matter: the next call succeeds and the one
  // after it fails. All four calls are counted, but only three add their microsecond.
  fw().fail_at("Stall", 2, EFI_DEVICE_ERROR);
  EXPECT_TRUE(fw().fault_pending());
  EXPECT_EQ(bs()->Stall(1), EFI_SUCCESS);
  EXPECT_EQ(bs()->Stall(1), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs()->Stall(1), EFI_SUCCESS);
  EXPECT_FALSE(fw().fault_pending());
  EXPECT_EQ(fw().calls("Stall"), 4u);
  EXPECT_EQ(fw().stalled_us(), 3u) << "the failed Stall did not wait";
}

TEST_F(Core, fail_at_rejects_unknown_services_but_accepts_registered_ones) {
  // A misspelled service name throws at once; otherwise the fault would never fire and the test
  // would pass for no reason. The call number counts from 1, so 0 is rejected as well.
  EXPECT_THROW(fw().fail_at("AllocatePol", 1, EFI_OUT_OF_RESOURCES), std::invalid_argument);
  EXPECT_THROW(fw().fail_at("AllocatePool", 0, EFI_OUT_OF_RESOURCES), std::invalid_argument);
  fw().register_services({"Thing.Frob"});
  fw().fail_at("Thing.Frob", 1, EFI_NO_MEDIA);
  EXPECT_EQ(fw().enter("Thing.Frob"), EFI_NO_MEDIA);
}

TEST_F(Core, boot_service_after_exit_is_a_problem) {
  // Sets only the flag. A real ExitBootServices would also clear the BootServices pointer in the
  // system table.
  fw().state().exited = true;
  EXPECT_EQ(bs()->Stall(1), EFI_UNSUPPORTED);
  ASSERT_EQ(fw().problems().size(), 1u);
  EXPECT_NE(fw().problems()[0].find("Stall"), std::string::npos);
  fw().clear_problems();
}

TEST_F(Core, crc32_copy_set_stall_and_counters) {
  UINT32 crc = 0;
  ASSERT_EQ(bs()->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  // The standard check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(crc, 0xcbf43926u);
  EXPECT_EQ(bs()->CalculateCrc32("x", 0, &crc), EFI_INVALID_PARAMETER);

  char buf[] = "abcdef";
  // Moves "abcd" one place right. A plain forward byte copy would reread what it had just written
  // and give "aaaaaf".
  bs()->CopyMem(buf + 1, buf, 4); // overlapping
  EXPECT_STREQ(buf, "aabcdf");
  bs()->SetMem(buf, 3, 'z');
  EXPECT_STREQ(buf, "zzzcdf");

  ASSERT_EQ(bs()->Stall(250), EFI_SUCCESS);
  ASSERT_EQ(bs()->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(fw().stalls(), (std::vector<UINTN>{250, 1000}));
  // 250 + 1000 microseconds are 1250, or 12500 units of 100 ns.
  EXPECT_EQ(fw().now_100ns(), 12500u);

  fw().set_monotonic_count(41);
  UINT64 a = 0, b = 0;
  ASSERT_EQ(bs()->GetNextMonotonicCount(&a), EFI_SUCCESS);
  ASSERT_EQ(bs()->GetNextMonotonicCount(&b), EFI_SUCCESS);
  // The call returns the current count and then advances it, so the value just set comes out
  // first.
  EXPECT_EQ(a, 41u);
  EXPECT_EQ(b, 42u);

  EFI_TIME t{};
  ASSERT_EQ(rt()->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2026);
  EXPECT_EQ(rt()->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Core, unmodelled_services_answer_unsupported) {
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(bs()->LoadImage(0, fw().image_handle(), nullptr, nullptr, 0, &h), EFI_UNSUPPORTED);
  EXPECT_EQ(fw().calls("LoadImage"), 1u);
}

} // namespace

namespace {

TEST_F(Core, a_stall_loop_ends_as_a_halt) {
  fw().set_halt_after_us(1000);
  fw().halt_throws(true);
  unsigned loops = 0;
  EXPECT_THROW(
      for (;;) {
        (void)bs()->Stall(300);
        loops++;
      },
      fake::halted);
  // Three stalls reach 900 microseconds. The fourth would make 1200, past the limit of 1000, so it
  // throws before loops is incremented and its time is not added.
  EXPECT_EQ(loops, 3u);
  EXPECT_EQ(fw().stalled_us(), 900u);
}

TEST_F(Core, a_stall_loop_aborts_by_default) {
  fw().set_halt_after_us(10);
  // The death test runs the statement in a child process, so the abort does not end the test run.
  EXPECT_DEATH((void)bs()->Stall(11), "halted in a loop");
}

} // namespace
