// The recorded CPU of the host build, for the unit tests.
#pragma once

#include "arch/cpu.h"

namespace tovak {

struct host_cpu_state {
  UINT64 ctr_el0 = 0x8444c004;  // 64-byte lines, IDC clear
  UINT64 clidr_el1 = 0x0a200023;  // LoC 1, LoUIS 1
  UINT64 dc_civac_count = 0, dc_civac_first = 0, dc_civac_last = 0;
  UINT64 ic_ialluis_count = 0, dsb_count = 0, isb_count = 0;

  const UINT8 *payload = nullptr;  // zstd frame + 4-byte trailer
  UINTN payload_size = 0;
  UINT32 kernel_code_size = 0;

  bool entered = false;
  UINT64 entry = 0, fdt = 0;
  // Called by enter_kernel instead of jumping; a test leaves through it (longjmp or exit).
  void (*on_enter_kernel)() = [] {};
};
extern host_cpu_state host_cpu;

}  // namespace tovak
