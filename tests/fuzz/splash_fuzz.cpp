// The .splash bitmap drawn on a small screen: header checks, palette, bit fields, row
// conversion with alpha blending, centring and the switch to graphics mode.
// Input: a flags byte (the screen: 8 << (bits 0-1) pixels wide, 8 << (bits 2-3) high;
// bit 4: Apple firmware, whose background is grey), then the bitmap.
// -max_len=1048577 (a bitmap of 1 MiB behind the flags byte)
#include "boot/splash.h"
#include "firmware/fake_console_control.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_gop.h"
#include "fuzz-machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  if (size < 1) return 0;
  fuzz::boot_machine({.smbios = false});
  uint8_t flags = data[0];
  data++, size--;
  fake::install_gop({{8u << (flags & 3), 8u << ((flags >> 2) & 3)}});
  fake::install_console_control(EfiConsoleControlScreenText);
  if (flags & 16) fake::fw().system_table()->FirmwareVendor = const_cast<char16_t *>(u"Apple");

  fuzz::aligned_input bitmap(data, size);
  (void)graphics_splash(bitmap.data(), bitmap.size());
  fuzz::expect_clean_firmware();
  return 0;
}
