// Reading input files whole and writing output files so that a failed run never leaves a
// half-made output behind: the bytes go to a temporary file beside the output, which is
// renamed over it only once it is complete.
#pragma once

#include <string>

#include "bytes.h"
#include "status.h"

namespace tools {

status read_file(const std::string& path, bytes* out);
status write_file_atomic(const std::string& path, const bytes& data);

}  // namespace tools
