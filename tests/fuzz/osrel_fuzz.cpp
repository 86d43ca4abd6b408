// The image identity from the .osrel section's text (IMAGE_ID, else the last ID).
// Input: the section's bytes.
// -max_len=65536
#include <cstring>

#include "boot/boot-secret.h"
#include "boot/util.h"
#include "fuzz-machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  fuzz::boot_machine({.smbios = false});
  fuzz::aligned_input osrel(data, size);
  char *id = pick_id(reinterpret_cast<const char *>(osrel.data()), osrel.size());
  if (!id) __builtin_trap();
  mirvane::free(id);
  fuzz::expect_clean_firmware();
  return 0;
}
