// The globals every component of tovak reads: the system table, the options taken from
// the command line and the message threshold.
#pragma once

#include "efi/efi.h"

namespace tovak {

// Stored first thing by zimg_entry. Boot services are always reached through it, so code
// that runs after ExitBootServices sees the NULL the firmware leaves in BootServices.
extern EFI_SYSTEM_TABLE *ST;

// Options the stub itself acts on, set by parse_cmdline_options (all zero at load).
struct stub_options {
  UINT8 nosoftreserve;
  UINT8 nokaslr;
  UINT8 noinitrd;
  INT32 mem_encrypt;  // 1 on, -1 off, 0 not given
  UINT8 nochunk;
  UINT8 novamap;
  UINT8 disable_early_pci_dma;
};
extern stub_options StubOptions;

// Messages whose level is below it are printed. 5 at load; "quiet" sets 3, "efi=debug" 10.
constexpr INT32 DEFAULT_LOG_LEVEL = 5;
extern INT32 log_level;

}  // namespace tovak
