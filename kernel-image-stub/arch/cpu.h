// What only the CPU and the image build can give: system registers, cache maintenance,
// the payload's link-time position and the jump into the kernel. arch/aarch64*.cpp is the
// target's, arch/host*.cpp records the same calls for the unit tests.
#pragma once

#include "efi/efi.h"

namespace tovak {

UINT64 read_ctr_el0();
UINT64 read_clidr_el1();
void dc_civac(UINT64 address);  // clean and invalidate one line to the point of coherency
void ic_ialluis();              // whole instruction cache, inner shareable
void dsb_ish();
void isb();

// The compressed payload as linked into .text: its first byte and the bytes up to the end
// of the size trailer behind it.
const UINT8 *payload_start();
UINTN payload_size_with_trailer();

// The code part of the decompressed kernel, written by the image build.
UINT32 build_kernel_code_size();

// Branch with link to entry with x0 = fdt, x1..x3 = 0; traps if the kernel returns.
[[noreturn]] void enter_kernel(UINT64 entry, UINT64 fdt);

}  // namespace tovak
