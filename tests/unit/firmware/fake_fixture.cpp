// The GoogleTest fixture and leak description, apart from the firmware itself so that
// programs which use the fake without GoogleTest (fuzzers, tools) need not link it.
#include "fake_firmware.h"

#include <cstdio>

namespace fake {

void FirmwareTest::SetUp() { fw().reset(); }

void FirmwareTest::TearDown() {
  for (const std::string &p : fw().problems()) ADD_FAILURE() << "fake firmware: " << p;
  if (check_leaks_) {
    std::vector<allocation> left = fw().leaks();
    EXPECT_TRUE(left.empty()) << describe(left);
  }
}

std::string describe(const std::vector<allocation> &leaks) {
  static const char *const kinds[] = {"pool", "pages", "event"};
  std::string out;
  char line[128];
  for (const allocation &a : leaks) {
    snprintf(line, sizeof line, "leaked %s at 0x%llx size %llu type %u\n", kinds[a.kind],
             (unsigned long long)a.address, (unsigned long long)a.size, a.memory_type);
    out += line;
  }
  return out;
}

} // namespace fake
