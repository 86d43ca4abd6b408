// How the decompression benchmark's driver and its decoder images meet. A decoder is a
// boot-service driver: started once, it stores its decode function in the decoder_entry
// that its load options point to and stays resident, so the driver calls every decoder
// in turn without loading images between the rounds. Each call decompresses one zstd
// frame and times it with the generic timer.
#pragma once

#include "efi/efi.h"

namespace bench {

constexpr UINT64 DECODER_ENTRY_MAGIC = 0x7972746e65646f63ull;  // "codentry"

struct decode_job {
  const void *src;
  UINT64 src_size;  // the frame alone, without the size trailer
  void *dst;
  UINT64 dst_capacity;
  // Written by the decoder:
  UINT64 ticks;     // CNTVCT_EL0 ticks of the decompression call alone
  UINT64 produced;  // bytes produced, or zstd's error result
  UINT64 failed;    // 1 when zstd reported an error (produced is then its error code)
};

struct decoder_entry {
  UINT64 magic;
  EFI_STATUS(EFIAPI *decode)(decode_job *job);  // set by the decoder
};

inline UINT64 timer_ticks() {
  UINT64 v;
  asm volatile("isb; mrs %0, cntvct_el0" : "=r"(v)::"memory");
  return v;
}

inline UINT64 timer_frequency() {
  UINT64 v;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
  return v;
}

}  // namespace bench
