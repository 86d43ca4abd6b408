// The builds of mvimage: a unified image (a stub with sections appended), an addon (a
// minimal PE image that carries only data sections), a ".hwids" table and an ".efifw"
// blob. Each reads every input before it writes anything and writes its output atomically.
#pragma once

#include <string>
#include <vector>

#include "status.h"

namespace tools {

struct image_request {
  std::string stub;                       // the stub PE (unified image only)
  std::string out;                        // the output file
  std::vector<std::string> section_args;  // "NAME=@FILE" or "NAME=TEXT", in order
  bool check_addon_sections = true;       // addon only: refuse what the stub would ignore
  bool check_kernel = true;               // unified image only: refuse a missing or non-EFI .tovak
  bool check_stub = true;                 // unified image only: refuse a stub that is not mirvane-stub
  bool check_repeats = true;              // unified image only: refuse a name repeated in a profile
};

// A unified image carries a .tovak (from the stub, when that is a unified image already,
// or from the sections added) and every .tovak is a PE32+ AArch64 EFI application; its
// stub is mirvane-stub: a PE image whose own sections hold the stub's name as its StubInfo
// variable gives it. No added section repeats a name that its profile holds already, the
// stub's own sections counted (the stub locates only the first); .dtbauto and .efifw may
// repeat. check_kernel, check_stub and check_repeats lift these checks.
// An empty added section is left out with a note (the stub takes it as absent), unless it
// is a .profile separator or lies inside a profile, where it hides the base profile's
// section of that name.
status build_unified_image(const image_request& req, std::vector<std::string>* notes);
// An addon: empty sections but .profile are left out with a note, as in a unified image.
status build_addon(const image_request& req, std::vector<std::string>* notes);

// Writes the ".hwids" table described in the file in to out (when out is not empty);
// listing receives one line per record: CHID, record type, match string, name.
status build_hwids(const std::string& in, const std::string& out, std::string* listing);

// Writes an ".efifw" blob with the firmware id and the bytes of the file payload.
status build_efifw(const std::string& id, const std::string& payload, const std::string& out);

}  // namespace tools
