// What the decompression benchmark hands a decoder image through its load options, and
// what the decoder writes back: one zstd frame decompressed once, timed with the
// generic timer.
#pragma once

#include "efi/efi.h"

namespace bench {

constexpr UINT64 DECODE_JOB_MAGIC = 0x626f6a65646f637aull;  // "zcodejob"

struct decode_job {
  UINT64 magic;
  const void *src;
  UINT64 src_size;  // the frame alone, without the size trailer
  void *dst;
  UINT64 dst_capacity;
  // Written by the decoder:
  UINT64 ticks;     // CNTVCT_EL0 ticks of the decompression call alone
  UINT64 produced;  // bytes produced, or zstd's error result
  UINT64 failed;    // 1 when zstd reported an error (produced is then its error code)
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
