// The ".hwids" table: 28-byte device records (descriptor, CHID, name and match-string
// offsets), a terminating record of 28 zero bytes, then a pool of NUL-terminated strings
// that the offsets point into (offsets count from the start of the table).
//
// It is written from a text description, one "[device]" block per device:
//
//   # lines starting with "#" are comments; blank lines are ignored
//   [device]
//   name = ACME Frobnicator 3      display name (optional)
//   type = devicetree              devicetree (the default) or uefi-fw
//   compatible = acme,frob3        the device tree's root "compatible" (type devicetree)
//   fwid = acme-frob3-fw           the firmware blob id (type uefi-fw)
//   chid = 5a1e...-...             a CHID given directly (may repeat)
//   manufacturer = ACME            SMBIOS type 1 Manufacturer
//   family = Frob                  SMBIOS type 1 Family
//   product-name = Frob 3          SMBIOS type 1 Product Name
//   sku = F3-01                    SMBIOS type 1 SKU Number
//   baseboard-manufacturer = ACME  SMBIOS type 2 Manufacturer
//   baseboard-product = FB3        SMBIOS type 2 Product
//   edid-panel = ABC0a1b           the panel id: EDID manufacturer letters, product code
//   chid-types = 3 4 5             which CHID types to compute (default: every type the
//                                  stub tries whose fields are all given)
//
// A value is the rest of the line after '=', without surrounding blanks; it may be empty.
// Every device gets one record per CHID, given ones first, then computed ones in the
// order the stub tries them; a device without any CHID or match string is refused.
#pragma once

#include <string>
#include <vector>

#include "bytes.h"
#include "chid.h"
#include "status.h"

namespace tools {

constexpr uint32_t HWID_RECORD_DEVICETREE = 1;
constexpr uint32_t HWID_RECORD_UEFI_FW = 2;
constexpr uint32_t HWID_RECORD_SIZE = 28;

struct hwid_device {
  std::string name;    // empty: no name
  uint32_t type = HWID_RECORD_DEVICETREE;
  std::string match;   // "compatible" or firmware id
  std::vector<guid> chids;
};

// Parses the description; what names it in messages ("desc.txt:12: ...").
status hwids_parse(const std::string& text, const std::string& what, std::vector<hwid_device>* out);

bytes hwids_serialize(const std::vector<hwid_device>& devices);

}  // namespace tools
