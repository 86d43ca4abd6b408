// Measurement of the SMBIOS structures that identify the machine (system, baseboard, OEM
// strings) into PCR 1, with LoaderPcrSMBIOS telling later stages that it was done.
#pragma once

#include "efi/efi.h"

namespace mirvane {

constexpr uint32_t EVENT_TAG_SMBIOS_TYPE1 = 0xd5cb7cbc;
constexpr uint32_t EVENT_TAG_SMBIOS_TYPE2 = 0xe0d47bc8;
constexpr uint32_t EVENT_TAG_SMBIOS_TYPE11 = 0xc0b3bd23;

// Measures every type 1, 2 and 11 structure of the firmware's table, in table order,
// when a TPM or CC measurement protocol is there and no earlier stage set
// LoaderPcrSMBIOS; sets LoaderPcrSMBIOS to "1" when anything was measured.
void measure_smbios();

// Measures one whole structure (formatted area and strings, `size` bytes) when its type
// is 1, 2 or 11; *measured becomes true when the event reached a register.
void measure_smbios_object(const void *structure, size_t size, bool *measured);

// One tagged event into PCR 1; a failure is logged. *measured becomes true when the
// event reached a register and is never set back to false.
void measure_smbios_raw(const void *data, size_t size, uint32_t event_tag, const char16_t *description,
                        bool *measured);

}  // namespace mirvane
