// The two image builds: a unified image (a stub with sections appended) and an addon (a
// minimal PE image that carries only data sections). Both read every input before they
// write anything and write their output atomically.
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
};

status build_unified_image(const image_request& req, std::vector<std::string>* notes);
status build_addon(const image_request& req, std::vector<std::string>* notes);

}  // namespace tools
