// The host twin of the target runtime: the unit tests have no PE image, so the address of
// a fixed object of the test binary stands in for the image's load address.
#include "boot/crt.h"

namespace mirvane {

static const char host_image_anchor = 0;

uintptr_t image_load_address() { return reinterpret_cast<uintptr_t>(&host_image_anchor); }

}  // namespace mirvane
