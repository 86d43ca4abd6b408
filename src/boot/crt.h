// What the target runtime provides to the rest of the program (crt-target.cpp on the
// firmware, crt-host.cpp in the unit tests).
#pragma once

#include <stdint.h>

namespace mirvane {

// The run-time address the image was loaded at.
uintptr_t image_load_address();

}  // namespace mirvane
