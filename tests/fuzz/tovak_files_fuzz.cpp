// The files tovak loads by name from its load options ("initrd=" and "dtb=" words): the
// word search, the name copy, paths on the image's own volume and device-path text that
// names another volume, and the growing page buffer they are read into.
// Input: a flags byte (bit 0: the device-path text protocol is there), then the load
// options' bytes.
// -max_len=4097
#include <cstring>
#include <vector>

#include "files.h"
#include "firmware/fake_files.h"
#include "firmware/fake_firmware.h"
#include "globals.h"
#include "pages.h"

namespace {

constexpr size_t OPTIONS_MAX = 4096;
constexpr UINT64 NO_LIMIT = ~0ull;

void install_volumes(bool text_protocol) {
  EFI_HANDLE own = fake::install_volume(
      {{u"\\initrd.img", std::vector<uint8_t>(300, 1)}, {u"\\boot\\a.cpio", {2, 2}}, {u"\\x.dtb", {3}},
       {u"\\empty", {}}, {u"\\dir\\", {}}},
      nullptr, 1);
  fake::fw().loaded_image()->DeviceHandle = own;
  fake::install_volume({{u"\\x.dtb", {4, 4}}}, nullptr, 2);
  if (!text_protocol) return;
  std::vector<uint8_t> other = fake::volume_device_path(2);
  other.resize(other.size() - 4);  // without its end node
  std::vector<uint8_t> file = fake::file_path_node(u"\\x.dtb");
  other.insert(other.end(), file.begin(), file.end());
  fake::install_device_path_from_text({{u"VenHw(2)/\\x.dtb", other}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tovak;
  if (size < 1 || size - 1 > OPTIONS_MAX) return 0;
  fake::fw().reset();
  ST = fake::fw().system_table();
  files_reset();
  install_volumes((data[0] & 1) != 0);
  data++, size--;

  std::vector<char16_t> options(size / 2 + 1, 0);
  std::memcpy(options.data(), data, size);
  EFI_LOADED_IMAGE_PROTOCOL *image = fake::fw().loaded_image();
  image->LoadOptions = size ? options.data() : nullptr;
  image->LoadOptionsSize = UINT32(size);

  for (auto [word, bytes] : {std::pair{INITRD_OPTION, INITRD_OPTION_BYTES}, std::pair{DTB_OPTION, DTB_OPTION_BYTES}}) {
    EFI_PHYSICAL_ADDRESS addr = 0;
    UINT64 loaded = 0;
    if (load_option_files(image, word, bytes, NO_LIMIT, NO_LIMIT, &addr, &loaded) == EFI_SUCCESS)
      pages_free(loaded, addr);
  }

  if (!fake::fw().problems().empty() || !fake::fw().leaks().empty() || fake::open_file_handles() != 0) {
    fprintf(stderr, "firmware misuse, leak or open file\n");
    abort();
  }
  return 0;
}
