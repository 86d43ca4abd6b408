// Host twin of the AArch64 bits: records what would have been done.
#include "arch/host.h"

namespace tovak {

// Answers register and payload queries from fields of host_cpu that a test fills in, and turns
// cache maintenance into counters and addresses there. The state is global and nothing here resets
// it, so counts add up across calls.
host_cpu_state host_cpu;

UINT64 read_ctr_el0() { return host_cpu.ctr_el0; }
UINT64 read_clidr_el1() { return host_cpu.clidr_el1; }
void dc_civac(UINT64 address) {
  if (host_cpu.dc_civac_count++ == 0) host_cpu.dc_civac_first = address;
  host_cpu.dc_civac_last = address;
}
void ic_ialluis() { host_cpu.ic_ialluis_count++; }
void dsb_ish() { host_cpu.dsb_count++; }
void isb() { host_cpu.isb_count++; }

const UINT8 *payload_start() { return host_cpu.payload; }
UINTN payload_size_with_trailer() { return host_cpu.payload_size; }
UINT32 build_kernel_code_size() { return host_cpu.kernel_code_size; }

void enter_kernel(UINT64 entry, UINT64 fdt) {
  host_cpu.entered = true;
  host_cpu.entry = entry;
  host_cpu.fdt = fdt;
  // The hook has to leave by itself, because returning from it ends in the trap.
  host_cpu.on_enter_kernel();
  __builtin_trap();
}

}  // namespace tovak
