// The splash picture of the unified image: a Windows bitmap drawn centred on the screen
// of the Graphics Output protocol.
#pragma once

#include "efi/efi.h"

namespace mirvane {

// Clears the whole screen to the background colour (grey on Apple firmware, else black),
// converts the bitmap in content[0, size) to screen pixels, blending it over the
// background where it has an alpha channel, switches the console to graphics mode and
// draws the picture centred. Logs nothing; a bitmap it does not accept leaves the screen
// untouched. content must not be NULL.
[[nodiscard]] EFI_STATUS graphics_splash(const uint8_t *content, size_t size);

}  // namespace mirvane
