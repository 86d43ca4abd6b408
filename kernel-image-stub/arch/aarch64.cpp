// AArch64 system registers, cache maintenance and the payload's position.
#include "arch/cpu.h"

// Defined by the image's payload object: the zstd frame followed by its size trailer, and
// the kernel's code size.
extern "C" const UINT8 zimg_payload[];
extern "C" const UINT8 zimg_payload_end[];
extern "C" const UINT32 zimg_kernel_code_size;

namespace tovak {

UINT64 read_ctr_el0() {
  UINT64 v;
  asm volatile("mrs %0, ctr_el0" : "=r"(v));
  return v;
}

UINT64 read_clidr_el1() {
  UINT64 v;
  asm volatile("mrs %0, clidr_el1" : "=r"(v));
  return v;
}

void dc_civac(UINT64 address) { asm volatile("dc civac, %0" ::"r"(address) : "memory"); }
void ic_ialluis() { asm volatile("ic ialluis" ::: "memory"); }
void dsb_ish() { asm volatile("dsb ish" ::: "memory"); }
void isb() { asm volatile("isb" ::: "memory"); }

const UINT8 *payload_start() { return zimg_payload; }
UINTN payload_size_with_trailer() { return UINTN(zimg_payload_end - zimg_payload); }
UINT32 build_kernel_code_size() { return zimg_kernel_code_size; }

}  // namespace tovak
