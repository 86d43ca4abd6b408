// EFI_SMBIOS_PROTOCOL over a list of structures a test supplies ("Smbios.GetNext").
#pragma once

#include <efi/smbios-protocol.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

// One structure: the formatted area (its first byte the type, its second the length;
// the handle is filled in) and its strings.
struct smbios_structure {
  std::vector<uint8_t> formatted;
  std::vector<std::string> strings;
};

// Installs the protocol serving these structures, in order.
void install_smbios(std::vector<smbios_structure> structures);

// A type-4 (processor information) structure of SMBIOS 3 length with the given Processor
// ID and Processor Version (string 1; none when empty).
smbios_structure smbios_processor(uint64_t processor_id, const std::string &version);

}  // namespace fake
