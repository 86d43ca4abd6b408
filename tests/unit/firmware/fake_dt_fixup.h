// EFI_DT_FIXUP_PROTOCOL for the fake firmware ("DtFixup.Fixup"): records each call, asks
// for more room while the buffer offered is smaller than `needed`, and otherwise marks
// the tree by writing `stamp` at its end (inside the room offered).
#pragma once

#include <efi/dt-fixup.h>

#include <cstdint>
#include <vector>

namespace fake {

struct dt_fixup_call {
  void *fdt;
  UINTN buffer_size;  // the room the caller offered
  UINT32 flags;
  std::vector<uint8_t> fdt_bytes;  // the first min(buffer_size, 64) bytes as handed in
};

struct dt_fixup {
  EFI_DT_FIXUP_PROTOCOL protocol;  // first, so the protocol pointer finds the record
  UINTN needed = 0;                // room the fixed-up tree takes; 0: whatever is offered
  bool always_too_small = false;   // answer every call with EFI_BUFFER_TOO_SMALL
  uint32_t stamp = 0;              // written into the last 4 bytes offered, when not 0
  std::vector<dt_fixup_call> calls;
};

// Installs the protocol on a new handle; the record stays valid until the reset.
dt_fixup *install_dt_fixup();

}  // namespace fake
