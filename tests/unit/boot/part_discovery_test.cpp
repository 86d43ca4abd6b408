// GPT reading, the partition of a type on the image's disk, and partition GUIDs from
// device paths and El Torito boot entries.
#include "boot/part-discovery.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/util.h"
#include "efi/device-path.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_disk.h"
#include "firmware/fake_files.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

constexpr EFI_GUID ESP = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
constexpr EFI_GUID DATA_PART_TYPE = {0x0fc63daf, 0x8483, 0x4772, {0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4}};
// Data1 to Data3 print as numbers and Data4 as bytes in order, so 0x1a2b3c4d reads 1A2B3C4D in the
// text below although its first byte in little-endian memory is 4d. The two GUIDs differ in every
// field, so a mix-up of partitions or of byte order shows up in a comparison.
constexpr EFI_GUID ESP_UUID = {0x1a2b3c4d, 0x5e6f, 0x7a8b, {0x9c, 0xad, 0xbe, 0xcf, 0xd0, 0xe1, 0xf2, 0x03}};
constexpr EFI_GUID DATA_UUID = {0x00000042, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a}};
constexpr const char16_t *ESP_UUID_TEXT = u"1A2B3C4D-5E6F-7A8B-9CAD-BECFD0E1F203";
// The leading zeros have to survive formatting: 0x00000042 must come out as 00000042, not 42.
constexpr const char16_t *DATA_UUID_TEXT = u"00000042-0001-0002-0304-05060708090A";

constexpr uint32_t SECTOR = 512;
// The disk has 256 blocks, so the backup header sits at LBA 255. An array of 128 entries of 128
// bytes takes 16384 bytes, or 32 sectors: LBA 2 to 33 for the primary copy, LAST_LBA - 32 = 223 to
// 254 for the backup.
constexpr uint64_t LAST_LBA = 255;

// The ESP is slot 1 and the data partition slot 2. End LBAs are inclusive, so 64 to 127 is 64
// blocks, which is why the expected hard-drive nodes say start 64, size 64. A change here has to
// be carried into install() and the expected paths.
fake::gpt_layout standard_layout() {
  fake::gpt_layout l;
  l.blocks = LAST_LBA + 1;
  l.partitions = {{ESP, ESP_UUID, 64, 127}, {DATA_PART_TYPE, DATA_UUID, 128, 191}};
  return l;
}

// Copies a device path so that two can be compared byte for byte. The size grows before the end
// test, so the closing end node is included. An end-of-instance node does not stop the walk, and a
// path without an end-entire node would run off its buffer.
std::vector<uint8_t> path_bytes(const EFI_DEVICE_PATH *p) {
  const uint8_t *start = reinterpret_cast<const uint8_t *>(p);
  size_t size = 0;
  for (;;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH *>(start + size);
    size += device_path_node_length(*node);
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
  }
  return {start, start + size};
}
std::vector<uint8_t> path_bytes(fake::device_path &p) { return path_bytes(p.get()); }

// Holds one disk and one image partition per firmware instance. The path builders append nodes, so
// a test that installs more than once resets the firmware and then empties both paths; otherwise
// the second disk would get a path with two PCI nodes.
class PartDiscovery : public SupportTest {
 protected:
  // The disk at Pci(3,0) and the image's device: the data partition, its path ending in
  // a file node as a loaded image's device path may.
  void install(std::vector<uint8_t> disk_image, fake::disk_options options = {}) {
    disk_path_.pci(0, 3);
    disk_ = fake::install_disk(std::move(disk_image), disk_path_, options);
    // Number 2, start 128 and size 64 repeat slot 2 of standard_layout(). The trailing file node
    // makes find_device() cut the path at the hard-drive node instead of just swapping its last
    // node.
    image_path_.pci(0, 3).hard_drive(2, 128, 64, DATA_UUID).file(u"\\EFI\\Images\\uki.efi");
    image_ = fake::install_partition(disk_, image_path_, 128, 64);
  }
  EFI_DISK_IO_PROTOCOL *disk_io() {
    return static_cast<EFI_DISK_IO_PROTOCOL *>(fw().protocol_on(disk_, EFI_DISK_IO_PROTOCOL_GUID));
  }
  // Searches for the ESP from the image's handle and checks the ownership rules on the way: a
  // failure must leave the out pointer null, a success hands over a path that the caller frees.
  // When given, `want` must match the whole path, end node included.
  EFI_STATUS find_esp(fake::device_path *want = nullptr) {
    EFI_DEVICE_PATH *found = nullptr;
    EFI_STATUS status = find_device(&ESP, image_, &found);
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(found, nullptr);
      return status;
    }
    if (want) EXPECT_EQ(path_bytes(found), path_bytes(*want));
    mirvane::free(found);
    return status;
  }
  // Counts the reads the fake disk recorded. A read refused by fail_at() is not among them, unlike
  // in fw().calls("DiskIo.ReadDisk"), which the tests use when they mean attempts.
  size_t disk_reads() { return fake::disk_reads(disk_).size(); }

  fake::device_path disk_path_, image_path_;
  EFI_HANDLE disk_ = nullptr, image_ = nullptr;
};

// ---- read_gpt_entries ------------------------------------------------------------------

TEST_F(PartDiscovery, header_checks) {
  expect_no_leaks();
  // `mutate` changes the primary header before its checksums are renewed, so a refusal comes from
  // the changed field and not from a CRC mismatch.
  struct header_case {
    const char *name;
    void (*mutate)(EFI_PARTITION_TABLE_HEADER *);
    EFI_STATUS want;
  };
  // The pairs sit on both sides of each limit: a HeaderSize of 92 up to the 512-byte sector, 1 to
  // 1024 entries, and an entry size of at least 128 that 192 fails and 256 passes.
  const header_case cases[] = {
      {"valid", [](EFI_PARTITION_TABLE_HEADER *) {}, EFI_SUCCESS},
      {"HeaderSize 92", [](EFI_PARTITION_TABLE_HEADER *h) { h->HeaderSize = 92; }, EFI_SUCCESS},
      {"HeaderSize 512", [](EFI_PARTITION_TABLE_HEADER *h) { h->HeaderSize = 512; }, EFI_SUCCESS},
      {"HeaderSize 91", [](EFI_PARTITION_TABLE_HEADER *h) { h->HeaderSize = 91; }, EFI_NOT_FOUND},
      {"HeaderSize 513", [](EFI_PARTITION_TABLE_HEADER *h) { h->HeaderSize = 513; }, EFI_NOT_FOUND},
      {"1 entry", [](EFI_PARTITION_TABLE_HEADER *h) { h->NumberOfPartitionEntries = 1; }, EFI_SUCCESS},
      {"1024 entries", [](EFI_PARTITION_TABLE_HEADER *h) { h->NumberOfPartitionEntries = 1024; }, EFI_SUCCESS},
      {"0 entries", [](EFI_PARTITION_TABLE_HEADER *h) { h->NumberOfPartitionEntries = 0; }, EFI_NOT_FOUND},
      {"1025 entries", [](EFI_PARTITION_TABLE_HEADER *h) { h->NumberOfPartitionEntries = 1025; }, EFI_NOT_FOUND},
      {"entry size 256", [](EFI_PARTITION_TABLE_HEADER *h) { h->SizeOfPartitionEntry = 256; }, EFI_SUCCESS},
      {"entry size 64", [](EFI_PARTITION_TABLE_HEADER *h) { h->SizeOfPartitionEntry = 64; }, EFI_NOT_FOUND},
      {"entry size 192", [](EFI_PARTITION_TABLE_HEADER *h) { h->SizeOfPartitionEntry = 192; }, EFI_NOT_FOUND},
      {"entry array over 4 MiB",
       [](EFI_PARTITION_TABLE_HEADER *h) {
         // 1024 entries of 4096 bytes are exactly 4 MiB. 4224 is the next multiple of 128, so the
         // array of 1024 * 4224 = 4325376 bytes is over the limit while the entry count alone is
         // still allowed.
         h->NumberOfPartitionEntries = 1024;
         h->SizeOfPartitionEntry = 4224;
       },
       EFI_NOT_FOUND},
      {"revision 1.1", [](EFI_PARTITION_TABLE_HEADER *h) { h->Revision = 0x00010001; }, EFI_NOT_FOUND},
      {"signature", [](EFI_PARTITION_TABLE_HEADER *h) { h->Signature ^= 1; }, EFI_NOT_FOUND},
      {"MyLBA", [](EFI_PARTITION_TABLE_HEADER *h) { h->MyLBA = 2; }, EFI_NOT_FOUND},
  };
  for (const header_case &c : cases) {
    std::vector<uint8_t> image = fake::make_gpt_disk(standard_layout());
    // 1024 entries of 128 bytes need 256 sectors from LBA 2, which is more than the 256-block disk
    // holds.
    image.resize(2048 * SECTOR);  // room for the largest entry arrays read from LBA 2
    c.mutate(fake::gpt_header_at(image, SECTOR, 1));
    // Has to follow the mutation. The accepted cases with another entry count or size also need
    // the array's checksum to cover the new length.
    fake::gpt_reseal(image, SECTOR, 1);
    install(image);

    GptHeaderBlock header;
    void *entries = nullptr;
    EFI_LBA backup = 0;
    EXPECT_EQ(read_gpt_entries(disk_io(), 1, SECTOR, 1, &backup, &header, &entries), c.want) << c.name;
    // The value comes from the header's AlternateLBA and not from the medium: the image now has
    // 2048 sectors, yet 255 is returned. Callers rely on getting it after a failure, since that is
    // when they want the backup.
    EXPECT_EQ(backup, LAST_LBA) << c.name << ": the backup LBA comes back whatever the header's state";
    if (c.want == EFI_SUCCESS) {
      EXPECT_EQ(std::memcmp(header.bytes, fake::gpt_header_at(image, SECTOR, 1), SECTOR), 0) << c.name;
      EXPECT_EQ(fake::disk_reads(disk_).size(), 2u) << c.name << ": the header block and the exact array";
      // For the unchanged header this is 128 * 128 = 16384 bytes. The cast keeps the product from
      // being computed in 32 bits.
      EXPECT_EQ(fake::disk_reads(disk_)[1].size,
                uint64_t(header.header.SizeOfPartitionEntry) * header.header.NumberOfPartitionEntries);
      // On success the array belongs to the caller; on failure there is nothing to free.
      mirvane::free(entries);
    } else {
      EXPECT_EQ(entries, nullptr) << c.name;
    }
    reset_firmware();
    disk_path_ = {};
    image_path_ = {};
  }
}

TEST_F(PartDiscovery, header_crc_and_the_lba_it_was_read_from) {
  expect_no_leaks();
  std::vector<uint8_t> image = fake::make_gpt_disk(standard_layout());
  // The copied header is intact and its CRC is right, but its MyLBA says 255, so at LBA 1 the
  // position check alone can refuse it.
  std::memcpy(image.data() + 2 * SECTOR - SECTOR, image.data() + LAST_LBA * SECTOR, SECTOR);  // backup at LBA 1
  // Comes after the copy, so the block at LBA 1 keeps a valid checksum and the one at LBA 255 does
  // not. That gives the two reads below different reasons to fail.
  fake::gpt_header_at(image, SECTOR, LAST_LBA)->DiskGUID.Data1 ^= 1;  // backup's CRC now wrong
  install(image);
  GptHeaderBlock header;
  void *entries = nullptr;
  EXPECT_EQ(read_gpt_entries(disk_io(), 1, SECTOR, 1, nullptr, &header, &entries), EFI_NOT_FOUND)
      << "a backup header is not valid at LBA 1";
  EXPECT_EQ(read_gpt_entries(disk_io(), 1, SECTOR, LAST_LBA, nullptr, &header, &entries), EFI_NOT_FOUND)
      << "header CRC";
  // UINT64_MAX / 256 is 2^56 - 1, and multiplied by 512 that no longer fits 64 bits. The call is
  // refused before any disk access, which the count of 2 below confirms: one header for each of
  // the first two calls, and no array.
  EXPECT_EQ(read_gpt_entries(disk_io(), 1, SECTOR, UINT64_MAX / 256, nullptr, &header, &entries),
            EFI_INVALID_PARAMETER)
      << "offset overflow";
  EXPECT_EQ(disk_reads(), 2u);
}

TEST_F(PartDiscovery, read_failures_are_logged_at_debug_level) {
  expect_no_leaks();
  std::vector<uint8_t> image = fake::make_gpt_disk(standard_layout());
  // Changes the first entry without touching the header, so the header checks pass and the array's
  // CRC is what fails.
  image[2 * SECTOR + 40] ^= 1;  // an entry of the primary array
  install(image);
  GptHeaderBlock header;
  void *entries = nullptr;
  EXPECT_EQ(read_gpt_entries(disk_io(), 1, SECTOR, 1, nullptr, &header, &entries), EFI_CRC_ERROR);
  EXPECT_EQ(fw().output_utf8(), "") << "nothing at the default level";

  // The same failure is repeated with debug output on, as the first attempt had to stay silent.
  log_max_level = LOG_DEBUG;
  EXPECT_EQ(read_gpt_entries(disk_io(), 1, SECTOR, 1, nullptr, &header, &entries), EFI_CRC_ERROR);
  fw().fail_at("DiskIo.ReadDisk", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(read_gpt_entries(disk_io(), 1, SECTOR, 7, nullptr, &header, &entries), EFI_DEVICE_ERROR);
  // The first CRC calculation covers the header and the second the array, so failing the second
  // reaches the array's own message. The backup copy is used because the primary array is already
  // damaged.
  fw().fail_at("CalculateCrc32", 2, EFI_INVALID_PARAMETER);
  EXPECT_EQ(read_gpt_entries(disk_io(), 1, SECTOR, LAST_LBA, nullptr, &header, &entries), EFI_INVALID_PARAMETER);
  EXPECT_EQ(read_gpt_entries(disk_io(), 2, SECTOR, LAST_LBA, nullptr, &header, &entries), EFI_MEDIA_CHANGED)
      << "the media id goes to the disk";
  std::string out = fw().output_utf8();
  // Each pattern is searched in the whole output, so the order of the messages is not tested.
  for (const char *line : {
           "../src/boot/part-discovery:#@read_gpt_entries: GPT partition entries CRC32 mismatch (got 0x",
           "../src/boot/part-discovery:#@read_gpt_entries: Failed to read GPT header at LBA 7: ",
           "../src/boot/part-discovery:#@read_gpt_entries: Failed to calculate CRC32 of GPT partition entries: ",
       })
    EXPECT_TRUE(std::regex_search(out, std::regex(supporttest::message_pattern(line)))) << line << "\n" << out;
}

// ---- find_device and partition_open ------------------------------------------------------

TEST_F(PartDiscovery, finds_the_esp_beside_the_image_partition) {
  expect_no_leaks();
  install(fake::make_gpt_disk(standard_layout()));
  fake::device_path want;
  want.pci(0, 3).hard_drive(1, 64, 64, ESP_UUID);
  EXPECT_EQ(find_esp(&want), EFI_SUCCESS) << "the file node after the old hard-drive node is dropped";
  // One header read and one array read: a good primary copy keeps the backup from being touched.
  EXPECT_EQ(disk_reads(), 2u);
  EXPECT_EQ(fw().calls("ConnectController"), 1u);

  // The image's own partition is a valid answer too when its type is the one asked for.
  EFI_DEVICE_PATH *found = nullptr;
  EXPECT_EQ(find_device(&DATA_PART_TYPE, image_, &found), EFI_SUCCESS);
  mirvane::free(found);
  constexpr EFI_GUID NO_SUCH_TYPE = {1, 2, 3, {4}};
  EXPECT_EQ(find_device(&NO_SUCH_TYPE, image_, &found), EFI_NOT_FOUND);
  // Three searches at 2 reads each. The missing type does not lead on to the backup copy, because
  // the primary table was valid and simply had no such entry.
  EXPECT_EQ(disk_reads(), 6u) << "a valid table without the type ends the search";
}

TEST_F(PartDiscovery, first_usable_entry_of_the_type_wins) {
  expect_no_leaks();
  fake::gpt_layout l = standard_layout();
  constexpr EFI_GUID OTHER_ESP_UUID = {5, 5, 5, {5}};
  // Slots 1 and 2 are empty, slot 3 is an ESP that ends at 99 before it starts at 100, and slots 4
  // and 5 are both usable ESPs. The answer must be slot 4 with 95 - 64 + 1 = 32 blocks; counting
  // just the used slots would give partition 2.
  l.partitions = {{}, {}, {ESP, {9, 9, 9, {9}}, 100, 99}, {ESP, ESP_UUID, 64, 95}, {ESP, OTHER_ESP_UUID, 96, 127},
                  {DATA_PART_TYPE, DATA_UUID, 128, 191}};
  install(fake::make_gpt_disk(l));
  fake::device_path want;
  want.pci(0, 3).hard_drive(4, 64, 32, ESP_UUID);
  EXPECT_EQ(find_esp(&want), EFI_SUCCESS) << "numbered by slot, reversed entry skipped";
}

// Shows which failures lead to the backup copy. A wrong array CRC or a read error does, while a
// header that was read but is not valid ends the search after one read. The El Torito lookup
// differs here: it goes on to the backup after a bad header CRC.
TEST_F(PartDiscovery, backup_copies_after_a_primary_that_cannot_be_used) {
  struct copy_case {
    const char *name;
    void (*damage)(std::vector<uint8_t> &);
    const char *fail_service;  // armed at its first call
    EFI_STATUS want;
    size_t reads;
  };
  // 4 reads are header and array of both copies. If the first header cannot be read, no
  // AlternateLBA is known, so the medium's last block is used and the 2 recorded reads are the
  // backup's header and array.
  const copy_case cases[] = {
      {"primary entries CRC wrong", [](std::vector<uint8_t> &d) { d[2 * SECTOR + 40] ^= 1; }, nullptr, EFI_SUCCESS, 4},
      {"primary header unreadable: straight to the last block", [](std::vector<uint8_t> &) {}, "DiskIo.ReadDisk",
       EFI_SUCCESS, 2},
      {"primary header zeros", [](std::vector<uint8_t> &d) { std::memset(d.data() + SECTOR, 0, SECTOR); }, nullptr,
       EFI_NOT_FOUND, 1},
      {"primary header CRC wrong", [](std::vector<uint8_t> &d) { d[SECTOR + 60] ^= 1; }, nullptr, EFI_NOT_FOUND, 1},
      {"primary and backup entries wrong",
       [](std::vector<uint8_t> &d) {
         d[2 * SECTOR + 40] ^= 1;
         // LBA 223 is where the backup array starts, so both arrays now fail their CRC while both
         // headers stay valid.
         d[(LAST_LBA - 32) * SECTOR + 40] ^= 1;
       },
       nullptr, EFI_NOT_FOUND, 4},
  };
  for (const copy_case &c : cases) {
    std::vector<uint8_t> image = fake::make_gpt_disk(standard_layout());
    c.damage(image);
    install(image);
    // Armed after install(), so the first disk read of the search is the one that fails.
    if (c.fail_service) fw().fail_at(c.fail_service, 1, EFI_DEVICE_ERROR);
    fake::device_path want;
    want.pci(0, 3).hard_drive(1, 64, 64, ESP_UUID);
    EXPECT_EQ(find_esp(&want), c.want) << c.name;
    EXPECT_EQ(disk_reads(), c.reads) << c.name;
    EXPECT_TRUE(fw().leaks().empty()) << c.name << fake::describe(fw().leaks());
    reset_firmware();
    disk_path_ = {};
    image_path_ = {};
  }
}

// With both arrays damaged the search runs through its whole list: LBA 1, the backup LBA from the
// header, and the last block. The last two are both 255 here, and reading that copy twice would
// make 6 calls instead of 4.
TEST_F(PartDiscovery, backup_lba_equal_to_the_last_block_is_read_once) {
  std::vector<uint8_t> image = fake::make_gpt_disk(standard_layout());
  image[2 * SECTOR + 40] ^= 1;
  image[(LAST_LBA - 32) * SECTOR + 40] ^= 1;
  install(image);
  EXPECT_EQ(find_esp(), EFI_NOT_FOUND);
  EXPECT_EQ(fw().calls("DiskIo.ReadDisk"), 4u) << "LBA 1 and the backup; the last block is the backup";
}

TEST_F(PartDiscovery, media_checks) {
  // `reads_disk` tells a medium refused up front from one that is read and turns out to hold no
  // GPT; the status is EFI_NOT_FOUND for both.
  struct media_case {
    const char *name;
    void (*change)(EFI_BLOCK_IO_MEDIA *);
    bool reads_disk;
  };
  // 520 lies within the accepted range although it is not a power of two. LBA 1 is then at byte
  // 520, 8 bytes into the real header, so the read happens but finds no signature.
  const media_case cases[] = {
      {"logical partition", [](EFI_BLOCK_IO_MEDIA *m) { m->LogicalPartition = true; }, false},
      {"no medium", [](EFI_BLOCK_IO_MEDIA *m) { m->MediaPresent = false; }, false},
      {"last block 1", [](EFI_BLOCK_IO_MEDIA *m) { m->LastBlock = 1; }, false},
      {"block size 256", [](EFI_BLOCK_IO_MEDIA *m) { m->BlockSize = 256; }, false},
      {"block size 8192", [](EFI_BLOCK_IO_MEDIA *m) { m->BlockSize = 8192; }, false},
      {"block size 520 passes", [](EFI_BLOCK_IO_MEDIA *m) { m->BlockSize = 520; }, true},
  };
  for (const media_case &c : cases) {
    install(fake::make_gpt_disk(standard_layout()));
    c.change(fake::disk_media(disk_));
    EXPECT_EQ(find_esp(), EFI_NOT_FOUND) << c.name;
    EXPECT_EQ(fw().calls("DiskIo.ReadDisk") > 0, c.reads_disk) << c.name;
    reset_firmware();
    disk_path_ = {};
    image_path_ = {};
  }
}

TEST_F(PartDiscovery, find_device_errors) {
  expect_no_leaks();
  install(fake::make_gpt_disk(standard_layout()));
  EFI_DEVICE_PATH *found = nullptr;
  EXPECT_EQ(find_device(&ESP, fake::install_volume({}), &found), EFI_UNSUPPORTED) << "no device path";

  fake::device_path no_disk;
  no_disk.pci(0, 3).file(u"x");
  EFI_HANDLE no_disk_handle = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, no_disk.get());
  EXPECT_EQ(find_device(&ESP, no_disk_handle, &found), EFI_NOT_FOUND) << "no hard-drive node";

  // Without its hard-drive node this path names a disk at another PCI address, where nothing was
  // installed.
  fake::device_path other_disk;
  other_disk.pci(0, 4).hard_drive(1, 64, 64, ESP_UUID);
  EFI_HANDLE other = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, other_disk.get());
  EXPECT_EQ(find_device(&ESP, other, &found), EFI_NOT_FOUND) << "no disk under the path";

  // Must come last, since the image's disk cannot be searched afterwards. The final check on
  // `found` covers all four calls, none of which may set it.
  fw().uninstall_protocol(disk_, EFI_DISK_IO_PROTOCOL_GUID);
  EXPECT_EQ(find_device(&ESP, image_, &found), EFI_UNSUPPORTED) << "no disk I/O";
  EXPECT_EQ(found, nullptr);
}

TEST_F(PartDiscovery, disk_read_failures_leave_nothing_behind) {
  // Runs the search again with a different read failing each time. The setup step points the
  // global tables at the current firmware and empties the paths before it installs a new disk.
  unsigned calls = fake::sweep_failures(
      "DiskIo.ReadDisk", EFI_DEVICE_ERROR,
      [&] {
        mirvane::ST = st();
        mirvane::BS = bs();
        mirvane::RT = rt();
        disk_path_ = {};
        image_path_ = {};
        install(fake::make_gpt_disk(standard_layout()));
      },
      [&](unsigned k) {
        EFI_STATUS status = find_esp();
        // The header block and then the array of each copy: the first copy's array, the
        // backup's header, ... Every copy fails only once here, so a later one succeeds.
        EXPECT_EQ(status, EFI_SUCCESS) << k;
        EXPECT_TRUE(fw().leaks().empty()) << k << fake::describe(fw().leaks());
      });
  // An undisturbed search makes 2 reads. Runs with a failure make more: 3 calls if the primary
  // header fails (then the backup's header and array), 4 if the primary array does.
  EXPECT_EQ(calls, 2u);
}

TEST_F(PartDiscovery, partition_open_opens_the_found_partition) {
  expect_no_leaks();
  install(fake::make_gpt_disk(standard_layout()));
  fake::device_path esp_path;
  esp_path.pci(0, 3).hard_drive(1, 64, 64, ESP_UUID);
  // The ESP gets a handle of its own with the same path that find_device() builds, and the volume
  // goes on that handle, so opening it shows that the path leads back to the right device.
  EFI_HANDLE esp = fake::install_partition(disk_, esp_path, 64, 64);
  fake::install_volume({{u"\\loader\\random-seed", std::vector<uint8_t>(32, 7)}}, esp);

  EFI_FILE_PROTOCOL *root = nullptr;
  ASSERT_EQ(partition_open(&ESP, image_, &root), EFI_SUCCESS);
  // Takes over the root directory so that it is closed when the test ends, including when an
  // ASSERT below returns early.
  file_handle owned(root);
  char *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(file_read(root, u"\\loader\\random-seed", &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 32u);
  mirvane::free(data);

  EFI_FILE_PROTOCOL *none = nullptr;
  EXPECT_EQ(partition_open(&DATA_PART_TYPE, image_, &none), EFI_UNSUPPORTED) << "the data partition has no file system";
  // With block I/O gone from both the ESP and the disk, the open fails with EFI_NOT_FOUND and
  // leaves `none` null. Nothing is printed at the default log level; the callers learn of it from
  // the status.
  fw().uninstall_protocol(esp, EFI_BLOCK_IO_PROTOCOL_GUID);
  fw().uninstall_protocol(disk_, EFI_BLOCK_IO_PROTOCOL_GUID);
  EXPECT_EQ(partition_open(&ESP, image_, &none), EFI_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(fw().output_utf8(), "");
}

TEST_F(PartDiscovery, survives_randomly_damaged_tables) {
  // Damage that keeps the checksums right reaches past the header checks: random header
  // fields and entries, resealed, as well as raw flipped bytes.
  std::mt19937_64 random(20261221);
  // The generator has a fixed seed and is used with plain remainders, so a failing round number
  // can be reproduced.
  for (int round = 0; round < 400; round++) {
    std::vector<uint8_t> image = fake::make_gpt_disk(standard_layout());
    for (uint64_t lba : {uint64_t(1), LAST_LBA}) {
      if (random() % 2) {
        EFI_PARTITION_TABLE_HEADER *h = fake::gpt_header_at(image, SECTOR, lba);
        // The ranges straddle the limits: 0 to 1099 entries around 1024, header sizes 80 to 529
        // around 92 and 512. The LBAs are either any 64-bit value, to provoke overflow, or below
        // 300, to land on or just past the 256 blocks.
        switch (random() % 5) {
          case 0: h->NumberOfPartitionEntries = uint32_t(random() % 1100); break;
          case 1: h->SizeOfPartitionEntry = uint32_t(128 * (random() % 40)); break;
          case 2: h->PartitionEntryLBA = random() % 2 ? random() : random() % 300; break;
          case 3: h->AlternateLBA = random() % 2 ? random() : random() % 300; break;
          case 4: h->HeaderSize = uint32_t(80 + random() % 450); break;
        }
        fake::gpt_reseal(image, SECTOR, lba);
      }
    }
    // Flips up to three places in LBA 1 to 40, which covers the primary header and array. This
    // must stay after the reseal: a flipped GUID under a fresh checksum would be accepted and
    // break the comparison with ESP_UUID_TEXT below.
    for (int flips = int(random() % 4); flips > 0; flips--) image[SECTOR + random() % (40 * SECTOR)] ^= uint8_t(random());
    install(image);
    EFI_STATUS status = find_esp();
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_NOT_FOUND) << round << " " << status;
    fake::device_path cd;
    cd.pci(0, 3).cdrom(1, 64, 64);
    pool_ptr<char16_t> uuid(disk_get_part_uuid_eltorito(cd.get()));
    if (uuid) EXPECT_EQ(std::u16string(uuid.get()), ESP_UUID_TEXT) << round;
    // Freed before the leak check, which would otherwise report the string.
    uuid.reset();
    EXPECT_TRUE(fw().leaks().empty()) << round << fake::describe(fw().leaks());
    reset_firmware();
    disk_path_ = {};
    image_path_ = {};
  }
}

// ---- partition GUIDs -----------------------------------------------------------------------

TEST_F(PartDiscovery, uuid_of_the_first_gpt_hard_drive_node) {
  expect_no_leaks();
  fake::device_path mbr_then_gpt, mbr_only;
  // The lookup has to pass over the MBR node and also go on past the end of the first path
  // instance to reach the GPT node.
  mbr_then_gpt.pci(0, 3).mbr_hard_drive(1, 2048, 100, 0xdeadbeef).end_instance().hard_drive(2, 128, 64, DATA_UUID);
  mbr_only.pci(0, 3).mbr_hard_drive(1, 2048, 100, 0xdeadbeef);
  EFI_HANDLE a = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, mbr_then_gpt.get());
  EFI_HANDLE b = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, mbr_only.get());

  pool_ptr<char16_t> uuid(device_partition_uuid_string(a));
  ASSERT_TRUE(uuid);
  EXPECT_EQ(std::u16string(uuid.get()), DATA_UUID_TEXT);
  EXPECT_EQ(device_partition_uuid_string(b), nullptr) << "MBR only, no CD-ROM node";
  // A null handle gives a null string here, whereas find_device() and partition_open() halt on
  // one.
  EXPECT_EQ(device_partition_uuid_string(nullptr), nullptr);
  EXPECT_EQ(device_partition_uuid_string(fake::install_volume({})), nullptr) << "no device path";
}

// Fixture for lookups that know just where the boot image starts on the CD. The GUID is found by
// comparing that byte position with the ESP entries of the GPT on the same disk.
class ElTorito : public SupportTest {
 protected:
  static constexpr uint32_t CD_BLOCK = 2048;
  // A hybrid image: a GPT written with gpt_sector-byte sectors on a 2048-byte medium,
  // booted through a CD-ROM node that points at the ESP's first byte.
  EFI_HANDLE install(uint32_t gpt_sector, void (*damage)(std::vector<uint8_t> &, uint32_t) = nullptr,
                     uint32_t medium_block = CD_BLOCK, uint64_t cd_start = 0) {
    fake::gpt_layout l;
    l.block_size = gpt_sector;
    // Keeps the image at 2 MiB for any sector size: 4096 blocks of 512 bytes or 512 blocks of
    // 4096.
    l.blocks = 512 * 4096 / gpt_sector;
    l.partitions = {{DATA_PART_TYPE, DATA_UUID, 40, 63}, {ESP, ESP_UUID, 64, 127}};
    std::vector<uint8_t> image = fake::make_gpt_disk(l);
    if (damage) damage(image, gpt_sector);
    disk_path_.pci(0, 5);
    fake::disk_options options;
    options.block_size = medium_block;
    disk_ = fake::install_disk(image, disk_path_, options);
    // The CD-ROM node counts in 2048-byte blocks. An ESP at LBA 64 starts at CD block 16 with
    // 512-byte sectors and at 128 with 4096-byte ones. A nonzero `cd_start` replaces the computed
    // value.
    cd_path_.pci(0, 5).cdrom(1, cd_start ? cd_start : 64 * gpt_sector / CD_BLOCK, 100).file(u"\\EFI\\BOOT\\BOOTAA64.EFI");
    return fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, cd_path_.get());
  }
  std::u16string uuid_of(EFI_HANDLE device) {
    pool_ptr<char16_t> uuid(device_partition_uuid_string(device));
    // A null result becomes a visible word, so that tests can compare strings and a mismatch is
    // readable.
    return uuid ? std::u16string(uuid.get()) : u"(none)";
  }
  fake::device_path disk_path_, cd_path_;
  EFI_HANDLE disk_ = nullptr;
};

TEST_F(ElTorito, finds_the_esp_at_each_sector_size) {
  expect_no_leaks();
  // The medium's block size stays 2048 throughout, so the GPT's sector size has to be found by
  // trying and cannot be taken from the medium.
  for (uint32_t sector : {512u, 1024u, 2048u, 4096u}) {
    EFI_HANDLE device = install(sector);
    log_max_level = LOG_DEBUG;
    EXPECT_EQ(uuid_of(device), ESP_UUID_TEXT) << sector;
    std::string found = "Found GPT on El Torito disk with sector size " + std::to_string(sector) + ", 128 partition entries.";
    EXPECT_NE(fw().output_utf8().find(found), std::string::npos) << fw().output_utf8();
    reset_firmware();
    disk_path_ = {};
    cd_path_ = {};
  }
}

TEST_F(ElTorito, backup_copies_and_damaged_tables) {
  struct eltorito_case {
    const char *name;
    void (*damage)(std::vector<uint8_t> &, uint32_t);
    std::u16string want;
  };
  const eltorito_case cases[] = {
      {"primary entries wrong, backup used",
       [](std::vector<uint8_t> &d, uint32_t s) { d[2 * s + 40] ^= 1; }, ESP_UUID_TEXT},
      {"primary header invalid, backup used",
       [](std::vector<uint8_t> &d, uint32_t s) { d[s + 60] ^= 1; }, ESP_UUID_TEXT},
      {"primary header zeros: no backup LBA",
       [](std::vector<uint8_t> &d, uint32_t s) { std::memset(d.data() + s, 0, s); }, u"(none)"},
      {"ESP moved", [](std::vector<uint8_t> &d, uint32_t s) {
         // Both copies are changed and resealed, so both tables are valid and simply disagree with
         // the boot entry. If one kept the old start, a match could still come from it.
         for (uint64_t lba : {uint64_t(1), d.size() / s - 1}) {
           EFI_PARTITION_TABLE_HEADER *h = fake::gpt_header_at(d, s, lba);
           // The ESP is the second entry, 128 bytes into the array. Its start goes from 64 to 65,
           // which is byte 33280, while the CD-ROM node still says 16 * 2048 = 32768.
           d[h->PartitionEntryLBA * s + 128 + 32] = 65;  // StartingLBA of the ESP slot
           fake::gpt_reseal(d, s, lba);
         }
       }, u"(none)"},
  };
  for (const eltorito_case &c : cases) {
    EFI_HANDLE device = install(512, c.damage);
    EXPECT_EQ(uuid_of(device), c.want) << c.name;
    reset_firmware();
    disk_path_ = {};
    cd_path_ = {};
  }
}

TEST_F(ElTorito, zeroed_primary_goes_on_to_the_next_sector_size) {
  // The GPT at 1024-byte sectors; the block at 512 (LBA 1) is the first half of its MBR
  // sector's neighbour and holds zeros, so nothing is read at an AlternateLBA of 0.
  EFI_HANDLE device = install(1024);
  log_max_level = LOG_DEBUG;
  EXPECT_EQ(uuid_of(device), ESP_UUID_TEXT);
  EXPECT_EQ(fake::disk_reads(disk_).size(), 3u) << "512: header only; 1024: header and array";
}

TEST_F(ElTorito, unsuitable_media_and_missing_nodes) {
  struct media_case {
    const char *name;
    void (*change)(EFI_BLOCK_IO_MEDIA *);
    const char *log;
  };
  // A block size of 520 is refused here, although find_device() reads such a disk.
  const media_case cases[] = {
      {"block size 520", [](EFI_BLOCK_IO_MEDIA *m) { m->BlockSize = 520; }, "Unexpected El Torito block size 520, skipping."},
      {"block size 8192", [](EFI_BLOCK_IO_MEDIA *m) { m->BlockSize = 8192; }, "Unexpected El Torito block size 8192, skipping."},
      {"partition", [](EFI_BLOCK_IO_MEDIA *m) { m->LogicalPartition = true; },
       "El Torito disk has unsuitable media (partition=yes, present=yes, lastblock=#)."},
      {"no medium", [](EFI_BLOCK_IO_MEDIA *m) { m->MediaPresent = false; },
       "El Torito disk has unsuitable media (partition=no, present=no, lastblock=#)."},
  };
  for (const media_case &c : cases) {
    EFI_HANDLE device = install(512);
    c.change(fake::disk_media(disk_));
    log_max_level = LOG_DEBUG;
    EXPECT_EQ(uuid_of(device), u"(none)") << c.name;
    EXPECT_TRUE(std::regex_search(fw().output_utf8(), std::regex(supporttest::message_pattern(
                                                          std::string("@disk_get_part_uuid_eltorito: ") + c.log))))
        << c.name << "\n" << fw().output_utf8();
    // Unsuitable media are turned away before the first read attempt.
    EXPECT_EQ(fw().calls("DiskIo.ReadDisk"), 0u) << c.name;
    reset_firmware();
    disk_path_ = {};
    cd_path_ = {};
  }

  fake::device_path plain;
  plain.pci(0, 5).file(u"x");
  log_max_level = LOG_DEBUG;
  EXPECT_EQ(disk_get_part_uuid_eltorito(plain.get()), nullptr);
  EXPECT_NE(fw().output_utf8().find("No El Torito device path node found."), std::string::npos);
}

TEST_F(ElTorito, start_offset_must_match_an_esp) {
  expect_no_leaks();
  // CD block 17 is byte 34816, which lies inside the ESP (bytes 32768 to 65535) but is not its
  // start, so being within the partition is not enough.
  EFI_HANDLE device = install(512, nullptr, CD_BLOCK, 17);
  log_max_level = LOG_DEBUG;
  EXPECT_EQ(uuid_of(device), u"(none)");
  EXPECT_NE(fw().output_utf8().find("No ESP partition matches El Torito start offset 17 (block size 2048)."),
            std::string::npos)
      << fw().output_utf8();
  reset_firmware();
  disk_path_ = {};
  cd_path_ = {};
  // This start is 2^54 - 1, and multiplied by the block size of 2048 it exceeds 64 bits. A wrapped
  // product could match some partition by chance, hence the separate message.
  device = install(512, nullptr, CD_BLOCK, UINT64_MAX / 1024);
  log_max_level = LOG_DEBUG;
  EXPECT_EQ(uuid_of(device), u"(none)");
  EXPECT_NE(fw().output_utf8().find("El Torito start offset overflow."), std::string::npos);
}

// Null arguments that break the contract stop the program with an assertion instead of returning a
// status, so callers have to check their handles first.
TEST_F(PartDiscovery, preconditions_halt) {
  EFI_DEVICE_PATH *found = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr;
  GptHeaderBlock header;
  void *entries = nullptr;
  EXPECT_HALTS_WITH((void)read_gpt_entries(nullptr, 1, 512, 1, nullptr, &header, &entries), "Assertion 'disk_io' failed");
  EXPECT_HALTS_WITH((void)find_device(&ESP, nullptr, &found), "Assertion 'device' failed at ../src/boot/part-discovery:#@find_device");
  EXPECT_HALTS_WITH((void)partition_open(&ESP, nullptr, &root), "Assertion 'device' failed at ../src/boot/part-discovery:#@partition_open");
  EXPECT_HALTS_WITH((void)disk_get_part_uuid_eltorito(nullptr), "Assertion 'dp' failed");
}

}  // namespace
