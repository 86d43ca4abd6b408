// Queries of the firmware's HII database.
#pragma once

#include "efi/efi.h"

namespace mirvane {

// The language tag (for instance "en-US") of the current keyboard layout's first
// description, as a new string the caller frees; NULL when there is none to be had
// (the reason is logged at debug level).
char16_t *hii_query_keyboard_layout_language();

}  // namespace mirvane
