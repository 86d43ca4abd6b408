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

// True when an address range lies inside the virt machine's RAM window.
bool in_ram(uint64_t address, uint64_t size);

// True when a runtime region of that memory map has a virtual address other than its
// physical one: the runtime services then expect a mapping the probe does not have.
bool runtime_virtual_map_set();

// The runtime services table of the system table at system_table, checked; 0 if none.
uint64_t runtime_services(uint64_t system_table);

}  // namespace probe
