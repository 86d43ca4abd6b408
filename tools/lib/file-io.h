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
// already are removed. An output that is a symbolic link is written where the link points;
// one that is there and not a regular file (a device, a pipe, a directory) is refused, as
// are two outputs that name one file.
status write_files_atomic(const std::vector<output_file>& files);

// Whether two paths name one file: the same existing file, or the same place for a new
// one, however spelt (relative or absolute, through links or "..").
bool same_file(const std::string& a, const std::string& b);

}  // namespace tools
