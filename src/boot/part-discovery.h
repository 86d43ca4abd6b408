// Finding partitions from device paths and the disk's GUID Partition Table: the partition
// of a given type on the image's disk, and the unique GUID of the image's own partition
// (also behind an El Torito boot entry). Every message here is debug-level.
#pragma once

#include "efi/disk-io.h"
#include "efi/efi.h"
#include "efi/gpt.h"
#include "efi/simple-file-system.h"

namespace mirvane {

// A GPT header is read as one 512-byte block, whatever the medium's block size.
constexpr size_t GPT_HEADER_BLOCK_SIZE = 512;
union GptHeaderBlock {
  EFI_PARTITION_TABLE_HEADER header;
  uint8_t bytes[GPT_HEADER_BLOCK_SIZE];
};
static_assert(sizeof(GptHeaderBlock) == GPT_HEADER_BLOCK_SIZE);

// Reads and checks the GPT header at lba and its entry array. *ret_backup_lba (optional)
// gets the header's AlternateLBA as soon as the block is read, valid or not. On success
// *ret_header is the header block and *ret_entries the entry array (NumberOfPartitionEntries
// records of SizeOfPartitionEntry bytes), which the caller frees. EFI_NOT_FOUND: the header
// is not valid; EFI_CRC_ERROR: the entry array does not match its checksum.
[[nodiscard]] EFI_STATUS read_gpt_entries(EFI_DISK_IO_PROTOCOL *disk_io, uint32_t media_id, uint32_t block_size,
                                          EFI_LBA lba, EFI_LBA *ret_backup_lba, GptHeaderBlock *ret_header,
                                          void **ret_entries);

// The partition of the given type on the disk that holds device, as a device path (the
// device's own path with its last hard-drive node replaced). The caller frees it.
[[nodiscard]] EFI_STATUS find_device(const EFI_GUID *type, EFI_HANDLE device, EFI_DEVICE_PATH **ret_device_path);

// The root directory of that partition. The caller closes it.
[[nodiscard]] EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_root);

// The unique GUID text of the EFI System Partition that the path's El Torito (CD-ROM)
// node points at, or NULL. The caller frees it.
char16_t *disk_get_part_uuid_eltorito(const EFI_DEVICE_PATH *dp);

// The unique GUID text of the partition that holds device, or NULL. The caller frees it.
char16_t *device_partition_uuid_string(EFI_HANDLE device);

}  // namespace mirvane
