// Simple file systems over in-memory trees, and EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL.
// Service names: "Fs.OpenVolume", "File.Open", "File.Read", "File.GetInfo", "File.Close",
// "File.Write", "File.SetPosition", "File.Flush", "DevicePathFromText.ConvertTextToDevicePath".
#pragma once

#include <efi/device-path-from-text.h>
#include <efi/simple-file-system.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fake {

// Path (backslashes, no leading one needed, compared without case) to contents.
// Directories are the paths that lead to files; a key ending in a backslash names a
// directory (its contents are ignored), so empty directories can be made too.
// Reading a directory gives one EFI_FILE_INFO per entry, in the tree's order, no "." or "..".
// Open names relative to the handle they are opened from, or absolute with a leading '\'.
using file_tree = std::map<std::u16string, std::vector<uint8_t>>;

struct volume_options {
  size_t max_read = 0;       // bytes one Read gives at most (0: all asked for)
  bool empty_reads = false;  // Read succeeds with 0 bytes before the end
  // FileSize that GetInfo reports for these paths instead of the real size (a file that
  // ends early, or one too large to hold).
  std::map<std::u16string, uint64_t> file_sizes;
  // A writable volume opens files for writing, creates files and directories
  // (EFI_FILE_MODE_CREATE; the parent must exist) and lets Write grow them. Otherwise
  // every open for writing fails with EFI_WRITE_PROTECTED, as on read-only media. The
  // file-system information reports ReadOnly as !writable.
  bool writable = false;
  // Files whose information carries EFI_FILE_READ_ONLY; opening them for writing fails
  // with EFI_ACCESS_DENIED.
  std::vector<std::u16string> read_only_files;
  size_t max_write = 0;        // bytes one Write takes at most (0: all given)
  std::u16string label;        // the volume label of the file-system information
};

// Installs a volume on `handle` (nullptr: a new handle) and returns the handle. With
// vendor_id != 0 the handle also gets a device path: a hardware vendor node whose GUID
// carries vendor_id, then the end node.
EFI_HANDLE install_volume(file_tree files, EFI_HANDLE handle = nullptr, uint32_t vendor_id = 0,
                          volume_options options = {});

// The device path install_volume gives a volume with this vendor_id.
std::vector<uint8_t> volume_device_path(uint32_t vendor_id);
// A media file-path node for path, then the end node.
std::vector<uint8_t> file_path_node(const std::u16string &path);

// The files of the volume installed on `handle`, with everything written to them.
const file_tree &volume_files(EFI_HANDLE handle);

// Files and volume roots opened and not yet closed.
int open_file_handles();
// Every name File.Open was given, in order.
const std::vector<std::u16string> &opened_names();

// Installs the text protocol: each text in `known` converts to the bytes given; any other
// text converts, as firmware does for text that names no device node, to a file-path node.
void install_device_path_from_text(std::map<std::u16string, std::vector<uint8_t>> known = {});

}  // namespace fake
