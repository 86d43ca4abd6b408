// The check every harness makes after its input: the fake firmware saw no misuse and holds
// nothing the product allocated.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "firmware/fake_firmware.h"

namespace fuzz {

// Aborts (a finding) when the input left pool, pages or events allocated, or the fake
// recorded a misuse of the firmware.
inline void expect_clean_firmware() {
  const auto &problems = fake::fw().problems();
  if (!problems.empty()) {
    fprintf(stderr, "firmware misuse: %s\n", problems.front().c_str());
    abort();
  }
  auto leaks = fake::fw().leaks();
  if (!leaks.empty()) {
    const fake::allocation &a = leaks.front();
    fprintf(stderr, "left allocated: %zu allocation(s), the first of kind %d at 0x%llx, size %llu\n", leaks.size(),
            int(a.kind), (unsigned long long)a.address, (unsigned long long)a.size);
    abort();
  }
}

}  // namespace fuzz
