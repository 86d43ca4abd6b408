// The drop-in directory beside the image on its volume: file names as the disk holds
// them, chosen by suffix, sorted and packed into a cpio archive below the target path.
// Input: UTF-16 file names separated by NUL units (each file holds a few bytes).
// -max_len=4096
#include <cstring>
#include <string>
#include <vector>

#include "boot/cpio.h"
#include "boot/util.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_files.h"
#include "firmware/fake_firmware.h"
#include "fuzz-machine.h"

namespace {

constexpr size_t INPUT_MAX = 4096;
constexpr size_t NAMES_MAX = 8;
constexpr mirvane::CpioTarget CREDENTIALS = {".extra/credentials", 0500, 0400, 12};
constexpr mirvane::CpioTarget SYSEXT = {".extra/sysext", 0555, 0444, 13};

fake::file_tree dropin_files(const uint8_t *data, size_t size) {
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  fake::file_tree files{{u"EFI\\Images\\uki.efi", {0}}, {u"EFI\\Images\\uki.efi.extra.d\\", {}}};
  size_t start = 0;
  for (size_t n = 0; n < NAMES_MAX && start < units.size(); n++) {
    size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos) end = units.size();
    std::u16string name = units.substr(start, end - start);
    if (!name.empty()) files[u"EFI\\Images\\uki.efi.extra.d\\" + name] = std::vector<uint8_t>(n + 1, uint8_t(n));
    start = end + 1;
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  if (size > INPUT_MAX) return 0;
  fuzz::boot_machine({.smbios = false});
  fake::device_path image_path;
  image_path.file(u"\\EFI\\Images\\uki.efi");
  EFI_LOADED_IMAGE_PROTOCOL *image = fake::fw().loaded_image();
  image->DeviceHandle = fake::install_volume(dropin_files(data, size), nullptr, 0);
  image->FilePath = image_path.get();

  iovec archive = {};
  bool measured = false;
  if (pack_cpio(image, nullptr, u".cred", nullptr, &CREDENTIALS, u"Credentials", &archive, &measured) == EFI_SUCCESS)
    mirvane::free(archive.iov_base);
  archive = {};
  if (pack_cpio(image, nullptr, u".raw", u".sysext.raw", &SYSEXT, u"System extension", &archive, &measured) ==
      EFI_SUCCESS)
    mirvane::free(archive.iov_base);

  if (fake::open_file_handles() != 0) {
    fprintf(stderr, "a file or directory left open\n");
    abort();
  }
  fuzz::expect_clean_firmware();
  return 0;
}
