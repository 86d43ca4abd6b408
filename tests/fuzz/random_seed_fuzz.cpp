// The random-seed refresh over what earlier boots and stages left: the seed file on the
// ESP, LoaderSystemToken, LoaderFeatures and an earlier seed table, with or without an
// RNG, under Secure Boot or not, on a volume that reads and writes in short pieces.
// Input, five parts (input-parts.h):
//   1. flags: byte 0 (bit 0: LoaderFeatures is part 2; bit 1: LoaderSystemToken is part 3;
//      bit 2: the seed file is part 4; bit 3: an earlier table holds part 5; bit 4: an
//      RNG; bit 5: Secure Boot; bit 6: the volume is writable; bit 7: the seed file is
//      marked read-only), byte 1 (bits 0-1: bytes per Read, all/1/31/4096; bit 2: Read
//      gives 0 bytes before the end; bits 3-4: bytes per Write, all/1/31/4096; bit 5:
//      "\loader" exists; bit 6: GetInfo tells a FileSize one byte larger; bit 7: one
//      beyond the largest seed file read);
//   2-5. the variable, token, file and table bytes.
// After the refresh, when it installed a new table, the file must hold 32 bytes or its
// old length, whichever is more, with zeros behind the first 32.
// -max_len=1048576 (seed files past the largest read, tokens and tables up to 1 MiB)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/random-seed.h"
#include "boot/util.h"
#include "efi/gpt.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_disk.h"
#include "firmware/fake_files.h"
#include "firmware/fake_firmware.h"
#include "fuzz-machine.h"
#include "input-parts.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr EFI_GUID ESP = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
constexpr EFI_GUID DATA_PART_TYPE = {0x0fc63daf, 0x8483, 0x4772, {0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4}};
constexpr EFI_GUID ESP_UUID = {0x5eed0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID DATA_UUID = {0x5eed0002, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
const std::u16string SEED_PATH = u"loader\\random-seed";
constexpr size_t PIECE_SIZES[] = {0, 1, 31, 4096};

// A GPT disk with the ESP and a data partition; the image lies on the data partition.
// Returns the ESP's handle.
EFI_HANDLE install_disk(fake::file_tree esp_files, const fake::volume_options &options) {
  // The same disk for every input, built once (its tables' checksums cost more than a copy).
  static const std::vector<uint8_t> disk_bytes = [] {
    fake::gpt_layout layout;
    layout.partitions = {{ESP, ESP_UUID, 64, 127}, {DATA_PART_TYPE, DATA_UUID, 128, 191}};
    return fake::make_gpt_disk(layout);
  }();
  fake::device_path disk_path, esp_path, image_path;
  disk_path.pci(0, 3);
  EFI_HANDLE disk = fake::install_disk(disk_bytes, disk_path);
  esp_path.pci(0, 3).hard_drive(1, 64, 64, ESP_UUID);
  EFI_HANDLE esp = fake::install_partition(disk, esp_path, 64, 64);
  fake::install_volume(std::move(esp_files), esp, 0, options);
  image_path.pci(0, 3).hard_drive(2, 128, 64, DATA_UUID);
  fake::fw().loaded_image()->DeviceHandle = fake::install_partition(disk, image_path, 128, 64);
  return esp;
}

const bytes *seed_file(EFI_HANDLE esp) {
  for (const auto &[name, contents] : fake::volume_files(esp))
    if (name == SEED_PATH || name == u"\\" + SEED_PATH) return &contents;
  return nullptr;
}

// The new seed is 32 bytes in front of zeros; the file never shrinks.
void check_refreshed_file(const bytes *file, const bytes *old) {
  if (!file) {
    fprintf(stderr, "a table was installed but no seed file written\n");
    abort();
  }
  size_t expected = std::max<size_t>(old ? old->size() : 0, 32);
  if (file->size() != expected) {
    fprintf(stderr, "the seed file holds %zu bytes, not %zu\n", file->size(), expected);
    abort();
  }
  for (size_t i = 32; i < file->size(); i++)
    if ((*file)[i] != 0) {
      fprintf(stderr, "the seed file keeps old bytes at %zu\n", i);
      abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  std::vector<bytes> parts = fuzz::input_parts(data, size, 5);
  uint8_t f = fuzz::byte_at(parts[0], 0), g = fuzz::byte_at(parts[0], 1);
  const bytes &features = parts[1], &token = parts[2], &file = parts[3], &table_seed = parts[4];
  fuzz::boot_machine({.smbios = false});

  fake::file_tree files = {{u"EFI\\Images\\other.efi", bytes(8, 1)}};
  if (g & 32) files[u"loader\\"] = {};
  if (f & 4) files[SEED_PATH] = file;
  fake::volume_options options;
  options.writable = (f & 64) != 0;
  options.max_read = PIECE_SIZES[g & 3];
  options.empty_reads = (g & 4) != 0;
  options.max_write = PIECE_SIZES[(g >> 3) & 3];
  if (f & 128) options.read_only_files = {SEED_PATH};
  if (g & 64) options.file_sizes[SEED_PATH] = file.size() + 1;
  if (g & 128) options.file_sizes[SEED_PATH] = RANDOM_SEED_SIZE_MAX + 1;
  EFI_HANDLE esp = install_disk(files, options);

  if (f & 1) fake::fw().put_variable(u"LoaderFeatures", LOADER_VENDOR_GUID, 7, features);
  if (f & 2) fake::fw().put_variable(u"LoaderSystemToken", LOADER_VENDOR_GUID, 7, token);
  if (f & 16) fake::fw().install_rng();
  if (f & 32) fake::fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
  if (f & 8) fuzz::install_seed_table(table_seed);
  void *previous = fake::fw().configuration_table(RANDOM_SEED_TABLE_GUID);
  const bytes *old = seed_file(esp);
  bytes old_file = old ? *old : bytes{};

  refresh_random_seed(fake::fw().loaded_image());

  // The table in force now: the earlier one untouched, or a new one after the earlier one
  // was freed (a second free of it would be a misuse the firmware records).
  void *now = fake::fw().configuration_table(RANDOM_SEED_TABLE_GUID);
  if (now && now != previous) check_refreshed_file(seed_file(esp), old ? &old_file : nullptr);
  fuzz::remove_seed_table();
  fuzz::expect_no_open_files();
  fuzz::expect_clean_firmware();
  return 0;
}
