// Reading input files whole and writing output files so that a failed run never leaves a
// half-made output behind: the bytes go to a temporary file beside the output, which is
// renamed over it only once it is complete.
#pragma once

#include <string>
#include <vector>

#include "bytes.h"
#include "status.h"

namespace tools {

struct output_file {
  std::string path;
  const bytes* data;
};

status read_file(const std::string& path, bytes* out);
status write_file_atomic(const std::string& path, const bytes& data);

// Writes several outputs whole or none of them: every temporary file is complete before
// the first is renamed into place; on any failure the temporaries and the outputs renamed
// already are removed.
status write_files_atomic(const std::vector<output_file>& files);

}  // namespace tools
