// What the firmware hands over as device paths and HII data, through the exported
// variables: the boot device's path (its partition node and the URI node of a network
// boot), the image's file path (the image identifier text, by the firmware's converter or
// built here, and the image's own ".extra.d" directory), and the current keyboard layout
// record of the HII database.
// Input, four parts (input-parts.h):
//   1. flags (byte 0, bit 0: the firmware converts paths to text; bit 1: an HII database;
//      bit 2: the image has a DeviceHandle; bit 3: the paths lie at odd addresses; bit 4:
//      the sizing query reports bytes 1-2 as the layout's length; bit 5: the read returns
//      bytes 3-4 as its length);
//   2. the DeviceHandle's path and 3. the image's file path, each as nodes of
//      {type, subtype, data length (2 bytes, little-endian), data}; the harness ends the
//      path with the End node, as firmware paths always are;
//   4. the keyboard layout record.
// -max_len=262144 (two paths of long nodes and a layout record of up to 64 KiB)
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/export-vars.h"
#include "boot/hii.h"
#include "boot/util.h"
#include "firmware/fake_device_path_text.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_hii.h"
#include "fuzz-machine.h"
#include "input-parts.h"

namespace {

constexpr size_t NODE_HEADER = 4;
constexpr size_t NODE_DATA_MAX = 0xFFFF - NODE_HEADER;

// A well-formed path from node records: every node at least its header long, the last
// one cut to the bytes that are there, an End node behind. `at` bytes of room in front.
std::vector<uint8_t> device_path_from(const std::vector<uint8_t> &part, size_t at) {
  std::vector<uint8_t> path(at, 0);
  size_t i = 0;
  while (i + NODE_HEADER <= part.size()) {
    size_t n = std::min<size_t>({size_t(part[i + 2] | part[i + 3] << 8), part.size() - i - NODE_HEADER, NODE_DATA_MAX});
    size_t length = n + NODE_HEADER;
    path.insert(path.end(), {part[i], part[i + 1], uint8_t(length), uint8_t(length >> 8)});
    path.insert(path.end(), part.begin() + i + NODE_HEADER, part.begin() + i + length);
    i += length;
  }
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return path;
}

// Host memory for a path, at the offset asked for from an 8-byte boundary.
struct placed_path {
  std::vector<uint64_t> words;
  size_t offset;
  placed_path(const std::vector<uint8_t> &part, size_t offset_) : offset(offset_) {
    std::vector<uint8_t> bytes = device_path_from(part, offset);
    words.assign(bytes.size() / 8 + 1, 0);
    if (!bytes.empty()) std::memcpy(words.data(), bytes.data(), bytes.size());
  }
  EFI_DEVICE_PATH *get() { return reinterpret_cast<EFI_DEVICE_PATH *>(reinterpret_cast<uint8_t *>(words.data()) + offset); }
};

// A URI converted from UTF-8 holds no surrogate unit: the conversion drops them.
void check_uri(const char16_t *text) {
  for (const char16_t *p = text; p && *p; p++)
    if (*p >= 0xD800 && *p <= 0xDFFF) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  std::vector<std::vector<uint8_t>> parts = fuzz::input_parts(data, size, 4);
  const std::vector<uint8_t> &flags = parts[0];
  uint8_t f = fuzz::byte_at(flags, 0);
  fuzz::boot_machine({.smbios = false});

  size_t offset = (f & 8) ? 1 : 0;
  placed_path device_path(parts[1], offset), file_path(parts[2], offset);
  if (f & 1) fake::install_device_path_to_text();
  if (f & 2) {
    fake::hii_keyboard_layout layout;
    layout.current = parts[3];
    if (f & 16) layout.reported_length = uint16_t(fuzz::byte_at(flags, 1) | fuzz::byte_at(flags, 2) << 8);
    if (f & 32) layout.returned_length = uint16_t(fuzz::byte_at(flags, 3) | fuzz::byte_at(flags, 4) << 8);
    fake::install_hii_database(layout);
  }
  EFI_LOADED_IMAGE_PROTOCOL *image = fake::fw().loaded_image();
  if (f & 4) image->DeviceHandle = fake::fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path.get());
  image->FilePath = file_path.get();

  export_common_variables(image);
  export_stub_variables(image, 0);
  {
    pool_ptr<char16_t> url(device_url_from_handle(image->DeviceHandle));
    check_uri(url.get());
    pool_ptr<char16_t> extra_dir(image_extra_dir(image->FilePath));
    pool_ptr<char16_t> language(hii_query_keyboard_layout_language());
  }
  fuzz::expect_clean_firmware();
  return 0;
}
