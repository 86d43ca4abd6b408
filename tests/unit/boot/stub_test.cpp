// The entry point and the main flow: globals, guard seeding, the failures that end the
// flow, the pause after a failed boot, and the measurement-flag rule.
#include "boot/stub.h"

#include <string>

#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

class Stub : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    // The entry point sets these itself.
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;
  }
};

TEST_F(Stub, measured_flags_combine_as_tri_state) {
  struct flag_case {
    int flag;
    bool measured;
    int want;
  };
  const flag_case cases[] = {
      {MEASURED_NOTHING, true, MEASURED_ALL}, {MEASURED_NOTHING, false, MEASURED_PARTLY},
      {MEASURED_ALL, true, MEASURED_ALL},     {MEASURED_ALL, false, MEASURED_PARTLY},
      {MEASURED_PARTLY, true, MEASURED_PARTLY}, {MEASURED_PARTLY, false, MEASURED_PARTLY},
  };
  for (const flag_case &c : cases) EXPECT_EQ(combine_measured_flag(c.flag, c.measured), c.want) << c.flag;

  int flag = MEASURED_NOTHING;
  for (bool m : {true, true, false, true}) flag = combine_measured_flag(flag, m);
  EXPECT_EQ(flag, MEASURED_PARTLY) << "one unmeasured item keeps the flag at 0 for good";
}

TEST_F(Stub, missing_loaded_image_ends_the_boot_after_the_pause) {
  expect_no_leaks();
  stack_guard = STACK_GUARD_BUILTIN;
  fw().fail_at("HandleProtocol", 1, EFI_UNSUPPORTED);

  EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_UNSUPPORTED);

  EXPECT_EQ(ST, st());
  EXPECT_EQ(BS, bs());
  EXPECT_EQ(RT, rt());
  EXPECT_NE(stack_guard, STACK_GUARD_BUILTIN) << "the guard was seeded";
  std::string out = fw().output_utf8();
  EXPECT_EQ(out.substr(0, 17), "../src/boot/stub:");
  EXPECT_NE(out.find("@run: Error getting a LoadedImageProtocol handle: Unsupported\r\n"), std::string::npos) << out;
  EXPECT_EQ(fw().stalls(), std::vector<UINTN>{2'500'000}) << "one message, 2.5 s";
  EXPECT_EQ(printed_message_count, 0u);
  stack_guard = STACK_GUARD_BUILTIN;
}

}  // namespace
