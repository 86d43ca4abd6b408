// Block I/O and Disk I/O over in-memory disks, and a builder of GPT disk images.
// Service names: "BlockIo.ReadBlocks", "DiskIo.ReadDisk".
//   fake::gpt_layout layout;
//   layout.partitions = {{EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, esp_guid, 34, 97}};
//   fake::device_path disk_path;
//   disk_path.pci(0, 3);
//   EFI_HANDLE disk = fake::install_disk(fake::make_gpt_disk(layout), disk_path);
#pragma once

#include <efi/block-io.h>
#include <efi/disk-io.h>
#include <efi/gpt.h>

#include <cstdint>
#include <vector>

#include "fake_device_path.h"

namespace fake {

struct disk_options {
  uint32_t block_size = 512;
  uint32_t media_id = 1;
  bool logical_partition = false;
  bool media_present = true;
  // LastBlock reported by the medium; 0: the disk's own last block.
  uint64_t last_block = 0;
};

// Installs BlockIo and DiskIo over `bytes` (a whole number of blocks) on a new handle that
// carries `path` as its device path. Returns the handle.
EFI_HANDLE install_disk(std::vector<uint8_t> bytes, device_path &path, disk_options options = {});
// A partition of an installed disk: a handle with `path` and a logical-partition BlockIo
// over blocks [start_lba, start_lba + blocks) of the disk. Returns the handle.
EFI_HANDLE install_partition(EFI_HANDLE disk, device_path &path, uint64_t start_lba, uint64_t blocks);

// The medium of a disk or partition installed above, for a test to change.
EFI_BLOCK_IO_MEDIA *disk_media(EFI_HANDLE handle);
// The bytes of an installed disk, for a test to change after installing.
std::vector<uint8_t> &disk_bytes(EFI_HANDLE disk);

// One DiskIo.ReadDisk call that reached the disk.
struct disk_read {
  uint64_t offset;
  uint64_t size;
};
const std::vector<disk_read> &disk_reads(EFI_HANDLE disk);

// One slot of a GPT entry array; a zero type GUID marks an unused slot.
struct gpt_partition {
  EFI_GUID type;
  EFI_GUID unique;
  uint64_t start_lba;
  uint64_t end_lba;
};

struct gpt_layout {
  uint32_t block_size = 512;
  uint64_t blocks = 256;
  uint32_t entries = 128;     // NumberOfPartitionEntries
  uint32_t entry_size = 128;  // SizeOfPartitionEntry
  std::vector<gpt_partition> partitions;  // slots in array order
};

// A disk image with a protective MBR, the primary header at LBA 1 with its entries from
// LBA 2, and the backup entries and header at the end of the disk.
std::vector<uint8_t> make_gpt_disk(const gpt_layout &layout);

// The header at `lba` of a disk image, to change before resealing.
EFI_PARTITION_TABLE_HEADER *gpt_header_at(std::vector<uint8_t> &disk, uint32_t block_size, uint64_t lba);
// Recomputes the header's entry-array CRC (over the array it points at) and its own CRC.
void gpt_reseal(std::vector<uint8_t> &disk, uint32_t block_size, uint64_t lba);

}  // namespace fake
