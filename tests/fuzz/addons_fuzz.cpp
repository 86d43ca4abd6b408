// Addons: the scan of an addon directory (names filtered by prefix, attribute, code units,
// length and suffix, then sorted), the load of each file through the firmware's image
// loader, its section table and sections, and the acceptance (a payload section, no
// kernel, the .uname comparison) with the contributions it makes.
// Input, three parts (input-parts.h):
//   1. a flags byte (bit 0: the unified image has a .uname, the rest of the part; bit 1:
//      the firmware has a device tree; bit 2: the files are in the image's own directory,
//      found through its file path, as well);
//   2. directory entry names separated by '/', one byte per code unit ('\' ends in a
//      subdirectory entry);
//   3. the addon file every entry holds.
// -max_len=1049600 (an addon of 1 MiB behind the flags, .uname and names)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot/stub.h"
#include "boot/util.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_files.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_image.h"
#include "fuzz-machine.h"
#include "input-parts.h"

namespace {

constexpr size_t NAMES_MAX = 6;
constexpr uint32_t VOLUME_VENDOR = 7;
// The fake loader lays an image out in host memory of SizeOfImage bytes.
constexpr uint32_t IMAGE_SIZE_MAX = 16u << 20;
const std::u16string GLOBAL = u"loader\\addons\\";
const std::u16string OWN = u"EFI\\Images\\uki.efi.extra.d\\";

uint32_t read32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v |= uint32_t(fuzz::byte_at(b, at + i)) << (8 * i);
  return v;
}

// SizeOfImage of a file that looks like a PE image, else 0.
uint32_t size_of_image(const std::vector<uint8_t> &file) {
  if (file.size() < 64) return 0;
  uint32_t pe = read32(file, 0x3C);
  if (pe > file.size() || file.size() - pe < 84) return 0;
  return read32(file, pe + 80);
}

std::vector<std::u16string> entry_names(const std::vector<uint8_t> &part) {
  std::vector<std::u16string> names(1);
  for (uint8_t c : part) {
    if (c == '/') {
      if (names.size() == NAMES_MAX) break;
      names.emplace_back();
    } else {
      names.back() += char16_t(c);
    }
  }
  return names;
}

// What the calls appended, checked and freed.
struct results {
  char16_t *cmdline = nullptr;
  mirvane::NamedAddon *dt = nullptr, *initrd = nullptr, *ucode = nullptr;
  size_t n_dt = 0, n_initrd = 0, n_ucode = 0;

  EFI_STATUS load(EFI_LOADED_IMAGE_PROTOCOL *image, const char16_t *directory, const char *uname) {
    return mirvane::load_addons(fake::fw().image_handle(), image, directory, uname, &cmdline, &dt, &n_dt, &initrd,
                                &n_initrd, &ucode, &n_ucode);
  }
  // The joined text is sanitized pieces joined by single spaces: no blank at either end
  // and no control character anywhere.
  void check() const {
    if (!cmdline) return;
    size_t n = std::char_traits<char16_t>::length(cmdline);
    for (size_t i = 0; i < n; i++)
      if (cmdline[i] < u' ' || cmdline[i] == 0x7F) abort();
    if (n && (cmdline[0] == u' ' || cmdline[n - 1] == u' ')) abort();
    for (const auto &[array, count] : {std::pair{dt, n_dt}, {initrd, n_initrd}, {ucode, n_ucode}})
      for (size_t i = 0; i < count; i++)
        if (!array[i].file_name || !array[i].contents.iov_base || !array[i].contents.iov_len) abort();
  }
  ~results() {
    mirvane::named_addon_free_array(dt, n_dt);
    mirvane::named_addon_free_array(initrd, n_initrd);
    mirvane::named_addon_free_array(ucode, n_ucode);
    mirvane::free(cmdline);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  std::vector<std::vector<uint8_t>> parts = fuzz::input_parts(data, size, 3);
  const std::vector<uint8_t> &file = parts[2];
  if (size_of_image(file) > IMAGE_SIZE_MAX) return 0;
  uint8_t flags = fuzz::byte_at(parts[0], 0);
  std::string uname;
  if (!parts[0].empty()) uname.assign(parts[0].begin() + 1, parts[0].end());

  fuzz::boot_machine({.firmware_devicetree = (flags & 2) != 0});
  fake::install_image_loader();
  fake::file_tree files;
  for (const std::u16string &name : entry_names(parts[1])) {
    if (name.empty()) continue;
    files[GLOBAL + name] = file;
    if (flags & 4) files[OWN + name] = file;
  }
  fake::device_path image_path;
  image_path.file(u"\\EFI\\Images\\uki.efi");
  EFI_LOADED_IMAGE_PROTOCOL *image = fake::fw().loaded_image();
  image->FilePath = image_path.get();
  image->DeviceHandle = fake::install_volume(files, nullptr, VOLUME_VENDOR);

  {
    results r;
    const char *image_uname = (flags & 1) ? uname.c_str() : nullptr;
    (void)r.load(image, GLOBAL_ADDONS_DIR, image_uname);
    if (flags & 4) {
      pool_ptr<char16_t> own(image_extra_dir(image->FilePath));
      if (own) (void)r.load(image, own.get(), image_uname);
    }
    r.check();
  }
  if (fake::live_images() != 0) {
    fprintf(stderr, "an addon left loaded\n");
    abort();
  }
  fuzz::expect_no_open_files();
  fuzz::expect_clean_firmware();
  return 0;
}
