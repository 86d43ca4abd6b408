// The random-seed refresh: what is hashed in which order, when the refresh stops, how the
// seed file on the EFI System Partition is rewritten, the table handed to the kernel, and
// that no entropy is left in freed memory.
#include "boot/random-seed.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "boot/part-discovery.h"
#include "efi/rng.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_disk.h"
#include "firmware/fake_files.h"
#include "fundamental/sha256.h"
#include "seed_test_util.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using seedtest::append;
using seedtest::bytes;
using seedtest::sha256;
using fake::fw;
using supporttest::SupportTest;

constexpr EFI_GUID ESP = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
constexpr EFI_GUID DATA_PART_TYPE = {0x0fc63daf, 0x8483, 0x4772, {0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4}};
constexpr EFI_GUID ESP_UUID = {0x5eed0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID DATA_UUID = {0x5eed0002, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// The leading backslash belongs to the firmware path. seed_file() asks for the same file without
// it, because volume_file() strips a leading backslash from the stored names before it compares
// them.
constexpr char16_t SEED_PATH[] = u"\\loader\\random-seed";
// All eight bytes differ, so hashing the counter in the wrong byte order gives another key and
// fails the tests.
constexpr uint64_t MONOTONIC = 0x1122334455667788ULL;
// All eleven members are spelled out, the two padding bytes included, because expected_key()
// hashes the raw 16 bytes of the structure.
constexpr EFI_TIME TIME = {2026, 12, 21, 23, 30, 5, 0, 0, 0, 0, 0};

// Byte patterns of each source, so freed memory can be searched for them.
constexpr uint8_t RNG_BYTE = 0x52, TOKEN_BYTE = 0x3c, FILE_BYTE = 0x5a, TABLE_BYTE = 0x7b;

void append_count(bytes &b, uint64_t n) { seedtest::append_le(b, n, 8); }
// The count in front keeps the boundaries between sources unambiguous: moving a byte from the end
// of one source to the start of the next changes the hash input. An empty source still adds eight
// zero bytes, and a 40-byte token adds 8 + 40 = 48 bytes, starting with 0x28.
void append_counted(bytes &b, const bytes &data) {
  append_count(b, data.size());
  append(b, data.data(), data.size());
}

// The sources of one refresh as the test set them up.
struct sources {
  // In the case tables, {} in one of these four places means the source does not exist, while
  // bytes{} is a source that exists but holds nothing. Both are hashed as count 0, but only the
  // second is set up in the firmware.
  std::optional<bytes> previous_table;  // seed bytes of an earlier table
  std::optional<bytes> rng;             // served by GetRNG (none: no protocol)
  std::optional<bytes> token;           // LoaderSystemToken
  std::optional<bytes> file;            // "\loader\random-seed" before the refresh
  // When false, install_sources() sets no SecureBoot variable at all rather than one with the
  // value 0.
  bool secure_boot = false;
};

// K as an independent reading of the construction: label, then counted sources.
bytes expected_key(const sources &src, bool file_hashed) {
  // With only 32 RNG bytes set, the input is 33 (label) + 8 (no table) + 40 (RNG) + 8 (no token) +
  // 8 (no file) + 16 (counter) + 24 (time) = 137 bytes.
  bytes in;
  // 33 is the length of the label without its terminating NUL; the label is the one part that
  // carries no count.
  append(in, "mirvane-boot random seed label v1", 33);
  append_counted(in, src.previous_table.value_or(bytes{}));
  append_counted(in, src.rng.value_or(bytes{}));
  append_counted(in, src.token.value_or(bytes{}));
  // file_hashed may be true only when src.file is set, as the optional is dereferenced unchecked.
  // A file that exists but is too short to be read is passed as false and counts as 0 bytes.
  append_counted(in, file_hashed ? *src.file : bytes{});
  bytes counter;
  append_count(counter, MONOTONIC);
  // The counter is counted like any other source: eight bytes holding the length 8, then the value
  // as 88 77 66 55 44 33 22 11.
  append_counted(in, counter);
  append_counted(in, bytes((const uint8_t *)&TIME, (const uint8_t *)&TIME + sizeof(TIME)));
  return sha256(in);
}

// Hashes the 32-byte key plus one domain byte. The different last byte makes the seed in the file
// (0x00) and the one in the table (0x01) unrelated values, so neither can be computed from the
// other without the key.
bytes derived(const bytes &key, uint8_t domain) {
  bytes in = key;
  in.push_back(domain);
  return sha256(in);
}

class RandomSeed : public SupportTest {
 protected:
  // gtest calls this once per test, and tests that loop over cases call it again for each case, so
  // per-case state has to be reset here. leaked_entropy_ is left out on purpose of the reset list
  // below: it adds up over all cases until TearDown() checks it.
  void SetUp() override {
    SupportTest::SetUp();
    // Has to follow SupportTest::SetUp(), which sets LOG_INFO. At debug level an expected empty
    // output also rules out debug messages.
    log_max_level = LOG_DEBUG;
    fw().set_monotonic_count(MONOTONIC);
    fw().set_time(TIME);
    previous_ = nullptr;
    zeroed_tables_ = 0;
  }

  // A GPT disk with the ESP and a data partition; the image lies on the data partition.
  void install_disk(fake::file_tree esp_files, fake::volume_options options = writable()) {
    // Only the ESP gets a file system, and the image is on the other partition. The refresh
    // therefore has to find the ESP through the disk's partition table and cannot simply use the
    // volume the image came from.
    fake::gpt_layout layout;
    // The block ranges are inclusive: 64 to 127 is 64 blocks. Start, length and UUID must agree
    // with the hard_drive() nodes and install_partition() calls below.
    layout.partitions = {{ESP, ESP_UUID, 64, 127}, {DATA_PART_TYPE, DATA_UUID, 128, 191}};
    // Looping tests come through here repeatedly, and the calls below append nodes, so the paths
    // have to start out empty.
    disk_path_ = esp_path_ = image_path_ = fake::device_path();
    disk_path_.pci(0, 3);
    disk_ = fake::install_disk(fake::make_gpt_disk(layout), disk_path_);
    esp_path_.pci(0, 3).hard_drive(1, 64, 64, ESP_UUID);
    esp_ = fake::install_partition(disk_, esp_path_, 64, 64);
    fake::install_volume(std::move(esp_files), esp_, 0, options);
    image_path_.pci(0, 3).hard_drive(2, 128, 64, DATA_UUID).file(u"\\EFI\\Images\\image.efi");
    image_ = fake::install_partition(disk_, image_path_, 128, 64);
    fw().loaded_image()->DeviceHandle = image_;
  }
  static fake::volume_options writable() {
    fake::volume_options o;
    o.writable = true;
    return o;
  }

  void install_sources(const sources &src, fake::volume_options options = writable()) {
    // The unrelated file gives the volume some content without a loader directory. When src.file
    // is not set, the refresh has to make that directory itself.
    fake::file_tree files = {{u"EFI\\Images\\other.efi", bytes(8, 1)}};
    if (src.file) files[SEED_PATH] = *src.file;
    install_disk(files, options);
    if (src.previous_table) previous_ = seedtest::install_seed_table(*src.previous_table);
    if (src.rng) {
      fw().install_rng();
      fw().set_rng_bytes(*src.rng);
    }
    if (src.token) fw().put_variable(u"LoaderSystemToken", LOADER_VENDOR_GUID, 7, *src.token);
    if (src.secure_boot) fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
    // Comes after the setup, so the watch covers the refresh and what follows it.
    watch_frees();
  }

  // Every freed pool block is searched for a run of 16 bytes of any source pattern.
  void watch_frees() {
    fw().watch_pool_frees([this](const uint8_t *data, size_t size) {
      // A run of 16 is half of a 32-byte source, so a buffer that was only partly wiped is still
      // caught. Sources shorter than 16 bytes, such as the 5-byte token, cannot be found this way.
      for (uint8_t pattern : {RNG_BYTE, TOKEN_BYTE, FILE_BYTE, TABLE_BYTE})
        if (seedtest::holds_run(data, size, pattern)) leaked_entropy_++;
      // 36 is the 4-byte size field plus a 32-byte seed, so this counts previous tables that were
      // wiped whole, size field included, before being freed.
      if (size == 36 && std::all_of(data, data + size, [](uint8_t b) { return b == 0; })) zeroed_tables_++;
    });
  }

  void refresh() { refresh_random_seed(fw().loaded_image()); }

  std::optional<bytes> seed_file() { return seedtest::volume_file(esp_, u"loader\\random-seed"); }
  const RandomSeedTable *table() {
    return static_cast<const RandomSeedTable *>(fw().configuration_table(RANDOM_SEED_TABLE_GUID));
  }
  bytes table_seed() {
    const RandomSeedTable *t = table();
    return t ? bytes(t->seed, t->seed + t->size) : bytes{};
  }
  std::string out() { return fw().output_utf8(); }

  // The refresh ran through: the file holds SHA-256(K || 0) then zeros, the table
  // SHA-256(K || 1), and the previous table was wiped and freed.
  void expect_refreshed(const sources &src, bool file_hashed, size_t file_length) {
    bytes key = expected_key(src, file_hashed);
    std::optional<bytes> file = seed_file();
    // An ASSERT in this helper leaves only the helper; the calling test goes on with its remaining
    // checks.
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), file_length);
    EXPECT_EQ(bytes(file->begin(), file->begin() + 32), derived(key, 0x00));
    // With a file length of 100, bytes 0 to 31 are the new seed and the other 68 must be zero, so
    // nothing of the old contents survives at the tail.
    EXPECT_TRUE(std::all_of(file->begin() + 32, file->end(), [](uint8_t b) { return b == 0; }));
    ASSERT_NE(table(), nullptr);
    EXPECT_NE((const void *)table(), (const void *)previous_);
    EXPECT_EQ(table()->size, 32u);
    EXPECT_EQ(fw().pool_type(table()), EfiACPIReclaimMemory);
    EXPECT_EQ(table_seed(), derived(key, 0x01));
    if (previous_) {
      // previous_ serves only as an address here; its memory is already freed and must not be
      // read.
      EXPECT_FALSE(fw().pool_type(previous_)) << "the previous table is freed";
      // watch_frees() recognises only 36-byte blocks. A 31-byte seed makes a 35-byte table, for
      // which the count stays 0.
      EXPECT_EQ(zeroed_tables_, src.previous_table->size() == 32 ? 1 : 0);
    }
  }
  // Nothing written: the file is as before, the previous table (or none) still installed.
  void expect_untouched(const sources &src) {
    // Compares optionals, so a file that did not exist before must still not exist.
    EXPECT_EQ(seed_file(), src.file);
    EXPECT_EQ((const void *)table(), (const void *)previous_);
  }

  void TearDown() override {
    // Must be checked before the table is freed below. Where the refresh kept the previous table,
    // that block still holds its TABLE_BYTE pattern, and the free would be counted as a leak.
    EXPECT_EQ(leaked_entropy_, 0) << "a freed block still held entropy";
    EXPECT_EQ(fake::open_file_handles(), 0);
    // The installed table belongs to the firmware's list, not to the test.
    if (const RandomSeedTable *t = table()) (void)bs()->FreePool(const_cast<RandomSeedTable *>(t));
    SupportTest::TearDown();
  }

  fake::device_path disk_path_, esp_path_, image_path_;
  EFI_HANDLE disk_ = nullptr, esp_ = nullptr, image_ = nullptr;
  RandomSeedTable *previous_ = nullptr;
  int leaked_entropy_ = 0, zeroed_tables_ = 0;
};

struct refresh_case {
  const char *name;
  sources src;
  bool file_hashed;    // the old contents go into K
  size_t file_length;  // after the refresh
};

TEST_F(RandomSeed, hashes_every_source_in_order_and_rewrites_the_file) {
  const bytes rng(32, RNG_BYTE), table32(32, TABLE_BYTE), token32(32, TOKEN_BYTE);
  // The lengths sit on the limits: a 32-byte file is read and a 10-byte one is not, 32768 bytes is
  // still accepted, and a result is at least 32 bytes long. A 32-byte table is enough entropy by
  // itself, while a 31-byte one is hashed but needs the token and the file besides.
  const refresh_case cases[] = {
      {"rng only, file created", {{}, rng, {}, {}}, false, 32},
      {"all sources, 100-byte file keeps its length", {table32, rng, bytes(40, TOKEN_BYTE), bytes(100, FILE_BYTE)},
       true, 100},
      {"exact 32-byte file", {{}, rng, token32, bytes(32, FILE_BYTE)}, true, 32},
      {"largest file read", {{}, rng, {}, bytes(32768, FILE_BYTE)}, true, 32768},
      {"10-byte file is not read and grows", {{}, rng, {}, bytes(10, FILE_BYTE)}, false, 32},
      {"previous table alone is entropy", {table32, {}, {}, {}}, false, 32},
      {"31-byte table is hashed; token and file carry it", {bytes(31, TABLE_BYTE), {}, token32, bytes(48, FILE_BYTE)},
       true, 48},
      {"short token is hashed whole with firmware entropy", {{}, rng, bytes(5, TOKEN_BYTE), {}}, false, 32},
      {"no firmware entropy: Secure Boot off, token and file", {{}, {}, token32, bytes(64, FILE_BYTE)}, true, 64},
  };
  for (const refresh_case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    install_sources(c.src);
    refresh();
    expect_refreshed(c.src, c.file_hashed, c.file_length);
    EXPECT_EQ(out(), "");
    // The new table now belongs to the firmware's configuration table list, so it counts as one
    // outstanding block. A previous table that was not freed would make it two.
    EXPECT_EQ(fw().leaks().size(), 1u) << fake::describe(fw().leaks()) << " (only the new table)";
  }
}

struct stop_case {
  const char *name;
  sources src;
  const char *message;  // "" for none; otherwise this line and nothing else
};

TEST_F(RandomSeed, stops_without_writing) {
  const bytes rng(32, RNG_BYTE), token32(32, TOKEN_BYTE);
  // Several cases are one step away from a successful one in the test above: the first differs
  // from its token-and-file case only in Secure Boot, the token has 31 bytes instead of 32, and
  // the file has 32769 bytes instead of 32768.
  const stop_case cases[] = {
      {"no entropy under Secure Boot", {{}, {}, token32, bytes(64, FILE_BYTE), true}, ""},
      {"no entropy and no token", {{}, {}, {}, bytes(64, FILE_BYTE)}, ""},
      {"no entropy and a 31-byte token", {bytes(31, TABLE_BYTE), {}, bytes(31, TOKEN_BYTE), bytes(64, FILE_BYTE)}, ""},
      {"no entropy and no file to rewrite",
       {{}, {}, token32, {}},
       "random-seed:#@process_random_seed: Failed to open random seed file: Not found"},
      {"31-byte table creates no file",
       {bytes(31, TABLE_BYTE), {}, token32, {}},
       "random-seed:#@process_random_seed: Failed to open random seed file: Not found"},
      {"file too large",
       {{}, rng, {}, bytes(32769, FILE_BYTE)},
       "random-seed:#@process_random_seed: Random seed file is too large."},
  };
  for (const stop_case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    install_sources(c.src);
    refresh();
    expect_untouched(c.src);
    if (*c.message)
      EXPECT_TRUE(std::regex_search(out(), std::regex(supporttest::message_pattern(c.message)))) << out();
    else
      EXPECT_EQ(out(), "");
    // A previous table is still installed and so still allocated; anything beyond that one block
    // was left behind by the refresh.
    EXPECT_EQ(fw().leaks().size(), c.src.previous_table ? 1u : 0u) << fake::describe(fw().leaks());
  }
}

TEST_F(RandomSeed, empty_token_is_reported_and_hashed_as_missing) {
  // bytes{} creates the variable with no data, unlike {}, which would leave it out and produce no
  // message. The key is the same either way, since both are hashed as count 0.
  sources src{{}, bytes(32, RNG_BYTE), bytes{}, {}};
  install_sources(src);
  refresh();
  expect_refreshed(src, false, 32);
  EXPECT_TRUE(std::regex_search(out(), std::regex(supporttest::message_pattern(
                                           "random-seed:#@acquire_system_token: System token too short, ignoring."))))
      << out();
}

// Only an earlier stage of this boot can announce the refresh, with a volatile value; a
// non-volatile one was planted before the boot, is ignored and is left as it is.
TEST_F(RandomSeed, loader_features_skips_only_with_eight_volatile_bytes_and_bit_6) {
  constexpr UINT32 VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 NON_VOLATILE = VOLATILE | EFI_VARIABLE_NON_VOLATILE;
  struct features_case {
    bytes value;
    UINT32 attributes;
    bool skipped;
  };
  // 0x40 is bit 6 alone, and 0xbf is every bit of the first byte except that one. The four-byte
  // value has the bit set but the wrong size, so it does not skip the refresh.
  const features_case cases[] = {
      {{0x40, 0, 0, 0, 0, 0, 0, 0}, VOLATILE, true},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, VOLATILE, true},
      {{0xbf, 0, 0, 0, 0, 0, 0, 0}, VOLATILE, false},
      {{0x40, 0, 0, 0}, VOLATILE, false},
      {{0x40, 0, 0, 0, 0, 0, 0, 0}, NON_VOLATILE, false},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, NON_VOLATILE, false},
  };
  for (const features_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.value.size() << " bytes, attributes " << c.attributes);
    SetUp();
    sources src{{}, bytes(32, RNG_BYTE), {}, {}};
    install_sources(src);
    fw().put_variable(u"LoaderFeatures", LOADER_VENDOR_GUID, c.attributes, c.value);
    refresh();
    if (c.skipped) {
      // A skipped refresh must not touch the disk: no file is opened and not even the volume.
      EXPECT_TRUE(fake::opened_names().empty());
      EXPECT_EQ(fw().calls("Fs.OpenVolume"), 0u);
      EXPECT_EQ(table(), nullptr);
    } else {
      expect_refreshed(src, false, 32);
    }
    // Checked for both outcomes, since the refresh may read the variable but must not rewrite or
    // delete it.
    std::optional<fake::variable> features = fw().get_variable(u"LoaderFeatures", LOADER_VENDOR_GUID);
    ASSERT_TRUE(features);
    EXPECT_EQ(features->attributes, c.attributes);
    EXPECT_EQ(features->data, c.value);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(fw().leaks().size(), c.skipped ? 0u : 1u) << fake::describe(fw().leaks());
  }
}

TEST_F(RandomSeed, without_device_handle_or_esp_nothing_happens) {
  install_sources({{}, bytes(32, RNG_BYTE), {}, {}});
  fw().loaded_image()->DeviceHandle = nullptr;
  refresh();
  // No variable has been read, which shows that a null device handle ends the refresh before any
  // other decision.
  EXPECT_EQ(fw().calls("GetVariable"), 0u);
  fw().loaded_image()->DeviceHandle = image_;
  // The device handle is valid again, but the ESP no longer offers a file system, so there is no
  // volume to work on. Entropy from the RNG alone must not lead to a table.
  fw().uninstall_protocol(esp_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  refresh();
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
}

TEST_F(RandomSeed, read_only_volume_or_file_is_left_alone) {
  sources src{{}, bytes(32, RNG_BYTE), {}, bytes(40, FILE_BYTE)};
  // Default options leave the volume read-only, in contrast to writable().
  install_sources(src, fake::volume_options{});
  refresh();
  expect_untouched(src);
  EXPECT_TRUE(std::regex_search(out(), std::regex(supporttest::message_pattern(
                                           "random-seed:#@process_random_seed: Volume is read-only, not updating"))))
      << out();

  // Second case on fresh firmware: the volume is writable and only the seed file itself is
  // protected.
  SetUp();
  fake::volume_options options = writable();
  options.read_only_files = {SEED_PATH};
  install_sources(src, options);
  refresh();
  expect_untouched(src);
  EXPECT_EQ(fw().calls("Rng.GetRNG"), 0u) << "decided before any entropy is gathered";
  EXPECT_TRUE(std::regex_search(
      out(), std::regex(supporttest::message_pattern(
                 "random-seed:#@process_random_seed: Random seed file is read-only, not updating random seed."))))
      << out();
}

TEST_F(RandomSeed, volume_information_is_retried_once_and_a_failure_counts_as_writable) {
  sources src{{}, bytes(32, RNG_BYTE), {}, {}};
  fake::volume_options options = writable();
  // 300 characters take 602 bytes with the terminator, which makes the volume information too
  // large for the first attempt. The empty output below shows that the retry is not reported.
  options.label = std::u16string(300, u'L');
  install_sources(src, options);
  refresh();
  expect_refreshed(src, false, 32);
  EXPECT_EQ(out(), "");

  SetUp();
  install_sources(src);
  // The first GetInfo call is the volume query. When it fails for a reason other than size, the
  // refresh warns but goes on and writes as usual.
  fw().fail_at("File.GetInfo", 1, EFI_DEVICE_ERROR);
  refresh();
  expect_refreshed(src, false, 32);
  EXPECT_TRUE(std::regex_search(
      out(), std::regex(supporttest::message_pattern("random-seed:#@process_random_seed: Failed to determine if volume "
                                                     "is read-only, assuming not: Device error"))))
      << out();
}

TEST_F(RandomSeed, rng_not_ready_is_silent_and_other_errors_warn) {
  for (EFI_STATUS status : {EFI_NOT_READY, EFI_DEVICE_ERROR}) {
    SCOPED_TRACE(status);
    SetUp();
    // The 32-byte table supplies enough entropy by itself, so the refresh can finish although the
    // RNG fails.
    sources src{bytes(32, TABLE_BYTE), bytes(32, RNG_BYTE), {}, {}};
    install_sources(src);
    fw().fail_at("Rng.GetRNG", 1, status);
    refresh();
    // Must come after install_sources(), which installs the RNG protocol only if src.rng is set.
    // Clearing it now makes expected_key() count 0 RNG bytes, as the failed call delivered none.
    src.rng.reset();  // hashed as count 0
    expect_refreshed(src, false, 32);
    if (status == EFI_NOT_READY)
      EXPECT_EQ(out(), "");
    else
      EXPECT_TRUE(std::regex_search(out(), std::regex(supporttest::message_pattern(
                                               "random-seed:#@acquire_rng: Failed to acquire RNG data, proceeding "
                                               "without: Device error"))))
          << out();
  }
}

TEST_F(RandomSeed, the_file_is_written_before_the_table_is_installed) {
  sources src{bytes(32, TABLE_BYTE), bytes(32, RNG_BYTE), {}, bytes(64, FILE_BYTE)};
  install_sources(src);
  // Failing the installation shows the order, because the file already holds the new seed while
  // the old table is still in place. With the reverse order, a failed write could leave the kernel
  // with a seed whose file input stays on disk for the next boot.
  fw().fail_at("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  refresh();
  bytes key = expected_key(src, true);
  bytes file = seed_file().value();
  EXPECT_EQ(bytes(file.begin(), file.begin() + 32), derived(key, 0x00));
  EXPECT_EQ((const void *)table(), (const void *)previous_);
  EXPECT_EQ(bytes(previous_->seed, previous_->seed + 32), bytes(32, TABLE_BYTE)) << "the old table stays untouched";
  // The one remaining block is the previous table, which is still installed.
  EXPECT_EQ(fw().leaks().size(), 1u) << "the new table was freed: " << fake::describe(fw().leaks());
  EXPECT_TRUE(std::regex_search(out(), std::regex(supporttest::message_pattern(
                                           "random-seed:#@process_random_seed: Failed to install EFI table for random "
                                           "seed: Out of resources"))))
      << out();
}

TEST_F(RandomSeed, short_reads_and_writes_end_the_refresh) {
  struct short_case {
    const char *message;
    size_t max_read, max_write;
  };
  // 0 means no limit, so each case shortens just one direction: 16 of the 64 bytes read, or 8
  // bytes written. Either way no table may be installed, as the file was not fully processed.
  for (const short_case &c : {short_case{"Short read on random seed file.", 16, 0},
                              short_case{"Short write on random seed file.", 0, 8}}) {
    SCOPED_TRACE(c.message);
    SetUp();
    fake::volume_options options = writable();
    options.max_read = c.max_read;
    options.max_write = c.max_write;
    install_sources({{}, bytes(32, RNG_BYTE), {}, bytes(64, FILE_BYTE)}, options);
    refresh();
    EXPECT_EQ(table(), nullptr);
    EXPECT_TRUE(std::regex_search(out(), std::regex(supporttest::message_pattern(c.message)))) << out();
    EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
  }
}

TEST_F(RandomSeed, write_protection_failures_are_debug_and_others_errors) {
  struct level_case {
    const char *service;
    // Which call to the service fails, counted from 1.
    unsigned call;
    EFI_STATUS status;
    const char *message;  // at LOG_ERR; "" when only debug-level
  };
  // The level depends on the service as well as the status: a device error is quiet when flushing
  // but is reported as an error when seeking.
  const level_case cases[] = {
      {"File.Write", 1, EFI_WRITE_PROTECTED, ""},
      {"File.Write", 1, EFI_ACCESS_DENIED, ""},
      {"File.Write", 1, EFI_VOLUME_FULL, "Failed to write random seed file: Volume full"},
      {"File.Flush", 2, EFI_DEVICE_ERROR, ""},
      {"File.Flush", 2, EFI_VOLUME_CORRUPTED, "Failed to flush random seed file: Volume corrupt"},
      {"File.SetPosition", 2, EFI_DEVICE_ERROR, "Failed to seek to offset of random seed file: Device error"},
  };
  for (const level_case &c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.status));
    SetUp();
    // Has to follow SetUp(), which sets LOG_DEBUG. At LOG_ERR the write-protection messages drop
    // out, so an empty output means that the failure was logged below error level.
    log_max_level = LOG_ERR;
    install_sources({{}, bytes(32, RNG_BYTE), {}, bytes(64, FILE_BYTE)});
    fw().fail_at(c.service, c.call, c.status);
    refresh();
    // Whatever the log level, a seed that could not be stored is not handed to the kernel.
    EXPECT_EQ(table(), nullptr);
    if (*c.message)
      EXPECT_TRUE(std::regex_search(out(), std::regex(supporttest::message_pattern(
                                               std::string("random-seed:#@process_random_seed: ") + c.message))))
          << out();
    else
      EXPECT_EQ(out(), "");
  }
}

TEST_F(RandomSeed, the_loader_directory_is_created_when_missing) {
  sources src{{}, bytes(32, RNG_BYTE), {}, {}};
  install_sources(src);
  refresh();
  expect_refreshed(src, false, 32);
  const fake::file_tree &files = fake::volume_files(esp_);
  // In the fake file tree a directory is an entry whose name ends in a backslash.
  EXPECT_TRUE(files.count(u"loader\\")) << "made as a directory";
}

TEST_F(RandomSeed, every_failing_service_leaves_a_consistent_state_without_leaks) {
  const bytes rng(32, RNG_BYTE);
  // All four sources are present, so the sweep also reaches the calls that read the token, the RNG
  // and the old file.
  sources src{bytes(32, TABLE_BYTE), rng, bytes(32, TOKEN_BYTE), bytes(100, FILE_BYTE)};
  for (const char *service : {"File.Open", "File.GetInfo", "File.Read", "File.Write", "File.SetPosition",
                              "File.Flush", "GetVariable", "GetNextMonotonicCount", "GetTime", "Fs.OpenVolume",
                              "BlockIo.ReadBlocks", "DiskIo.ReadDisk", "LocateProtocol"}) {
    for (EFI_STATUS status : {EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED}) {
      fake::sweep_failures(
          service, status,
          [&] {
            SetUp();
            install_sources(src);
          },
          [&](unsigned k) {
            SCOPED_TRACE(std::string(service) + " #" + std::to_string(k));
            refresh();
            EXPECT_EQ(fake::open_file_handles(), 0);
            // SetUp() does not reset this counter, so after a first leak later iterations fail
            // too; the first one reported names the call to look at.
            EXPECT_EQ(leaked_entropy_, 0);
            // A failure may end in one of two states only: the table was replaced and the old one
            // freed, or the old one is still installed with its seed intact. Both leave exactly
            // one allocated table, so a count of two means that one was dropped without being
            // freed.
            if (table() != previous_) {
              EXPECT_EQ(table()->size, 32u);
              EXPECT_FALSE(fw().pool_type(previous_)) << "replaced table freed";
              EXPECT_EQ(fw().leaks().size(), 1u) << fake::describe(fw().leaks());
            } else {
              EXPECT_EQ(bytes(previous_->seed, previous_->seed + 32), bytes(32, TABLE_BYTE));
              EXPECT_EQ(fw().leaks().size(), 1u) << fake::describe(fw().leaks());
            }
            fw().clear_problems();
          });
    }
  }
}

TEST_F(RandomSeed, null_loaded_image_halts) {
  // The statement runs in a child process whose Stall is replaced, so the 60-second stall of the
  // halt loop ends the child instead of hanging the test. The exit code is 0 only if the console
  // shows this assertion.
  EXPECT_HALTS_WITH(refresh_random_seed(nullptr),
                    "Assertion 'loaded_image' failed at ../src/boot/random-seed:#@refresh_random_seed");
}

}  // namespace
