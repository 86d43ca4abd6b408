// SMBIOS structures through EFI_SMBIOS_PROTOCOL, and the one decision tovak takes from
// them: whether this machine needs SetVirtualAddressMap.
#pragma once

#include "efi/efi.h"
#include "efi/smbios-protocol.h"

namespace tovak {

constexpr UINT8 SMBIOS_TYPE_PROCESSOR_INFORMATION = 4;

// The first structure of this type, or NULL (no protocol, no such structure).
const EFI_SMBIOS_TABLE_HEADER *smbios_find_record(UINT8 type);

// String number `number` (1 = the first) of the structure's string area, or NULL.
const char *smbios_record_string(const EFI_SMBIOS_TABLE_HEADER *record, UINT8 number);

// Sets StubOptions.novamap unless the processor record names a platform whose runtime
// services need a virtual address map. Always EFI_SUCCESS.
EFI_STATUS check_vamap_quirk();

}  // namespace tovak
