// The EFI system table's configuration tables, as the probe reports them.
#pragma once

#include <stdint.h>

namespace probe {

// Reports the system table at address (0: none was handed over) and its configuration
// tables, with the contents of those the probe knows.
void report_system_table(uint64_t address);

// Takes the memory map named by the /chosen properties of fdt, so that pointers the
// firmware converted to virtual addresses (after SetVirtualAddressMap) can be followed.
void use_memory_map(const void *fdt);

}  // namespace probe
