// Finding partitions from device paths and the disk's GUID Partition Table.
#include "boot/part-discovery.h"

#include "boot/device-path-util.h"
#include "boot/efi-string.h"
#include "boot/util.h"
#include "efi/block-io.h"

namespace mirvane {

// Works out which partition an EFI device belongs to and finds other partitions on the same disk
// by reading its GPT directly. A lookup takes the device path, cuts it at the hard-drive or CD-ROM
// node, locates the disk behind it and reads the table through disk I/O. read_gpt_entries serves
// both searches: gpt_find_partition turns a matching entry into a new device path node, while the
// El Torito lookup matches an entry by its start and returns its GUID as text. No table is cached,
// so a lookup that needs one reads it again.
constexpr uint32_t GPT_HEADER_SIZE_MAX = 512;
constexpr uint32_t GPT_ENTRY_SIZE_UNIT = 128;
constexpr uint32_t GPT_ENTRIES_MAX = 1024;
// The header bounds the number of entries but not their size; an array larger than
// this is refused like an invalid header instead of exhausting the pool.
constexpr uint64_t GPT_ENTRY_ARRAY_MAX = 4u << 20;
constexpr uint32_t BLOCK_SIZE_MIN = 512;
constexpr uint32_t BLOCK_SIZE_MAX = 4096;
// Block 0 is the MBR and block 1 the primary GPT header, so a disk whose last block is below 2 has
// no room for entries.
constexpr EFI_LBA LAST_BLOCK_MIN = 2;

// The header checks, in order; the CRC is computed with its own field taken as zero.
static bool gpt_header_valid(GptHeaderBlock *block, EFI_LBA lba) {
  EFI_PARTITION_TABLE_HEADER &h = block->header;
  if (h.Signature != EFI_PTAB_HEADER_ID) return false;
  // The size has to be bounded before the CRC below, because it is the number of bytes hashed out
  // of a 512-byte block.
  if (h.HeaderSize < EFI_GPT_HEADER_SIZE_MIN || h.HeaderSize > GPT_HEADER_SIZE_MAX) return false;
  if (h.Revision != EFI_GPT_REVISION_1_0) return false;

  uint32_t stored = h.HeaderCRC32, crc = 0;
  h.HeaderCRC32 = 0;
  EFI_STATUS status = BS->CalculateCrc32(block->bytes, h.HeaderSize, &crc);
  // The stored value goes back before the result is looked at, so the block keeps its on-disk
  // contents on both outcomes; read_gpt_entries later hands this same block to its caller.
  h.HeaderCRC32 = stored;
  if (status != EFI_SUCCESS || crc != stored) return false;

  // A header records its own position. A block that carries a good checksum but was copied from
  // elsewhere, such as a backup header read at LBA 1, fails here.
  if (h.MyLBA != lba) return false;
  if (h.SizeOfPartitionEntry < GPT_ENTRY_SIZE_UNIT || h.SizeOfPartitionEntry % GPT_ENTRY_SIZE_UNIT != 0) return false;
  if (h.NumberOfPartitionEntries < 1 || h.NumberOfPartitionEntries > GPT_ENTRIES_MAX) return false;
  // The product is taken in 64 bits so it cannot wrap: 1024 entries of 4096 bytes give exactly 4
  // MiB and pass, 1024 entries of 8192 bytes give 8 MiB and do not.
  return uint64_t(h.SizeOfPartitionEntry) * h.NumberOfPartitionEntries <= GPT_ENTRY_ARRAY_MAX;
}

// Works in two reads, the header block and then the array it describes, and the array is sized
// only from fields that gpt_header_valid has bounded. Apart from the backup LBA, the outputs are
// written after the last check, so a failed call leaves the header and entries of the caller as
// they were.
EFI_STATUS read_gpt_entries(EFI_DISK_IO_PROTOCOL *disk_io, uint32_t media_id, uint32_t block_size, EFI_LBA lba,
                            EFI_LBA *ret_backup_lba, GptHeaderBlock *ret_header, void **ret_entries) {
  ASSERT_TEXT(disk_io, "disk_io");
  ASSERT(ret_header && ret_entries);
  uint64_t offset = 0;
  // The LBA may come from an AlternateLBA field on the disk, so the byte offset can exceed 64
  // bits: LBA 2^55 at 512 bytes per block would wrap to 0 and read the wrong place.
  if (__builtin_mul_overflow(lba, uint64_t(block_size), &offset))
    return log_debug_status(EFI_INVALID_PARAMETER, "LBA %lu * block size %u overflow: %m", lba, block_size);

  GptHeaderBlock block;
  memset(&block, 0, sizeof block);
  EFI_STATUS status = disk_io->ReadDisk(disk_io, media_id, offset, sizeof block, &block);
  if (status != EFI_SUCCESS) return log_debug_status(status, "Failed to read GPT header at LBA %lu: %m", lba);
  // Handing this out before validation lets a caller reach the backup table even when the primary
  // header is damaged.
  if (ret_backup_lba) *ret_backup_lba = block.header.AlternateLBA;
  if (!gpt_header_valid(&block, lba))
    return log_debug_status(EFI_NOT_FOUND, "GPT header at LBA %lu is not valid: %m", lba);

  const EFI_PARTITION_TABLE_HEADER &h = block.header;
  size_t array_size = size_t(h.SizeOfPartitionEntry) * h.NumberOfPartitionEntries;
  pool_ptr<void> entries(xmalloc(array_size));
  // PartitionEntryLBA has no range check in gpt_header_valid, so its byte offset needs its own
  // overflow test.
  if (__builtin_mul_overflow(h.PartitionEntryLBA, uint64_t(block_size), &offset))
    return log_debug_status(EFI_INVALID_PARAMETER, "Partition entry LBA %lu * block size %u overflow: %m",
                            h.PartitionEntryLBA, block_size);
  status = disk_io->ReadDisk(disk_io, media_id, offset, array_size, entries.get());
  if (status != EFI_SUCCESS)
    return log_debug_status(status, "Failed to read GPT partition entries at LBA %lu: %m", h.PartitionEntryLBA);

  uint32_t crc = 0;
  status = BS->CalculateCrc32(entries.get(), array_size, &crc);
  if (status != EFI_SUCCESS) return log_debug_status(status, "Failed to calculate CRC32 of GPT partition entries: %m");
  if (crc != h.PartitionEntryArrayCRC32)
    return log_debug_status(EFI_CRC_ERROR, "GPT partition entries CRC32 mismatch (got 0x%08x, expected 0x%08x): %m",
                            crc, h.PartitionEntryArrayCRC32);

  // Ownership of the array moves to the caller only here; on the earlier returns the pool_ptr
  // frees it.
  memcpy(ret_header, &block, sizeof block);
  *ret_entries = entries.release();
  return EFI_SUCCESS;
}

// Entry i of an array with the header's stride (at least one whole record).
static EFI_PARTITION_ENTRY gpt_entry_at(const EFI_PARTITION_TABLE_HEADER &h, const void *entries, uint32_t i) {
  EFI_PARTITION_ENTRY entry;
  memcpy(&entry, static_cast<const uint8_t *>(entries) + size_t(i) * h.SizeOfPartitionEntry, sizeof entry);
  return entry;
}

// The last node of the given media subtype before the End-entire node, or NULL.
static const EFI_DEVICE_PATH *last_media_node(const EFI_DEVICE_PATH *dp, UINT8 subtype) {
  const EFI_DEVICE_PATH *found = nullptr;
  for (; !device_path_is_end(dp); dp = device_path_next_node(dp))
    if (dp->Type == MEDIA_DEVICE_PATH && dp->SubType == subtype) found = dp;
  return found;
}

// A whole disk with a medium whose block size the GPT search can use.
static bool disk_media_suitable(const EFI_BLOCK_IO_MEDIA *media) {
  return !media->LogicalPartition && media->MediaPresent && media->LastBlock >= LAST_BLOCK_MIN &&
         media->BlockSize >= BLOCK_SIZE_MIN && media->BlockSize <= BLOCK_SIZE_MAX;
}

// The hard-drive node of the first usable entry of the type, in array order.
static bool gpt_partition_node(const EFI_PARTITION_TABLE_HEADER &h, const void *entries, const EFI_GUID *type,
                               HARDDRIVE_DEVICE_PATH *ret_node) {
  for (uint32_t i = 0; i < h.NumberOfPartitionEntries; i++) {
    EFI_PARTITION_ENTRY entry = gpt_entry_at(h, entries, i);
    // An unused or damaged entry can have its end before its start; skipping it keeps the size
    // computed below from wrapping.
    if (!efi_guid_equal(entry.PartitionTypeGUID, *type) || entry.EndingLBA < entry.StartingLBA) continue;
    HARDDRIVE_DEVICE_PATH node;
    memset(&node, 0, sizeof node);
    // The node length is stored as two bytes, low byte first; the structure is shorter than 256
    // bytes, so the high byte is 0.
    node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {UINT8(sizeof node), 0}};
    // Partition numbers count from 1 while the array counts from 0. Both LBAs of an entry are
    // inclusive, hence the added 1 in the size: blocks 2048 to 4095 make 2048 blocks.
    node.PartitionNumber = i + 1;
    node.PartitionStart = entry.StartingLBA;
    node.PartitionSize = entry.EndingLBA - entry.StartingLBA + 1;
    memcpy(node.Signature, &entry.UniquePartitionGUID, sizeof node.Signature);
    node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    node.SignatureType = SIGNATURE_TYPE_GUID;
    *ret_node = node;
    return true;
  }
  return false;
}

// Tries the primary header, the backup it names and the last block, in that order. An
// invalid header ends the search, as does a valid table without the type; read and
// checksum failures move on to the next copy.
static EFI_STATUS gpt_find_partition(EFI_DISK_IO_PROTOCOL *disk_io, const EFI_BLOCK_IO_MEDIA *media,
                                     const EFI_GUID *type, HARDDRIVE_DEVICE_PATH *ret_node) {
  EFI_LBA backup = 0;
  for (int copy = 0; copy < 3; copy++) {
    EFI_LBA lba = copy == 0 ? 1 : copy == 1 ? backup : media->LastBlock;
    // The backup LBA is still 0 when the primary block could not be read or names no backup; the
    // search then goes straight to the last block.
    if (copy == 1 && backup == 0) continue;
    // On an intact disk the backup header sits in the last block, so it has already been tried:
    // with LastBlock 999 and backup 999 the third round is skipped.
    if (copy == 2 && media->LastBlock == backup) continue;

    GptHeaderBlock header;
    pool_ptr<void> entries;
    EFI_STATUS status = read_gpt_entries(disk_io, media->MediaId, media->BlockSize, lba,
                                         copy == 0 ? &backup : nullptr, &header, entries.out());
    if (status == EFI_NOT_FOUND) return EFI_NOT_FOUND;
    if (status != EFI_SUCCESS) continue;
    return gpt_partition_node(header.header, entries.get(), type, ret_node) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}

// Builds the result from the device's own path: the last hard-drive node marks where the disk ends
// and the partition begins, and a node made from the GPT takes its place. The partition found need
// not have a handle yet, as only its path is computed.
EFI_STATUS find_device(const EFI_GUID *type, EFI_HANDLE device, EFI_DEVICE_PATH **ret_device_path) {
  ASSERT_TEXT(device, "device");
  ASSERT(type && ret_device_path);
  EFI_DEVICE_PATH *dp = nullptr;
  EFI_STATUS status = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&dp));
  if (status != EFI_SUCCESS) return log_debug_status(status, "Failed to get device path: %m");

  const EFI_DEVICE_PATH *hd = last_media_node(dp, MEDIA_HARDDRIVE_DP);
  if (!hd) return log_debug_status(EFI_NOT_FOUND, "No hard drive device path node found.");

  pool_ptr<EFI_DEVICE_PATH> disk_path(device_path_replace_node(dp, hd, nullptr));
  // LocateDevicePath advances the pointer it is given, so it works on a copy while disk_path keeps
  // the start of the allocation for freeing.
  EFI_DEVICE_PATH *remaining = disk_path.get();
  EFI_HANDLE disk = nullptr;
  // The handle found is then connected with its children so that drivers are bound before the
  // protocols are fetched. The outcome is discarded, because the HandleProtocol calls that follow
  // report whatever is missing.
  status = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &disk);
  if (status != EFI_SUCCESS) return log_debug_status(status, "Failed to locate disk device: %m");
  (void)BS->ConnectController(disk, nullptr, nullptr, true);

  EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
  status = BS->HandleProtocol(disk, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&block_io));
  if (status != EFI_SUCCESS) return log_debug_status(status, "Failed to get block I/O protocol: %m");
  if (!disk_media_suitable(block_io->Media)) return EFI_NOT_FOUND;

  EFI_DISK_IO_PROTOCOL *disk_io = nullptr;
  status = BS->HandleProtocol(disk, &EFI_DISK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&disk_io));
  if (status != EFI_SUCCESS) return log_debug_status(status, "Failed to get disk I/O protocol: %m");

  HARDDRIVE_DEVICE_PATH node;
  status = gpt_find_partition(disk_io, block_io->Media, type, &node);
  if (status != EFI_SUCCESS) return status;
  *ret_device_path = device_path_replace_node(dp, hd, &node.Header);
  return EFI_SUCCESS;
}

// Resolves the path computed by find_device back to a handle and opens the volume there. The path
// is freed on return; it is needed only for the lookup.
EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_root) {
  ASSERT_TEXT(device, "device");
  pool_ptr<EFI_DEVICE_PATH> path;
  EFI_STATUS status = find_device(type, device, path.out());
  if (status != EFI_SUCCESS) return status;

  EFI_DEVICE_PATH *remaining = path.get();
  EFI_HANDLE partition = nullptr;
  status = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &partition);
  if (status != EFI_SUCCESS) return status;
  return volume_open_root(partition, ret_root);
}

// A GUID in the usual registry spelling, upper-case.
static char16_t *guid_text(const EFI_GUID &g) {
  // Data1 to Data3 print as numbers and Data4 byte by byte, so Data4 bytes BA 4B 00 A0 C9 3E C9 3B
  // end the text as BA4B-00A0C93EC93B.
  return format_alloc("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", unsigned(g.Data1), unsigned(g.Data2),
                      unsigned(g.Data3), unsigned(g.Data4[0]), unsigned(g.Data4[1]), unsigned(g.Data4[2]),
                      unsigned(g.Data4[3]), unsigned(g.Data4[4]), unsigned(g.Data4[5]), unsigned(g.Data4[6]),
                      unsigned(g.Data4[7]));
}

// The unique GUID of the first EFI System Partition that starts at start_bytes.
static char16_t *esp_starting_at(const EFI_PARTITION_TABLE_HEADER &h, const void *entries, uint32_t sector_size,
                                 uint64_t start_bytes) {
  for (uint32_t i = 0; i < h.NumberOfPartitionEntries; i++) {
    EFI_PARTITION_ENTRY entry = gpt_entry_at(h, entries, i);
    uint64_t entry_start = 0;
    if (!efi_guid_equal(entry.PartitionTypeGUID, EFI_PART_TYPE_EFI_SYSTEM_PART_GUID)) continue;
    // Starts are compared in bytes because the GPT and the boot entry may count in different
    // units: LBA 64 at 512 bytes and block 16 at 2048 bytes are both offset 32768. An entry whose
    // offset overflows cannot match and is passed over.
    if (__builtin_mul_overflow(entry.StartingLBA, uint64_t(sector_size), &entry_start)) continue;
    if (entry_start == start_bytes) return guid_text(entry.UniquePartitionGUID);
  }
  return nullptr;
}

// Goes from the CD-ROM node to the disk, finds a GPT by trial of sector sizes, and then looks for
// the system partition that begins where the boot entry does. Each failure is logged and gives
// NULL, so the caller sees no difference between a missing node and an unreadable disk.
char16_t *disk_get_part_uuid_eltorito(const EFI_DEVICE_PATH *dp) {
  ASSERT_TEXT(dp, "dp");
  const EFI_DEVICE_PATH *cdrom_node = last_media_node(dp, MEDIA_CDROM_DP);
  // The length is checked first because the copy below takes a whole CDROM_DEVICE_PATH; a shorter
  // node would make it read past its end.
  if (!cdrom_node || device_path_node_length(*cdrom_node) < sizeof(CDROM_DEVICE_PATH)) {
    log_debug("No El Torito device path node found.");
    return nullptr;
  }
  CDROM_DEVICE_PATH cdrom;
  memcpy(&cdrom, cdrom_node, sizeof cdrom);

  pool_ptr<EFI_DEVICE_PATH> disk_path(device_path_replace_node(dp, cdrom_node, nullptr));
  EFI_DEVICE_PATH *remaining = disk_path.get();
  EFI_HANDLE disk = nullptr;
  EFI_STATUS status = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &disk);
  if (status != EFI_SUCCESS) {
    log_debug_status(status, "Failed to locate disk device for El Torito boot: %m");
    return nullptr;
  }
  (void)BS->ConnectController(disk, nullptr, nullptr, true);

  EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
  status = BS->HandleProtocol(disk, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&block_io));
  if (status != EFI_SUCCESS) {
    log_debug_status(status, "Failed to get block I/O protocol for El Torito disk: %m");
    return nullptr;
  }
  const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
  if (media->LogicalPartition || !media->MediaPresent || media->LastBlock < LAST_BLOCK_MIN) {
    log_debug("El Torito disk has unsuitable media (partition=%ls, present=%ls, lastblock=%lu).",
              media->LogicalPartition ? u"yes" : u"no", media->MediaPresent ? u"yes" : u"no", media->LastBlock);
    return nullptr;
  }
  if (!ISPOWEROF2(media->BlockSize) || media->BlockSize < BLOCK_SIZE_MIN || media->BlockSize > BLOCK_SIZE_MAX) {
    log_debug("Unexpected El Torito block size %u, skipping.", media->BlockSize);
    return nullptr;
  }

  EFI_DISK_IO_PROTOCOL *disk_io = nullptr;
  status = BS->HandleProtocol(disk, &EFI_DISK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&disk_io));
  if (status != EFI_SUCCESS) {
    log_debug_status(status, "Failed to get disk I/O protocol for El Torito disk: %m");
    return nullptr;
  }

  // The sector size of the GPT is not the medium's: try each in turn, primary then backup.
  GptHeaderBlock header;
  pool_ptr<void> entries;
  uint32_t sector_size = BLOCK_SIZE_MIN;
  // The sizes tried are 512, 1024, 2048 and 4096, which places the primary header at that same
  // byte offset, as it is at LBA 1.
  for (; sector_size <= BLOCK_SIZE_MAX; sector_size <<= 1) {
    // Reset for each size, since a backup LBA read under one sector size means a different byte
    // offset under the next.
    EFI_LBA backup = 0;
    status = read_gpt_entries(disk_io, media->MediaId, sector_size, 1, &backup, &header, entries.out());
    if (status == EFI_SUCCESS) break;
    if (status != EFI_NOT_FOUND)
      log_debug_status(status, "Failed to read primary GPT header at sector size %u, ignoring: %m", sector_size);
    // The failed status of the primary read stays in place here, so the check after the loop still
    // sees a failure if this was the last size.
    if (backup == 0) continue;
    status = read_gpt_entries(disk_io, media->MediaId, sector_size, backup, nullptr, &header, entries.out());
    if (status == EFI_SUCCESS) break;
    if (status != EFI_NOT_FOUND)
      log_debug_status(status, "Failed to read backup GPT header at sector size %u, ignoring: %m", sector_size);
  }
  if (status != EFI_SUCCESS) {
    log_debug("No valid GPT found on El Torito disk at any sector size.");
    return nullptr;
  }
  log_debug("Found GPT on El Torito disk with sector size %u, %u partition entries.", sector_size,
            header.header.NumberOfPartitionEntries);

  uint64_t start = 0;
  // The boot entry counts in blocks of the medium, not in the GPT sector size found above, so
  // media->BlockSize is the right factor.
  if (__builtin_mul_overflow(cdrom.PartitionStart, uint64_t(media->BlockSize), &start)) {
    log_debug("El Torito start offset overflow.");
    return nullptr;
  }
  char16_t *uuid = esp_starting_at(header.header, entries.get(), sector_size, start);
  if (!uuid)
    log_debug("No ESP partition matches El Torito start offset %lu (block size %u).", cdrom.PartitionStart,
              media->BlockSize);
  return uuid;
}

// Takes the first hard-drive node that carries a GUID signature and needs no disk access for it.
// Paths without such a node fall through to the El Torito lookup. The device path belongs to the
// firmware and is not freed.
char16_t *device_partition_uuid_string(EFI_HANDLE device) {
  if (!device) return nullptr;
  EFI_DEVICE_PATH *dp = nullptr;
  if (BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&dp)) != EFI_SUCCESS)
    return nullptr;

  for (const EFI_DEVICE_PATH *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP) continue;
    if (device_path_node_length(*node) < sizeof(HARDDRIVE_DEVICE_PATH)) continue;
    HARDDRIVE_DEVICE_PATH hd;
    memcpy(&hd, node, sizeof hd);
    // Other signature types, such as the 32-bit one of an MBR disk, would not give a GUID from
    // these bytes.
    if (hd.SignatureType != SIGNATURE_TYPE_GUID) continue;
    EFI_GUID signature;
    memcpy(&signature, hd.Signature, sizeof signature);
    return guid_text(signature);
  }
  return disk_get_part_uuid_eltorito(dp);
}

}  // namespace mirvane
