// The boot secret from LoaderBootSecret, the mixin file "\loader\boot-secret-mixin" on the
// image's volume, the .osrel image id and the seed table that makes missing ingredients:
// the variable's size and attributes, the file's size and attribute, a volume that reads
// and writes in short pieces, and the id picked from the text.
// Input, five parts (input-parts.h):
//   1. flags: byte 0 (bit 0: LoaderBootSecret is part 2, with the attributes of byte 2;
//      bit 1: the mixin file is part 3; bit 2: the volume is writable; bit 3: the mixin
//      file is marked read-only; bit 4: a seed table holds part 5; bits 5-6: bytes per
//      Read, all/1/31/4096; bit 7: bytes per Write 7, else all), byte 1 (bit 0: GetInfo
//      tells a FileSize one byte larger; bit 1: "\loader" exists);
//   2. the variable, 3. the mixin file, 4. the .osrel text, 5. the table's seed.
// A 32-byte variable secret never reaches the pool unwiped.
// -max_len=1048576 (mixin files, .osrel texts and tables up to 1 MiB)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/boot-secret.h"
#include "boot/util.h"
#include "firmware/fake_files.h"
#include "firmware/fake_firmware.h"
#include "fuzz-machine.h"
#include "input-parts.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::u16string MIXIN_PATH = u"loader\\boot-secret-mixin";
constexpr size_t PIECE_SIZES[] = {0, 1, 31, 4096};
constexpr size_t SHORT_WRITE = 7;

// A secret worth searching for: not a run of one byte value, and not in the other parts
// (their copies may go back to the pool as they are).
bool distinctive(const bytes &secret, const std::vector<bytes> &others) {
  if (secret.size() != mirvane::BOOT_SECRET_SIZE ||
      std::adjacent_find(secret.begin(), secret.end(), std::not_equal_to<>()) == secret.end())
    return false;
  for (const bytes &other : others)
    if (std::search(other.begin(), other.end(), secret.begin(), secret.end()) != other.end()) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  std::vector<bytes> parts = fuzz::input_parts(data, size, 5);
  uint8_t f = fuzz::byte_at(parts[0], 0), g = fuzz::byte_at(parts[0], 1);
  uint32_t attributes = fuzz::byte_at(parts[0], 2);
  const bytes &variable = parts[1], &mixin = parts[2], &table_seed = parts[4];
  fuzz::boot_machine({.smbios = false});

  fake::file_tree files = {{u"EFI\\Images\\uki.efi", bytes(8, 1)}};
  if (g & 2) files[u"loader\\"] = {};
  if (f & 2) files[MIXIN_PATH] = mixin;
  fake::volume_options options;
  options.writable = (f & 4) != 0;
  if (f & 8) options.read_only_files = {MIXIN_PATH};
  options.max_read = PIECE_SIZES[(f >> 5) & 3];
  options.max_write = (f & 128) ? SHORT_WRITE : 0;
  if (g & 1) options.file_sizes[MIXIN_PATH] = mixin.size() + 1;
  EFI_LOADED_IMAGE_PROTOCOL *image = fake::fw().loaded_image();
  image->DeviceHandle = fake::install_volume(files, nullptr, 0, options);
  if (f & 1) fake::fw().put_variable(u"LoaderBootSecret", LOADER_VENDOR_GUID, attributes, variable);
  if (f & 16) fuzz::install_seed_table(table_seed);

  bool secret_freed = false;
  if ((f & 1) && distinctive(variable, {parts[2], parts[3], parts[4]}))
    fake::fw().watch_pool_frees([&](const uint8_t *block, size_t n) {
      secret_freed = secret_freed || std::search(block, block + n, variable.begin(), variable.end()) != block + n;
    });

  // The .osrel section as it lies in the image.
  fuzz::aligned_input osrel_image(parts[3].data(), parts[3].size());
  image->ImageBase = osrel_image.data();
  SectionLocation osrel = {parts[3].size(), 0, parts[3].size(), 0};
  uint8_t secret[BOOT_SECRET_SIZE] = {};
  (void)prepare_boot_secret(image, osrel, secret);

  if (secret_freed) {
    fprintf(stderr, "the variable's secret went back to the pool unwiped\n");
    abort();
  }
  fuzz::remove_seed_table();
  fuzz::expect_no_open_files();
  fuzz::expect_clean_firmware();
  return 0;
}
