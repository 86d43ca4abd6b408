// Block I/O and Disk I/O over in-memory disks, and a builder of GPT disk images.
#include "fake_disk.h"

#include <efi/device-path.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "fake_firmware.h"

namespace fake {

namespace {

// Backs Block I/O and Disk I/O with byte vectors and builds GPT images to put in them.
// install_disk and install_partition each create one of these records, with the protocol structs
// embedded, so a service gets from its protocol pointer to the record. Reads of either kind end in
// read_bytes, which checks them against the medium and copies from the whole disk underneath.
// Records live in a list that the firmware reset deletes.
struct fake_disk {
  EFI_BLOCK_IO_PROTOCOL block_io;  // first: the protocol pointer finds the record
  EFI_DISK_IO_PROTOCOL disk_io;
  EFI_BLOCK_IO_MEDIA media;
  EFI_HANDLE handle;
  fake_disk *whole;  // the disk a partition lies on (itself for a disk)
  // Where a partition starts within the whole disk, in bytes; 0 for a disk.
  uint64_t first_byte;
  std::vector<uint8_t> bytes;  // a disk's contents (empty for a partition)
  // A copy of the device path with its end node; the installed protocol points here, so the test's
  // builder may go away.
  std::vector<uint8_t> path;
  std::vector<disk_read> reads;
};

struct disks_state {
  // Held by pointer because protocols, media pointers and `whole` refer to the records, which must
  // not move when the list grows.
  std::vector<std::unique_ptr<fake_disk>> disks;
};

disks_state *state() {
  static disks_state *s = nullptr;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    fw().register_services({"BlockIo.ReadBlocks", "DiskIo.ReadDisk"});
    fw().on_reset([] {
      delete s;
      // Cleared so that the next call of state() starts an empty list; the hook itself is
      // registered only once.
      s = nullptr;
    });
  }
  if (!s) s = new disks_state;
  return s;
}

fake_disk *disk_of(EFI_HANDLE handle) {
  for (auto &d : state()->disks)
    if (d->handle == handle) return d.get();
  std::abort();  // a test bug: the handle is no disk of ours
}

// Reads from the whole disk below a disk or partition record, byte-addressed.
EFI_STATUS read_bytes(fake_disk *d, UINT32 media_id, UINT64 offset, UINTN size, void *buffer) {
  if (media_id != d->media.MediaId) return EFI_MEDIA_CHANGED;
  if (!d->media.MediaPresent) return EFI_NO_MEDIA;
  uint64_t limit = (d->media.LastBlock + 1) * d->media.BlockSize;
  // Comparing size with limit - offset, after offset <= limit is known, avoids the overflow that
  // offset + size could have. With 256 blocks of 512 the limit is 131072, and a zero-size read at
  // exactly that offset passes.
  if (!buffer || offset > limit || size > limit - offset) return EFI_INVALID_PARAMETER;
  fake_disk *whole = d->whole;
  uint64_t start = d->first_byte + offset;
  // The medium may claim more blocks than there are bytes, through last_block or a change by the
  // test. Such a read passes the limit above but fails here as a device error instead of running
  // past the vector.
  if (start > whole->bytes.size() || size > whole->bytes.size() - start) return EFI_DEVICE_ERROR;
  std::memcpy(buffer, whole->bytes.data() + start, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_blocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN size,
                              void *buffer) {
  if (EFI_STATUS st = fw().enter_boot("BlockIo.ReadBlocks")) return st;
  auto *d = reinterpret_cast<fake_disk *>(self);
  if (size % d->media.BlockSize) return EFI_BAD_BUFFER_SIZE;
  // Checked before the multiplication below, which turns the block number into a byte offset.
  if (lba > d->media.LastBlock) return EFI_INVALID_PARAMETER;
  return read_bytes(d, media_id, lba * d->media.BlockSize, size, buffer);
}

// Writes fail and the other two calls do nothing; none of them enters through enter_boot, and
// their names are not registered.
EFI_STATUS EFIAPI write_blocks(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, void *) {
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI reset_blocks(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI flush_blocks(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI read_disk(EFI_DISK_IO_PROTOCOL *self, UINT32 media_id, UINT64 offset, UINTN size, void *buffer) {
  if (EFI_STATUS st = fw().enter_boot("DiskIo.ReadDisk")) return st;
  // disk_io is not the first member, so its offset is subtracted to get back to the record.
  auto *d = reinterpret_cast<fake_disk *>(reinterpret_cast<uint8_t *>(self) - offsetof(fake_disk, disk_io));
  EFI_STATUS st = read_bytes(d, media_id, offset, size, buffer);
  // Only successful reads are logged, with the offset as the caller gave it. Block I/O reads are
  // not logged.
  if (st == EFI_SUCCESS) d->reads.push_back({offset, size});
  return st;
}

EFI_STATUS EFIAPI write_disk(EFI_DISK_IO_PROTOCOL *, UINT32, UINT64, UINTN, void *) { return EFI_WRITE_PROTECTED; }

fake_disk *new_disk(device_path &path) {
  auto d = std::make_unique<fake_disk>();
  std::memset(&d->block_io, 0, sizeof d->block_io);
  std::memset(&d->media, 0, sizeof d->media);
  d->block_io.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  d->block_io.Media = &d->media;
  d->block_io.Reset = reset_blocks;
  d->block_io.ReadBlocks = read_blocks;
  d->block_io.WriteBlocks = write_blocks;
  d->block_io.FlushBlocks = flush_blocks;
  d->disk_io = {EFI_DISK_IO_PROTOCOL_REVISION, read_disk, write_disk};
  auto *p = reinterpret_cast<const uint8_t *>(path.get());
  d->path.assign(p, p + path.size());
  // A record starts out as its own whole disk; install_partition points it at the real one
  // afterwards.
  d->whole = d.get();
  state()->disks.push_back(std::move(d));
  return state()->disks.back().get();
}

void put_le(std::vector<uint8_t> &v, size_t at, uint64_t value, int bytes) {
  // Low byte first: 0xaa55 at offset 510 is stored as 55 aa.
  for (int i = 0; i < bytes; i++) v[at + i] = uint8_t(value >> (8 * i));
}

}  // namespace

EFI_HANDLE install_disk(std::vector<uint8_t> bytes, device_path &path, disk_options options) {
  fake_disk *d = new_disk(path);
  d->bytes = std::move(bytes);
  d->media.MediaId = options.media_id;
  d->media.MediaPresent = options.media_present;
  d->media.LogicalPartition = options.logical_partition;
  d->media.ReadOnly = true;
  d->media.BlockSize = options.block_size;
  d->media.IoAlign = 1;
  // The last block is a number, not a count: 131072 bytes in blocks of 512 give 255. The image
  // must hold at least one block, or the subtraction wraps.
  d->media.LastBlock = options.last_block ? options.last_block : d->bytes.size() / options.block_size - 1;
  // The null handle creates a new one; the other protocols are then added to it.
  d->handle = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, d->path.data());
  fw().install_protocol(d->handle, EFI_BLOCK_IO_PROTOCOL_GUID, &d->block_io);
  fw().install_protocol(d->handle, EFI_DISK_IO_PROTOCOL_GUID, &d->disk_io);
  return d->handle;
}

EFI_HANDLE install_partition(EFI_HANDLE disk, device_path &path, uint64_t start_lba, uint64_t blocks) {
  // This must be a whole disk, since a partition record has no bytes of its own to read from.
  fake_disk *whole = disk_of(disk);
  fake_disk *d = new_disk(path);
  d->whole = whole;
  // The medium is copied, so a later change to the disk's medium does not reach its partitions.
  d->media = whole->media;
  d->media.LogicalPartition = true;
  d->media.LastBlock = blocks - 1;
  // Start block 34 with 512-byte blocks gives byte 17408, which read_bytes adds to each offset.
  d->first_byte = start_lba * whole->media.BlockSize;
  d->handle = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, d->path.data());
  // A partition gets Block I/O only; Disk I/O is found on the disk's handle.
  fw().install_protocol(d->handle, EFI_BLOCK_IO_PROTOCOL_GUID, &d->block_io);
  return d->handle;
}

EFI_BLOCK_IO_MEDIA *disk_media(EFI_HANDLE handle) { return &disk_of(handle)->media; }
std::vector<uint8_t> &disk_bytes(EFI_HANDLE disk) { return disk_of(disk)->bytes; }
const std::vector<disk_read> &disk_reads(EFI_HANDLE disk) { return disk_of(disk)->reads; }

EFI_PARTITION_TABLE_HEADER *gpt_header_at(std::vector<uint8_t> &disk, uint32_t block_size, uint64_t lba) {
  return reinterpret_cast<EFI_PARTITION_TABLE_HEADER *>(disk.data() + lba * block_size);
}

void gpt_reseal(std::vector<uint8_t> &disk, uint32_t block_size, uint64_t lba) {
  EFI_PARTITION_TABLE_HEADER *h = gpt_header_at(disk, block_size, lba);
  uint64_t array_at = h->PartitionEntryLBA * block_size;
  uint64_t array_size = uint64_t(h->NumberOfPartitionEntries) * h->SizeOfPartitionEntry;
  // If the header points outside the image, the stored array CRC is left alone, so a test can
  // reseal a header with a bad array address.
  if (array_at <= disk.size() && array_size <= disk.size() - array_at)
    h->PartitionEntryArrayCRC32 = crc32(disk.data() + array_at, array_size);
  // The header CRC is computed with its own field set to zero and covers the array CRC, so it has
  // to come last.
  h->HeaderCRC32 = 0;
  h->HeaderCRC32 = crc32(h, std::min<uint32_t>(h->HeaderSize, block_size));
}

std::vector<uint8_t> make_gpt_disk(const gpt_layout &l) {
  std::vector<uint8_t> disk(l.blocks * l.block_size, 0);
  uint64_t array_bytes = uint64_t(l.entries) * l.entry_size;
  // Rounded up to whole blocks: 128 entries of 128 bytes are 16384 bytes, or 32 blocks of 512.
  uint64_t array_blocks = (array_bytes + l.block_size - 1) / l.block_size;
  uint64_t last = l.blocks - 1;

  // Protective MBR: one partition of type 0xEE over the whole disk.
  put_le(disk, 446 + 4, 0xee, 1);
  put_le(disk, 446 + 8, 1, 4);
  // The size field has 32 bits, so larger disks are capped at 0xffffffff.
  put_le(disk, 446 + 12, std::min<uint64_t>(last, 0xffffffff), 4);
  put_le(disk, 510, 0xaa55, 2);

  // Partitions beyond the number of entries are dropped.
  for (size_t i = 0; i < l.partitions.size() && i < l.entries; i++) {
    const gpt_partition &p = l.partitions[i];
    EFI_PARTITION_ENTRY e{};
    e.PartitionTypeGUID = p.type;
    e.UniquePartitionGUID = p.unique;
    e.StartingLBA = p.start_lba;
    e.EndingLBA = p.end_lba;
    // Each entry goes into both arrays: the primary at block 2 and the backup just before the last
    // block, at 255 - 32 = 223 in the default layout.
    for (uint64_t copy_at : {uint64_t(2), last - array_blocks})
      std::memcpy(disk.data() + copy_at * l.block_size + i * l.entry_size, &e, sizeof e);
  }

  for (uint64_t lba : {uint64_t(1), last}) {
    EFI_PARTITION_TABLE_HEADER *h = gpt_header_at(disk, l.block_size, lba);
    h->Signature = EFI_PTAB_HEADER_ID;
    h->Revision = EFI_GPT_REVISION_1_0;
    h->HeaderSize = EFI_GPT_HEADER_SIZE_MIN;
    h->MyLBA = lba;
    h->AlternateLBA = lba == 1 ? last : 1;
    // The usable range lies between the two arrays: by default from 2 + 32 = 34 to 255 - 32 - 1 =
    // 222.
    h->FirstUsableLBA = 2 + array_blocks;
    h->LastUsableLBA = last - array_blocks - 1;
    h->DiskGUID = {0xd15c0000, 0x7e57, 0x7e57, {0xd1, 0x5c, 0, 0, 0, 0, 0, 1}};
    h->PartitionEntryLBA = lba == 1 ? 2 : last - array_blocks;
    h->NumberOfPartitionEntries = l.entries;
    h->SizeOfPartitionEntry = l.entry_size;
    // Sealing must follow the entries and all header fields, since the checksums cover both.
    gpt_reseal(disk, l.block_size, lba);
  }
  return disk;
}

}  // namespace fake
