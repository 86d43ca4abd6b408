// EFI variables read through the runtime services after ExitBootServices.
#pragma once

#include <stdint.h>

namespace probe {

// Reports the variables of the loader vendor and the Secure Boot state variables, read
// with the firmware's runtime services of the system table at system_table; skipped
// when a virtual address map was set (the probe runs on the physical identity map).
void report_variables(uint64_t system_table);

}  // namespace probe
