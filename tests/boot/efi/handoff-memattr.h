// The recording EFI_MEMORY_ATTRIBUTE_PROTOCOL that memattr-launcher installs and the
// test kernel reads back: the protocol, then a log of every Set/Clear call. The pages'
// attributes are left as they are (AAVMF has no such protocol to forward to).
#pragma once

#include "efi/memory-attribute.h"
#include "lib/testefi.h"

namespace testefi {

constexpr UINT64 MEMATTR_RECORDER_MAGIC = 0x726f6365726d656dULL;  // "memrecor"
constexpr UINT32 MEMATTR_RECORDER_CAPACITY = 64;
constexpr UINT32 MEMATTR_CALL_SET = 1;
constexpr UINT32 MEMATTR_CALL_CLEAR = 2;

struct memattr_call {
  UINT32 kind;
  UINT64 base;
  UINT64 length;
  UINT64 attributes;
};

struct memattr_recorder {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL proto;
  UINT64 magic;
  UINT32 count;
  memattr_call calls[MEMATTR_RECORDER_CAPACITY];
};

// One line "@@<tag> <set|clear> <base> <length> <attributes>" per recorded call.
inline void print_memattr_log(const char *tag, const memattr_recorder &rec) {
  for (UINT32 i = 0; i < rec.count && i < MEMATTR_RECORDER_CAPACITY; i++) {
    print("@@");
    print(tag);
    print(rec.calls[i].kind == MEMATTR_CALL_SET ? " set " : " clear ");
    print_hex(rec.calls[i].base);
    print(" ");
    print_hex(rec.calls[i].length);
    print(" ");
    print_hex(rec.calls[i].attributes);
    print("\n");
  }
}

}  // namespace testefi
