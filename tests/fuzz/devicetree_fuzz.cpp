// A device-tree blob from the image (.dtb, .dtbauto): the root "compatible" reader behind
// the match against the firmware's tree, bounded by the blob's size.
// Input: the blob.
// -max_len=1048576 (a tree of 1 MiB)
#include <cstring>

#include "boot/devicetree.h"
#include "fuzz-machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  fuzz::boot_machine({.smbios = false});
  fuzz::aligned_input blob(data, size);
  (void)devicetree_match_by_compatible(blob.data(), blob.size(), fuzz::FIRMWARE_COMPATIBLE);
  // A blob that lies at an address that is not 4-aligned is refused, never read.
  if (size > 1) (void)devicetree_match_by_compatible(blob.data() + 1, blob.size() - 1, fuzz::FIRMWARE_COMPATIBLE);
  fuzz::expect_clean_firmware();
  return 0;
}
