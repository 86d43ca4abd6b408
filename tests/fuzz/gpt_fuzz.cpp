// The GUID Partition Table of the image's disk: the ESP found through the image's hard
// drive node, and the ESP behind an El Torito boot entry, over an in-memory disk.
// Input: a flags byte (bits 0-1: the medium's block size 512 << n; bits 2-4: checksums
// made right for the header at LBA 1, at its AlternateLBA, at the last block), the El
// Torito entry's start block, then the disk's bytes (zero-padded to whole blocks).
// -max_len=1048578 (a disk of 1 MiB behind the two leading bytes)
#include <cstdint>
#include <vector>

#include "boot/part-discovery.h"
#include "boot/util.h"
#include "efi/device-path.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_disk.h"
#include "firmware/fake_firmware.h"
#include "fuzz-machine.h"

namespace {

constexpr size_t DISK_MAX = 1u << 20;
constexpr uint64_t DISK_BLOCKS_MIN = 3;
constexpr EFI_GUID ESP = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
constexpr EFI_GUID IMAGE_PARTITION = {0x00000042, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

void reseal_if_inside(std::vector<uint8_t> &disk, uint32_t block_size, uint64_t lba) {
  if (lba < disk.size() / block_size) fake::gpt_reseal(disk, block_size, lba);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  if (size < 2 || size - 2 > DISK_MAX) return 0;
  fuzz::boot_machine({.smbios = false});
  uint8_t flags = data[0];
  uint64_t eltorito_start = data[1];
  data += 2, size -= 2;

  uint32_t block_size = 512u << (flags & 3);
  uint64_t blocks = std::max<uint64_t>((size + block_size - 1) / block_size, DISK_BLOCKS_MIN);
  std::vector<uint8_t> disk(blocks * block_size, 0);
  std::copy(data, data + size, disk.begin());
  if (flags & 4) reseal_if_inside(disk, block_size, 1);
  if (flags & 8) reseal_if_inside(disk, block_size, fake::gpt_header_at(disk, block_size, 1)->AlternateLBA);
  if (flags & 16) reseal_if_inside(disk, block_size, blocks - 1);

  fake::device_path disk_path;
  disk_path.pci(0, 3);
  fake::disk_options options;
  options.block_size = block_size;
  EFI_HANDLE disk_handle = fake::install_disk(std::move(disk), disk_path, options);

  // The image's partition: its hard drive node is replaced by the ESP's.
  fake::device_path image_path;
  image_path.pci(0, 3).hard_drive(2, 1, 1, IMAGE_PARTITION).file(u"\\EFI\\Images\\image.efi");
  EFI_HANDLE image = fake::install_partition(disk_handle, image_path, 1, 1);
  EFI_DEVICE_PATH *esp = nullptr;
  if (find_device(&ESP, image, &esp) == EFI_SUCCESS) mirvane::free(esp);

  // Booted from a CD image: the El Torito entry names where the ESP starts.
  fake::device_path cdrom_path;
  cdrom_path.pci(0, 3).cdrom(1, eltorito_start, 1);
  EFI_HANDLE cdrom = fake::fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, cdrom_path.get());
  mirvane::free(device_partition_uuid_string(cdrom));

  fuzz::expect_clean_firmware();
  return 0;
}
