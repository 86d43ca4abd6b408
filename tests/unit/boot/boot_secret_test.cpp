// The boot secret: its derivation from the machine secret, the mixin file and the image
// id, the rules for the variable and the file, the table evolutions, the .osrel id, and
// failures that leave the output untouched without leaking a secret.
#include "boot/boot-secret.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "firmware/fake_files.h"
#include "fundamental/sha256.h"
#include "seed_test_util.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using seedtest::append;
using seedtest::append_le;
using seedtest::bytes;
using seedtest::sha256;
using fake::fw;
using supporttest::SupportTest;

constexpr char16_t MIXIN_PATH[] = u"\\loader\\boot-secret-mixin";
// Exactly the attributes a newly made variable must carry. The refusal cases add runtime access or
// drop the non-volatile bit to make the variable unacceptable.
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Distinct fill bytes, so that a run found in a freed block can only come from the stored variable
// or the mixin. The freed-block watcher does not look for the table's byte.
constexpr uint8_t TABLE_BYTE = 0x7b, VAR_BYTE = 0x91, MIXIN_BYTE = 0x4d;

// Independent readings of the three hashes, over a table's seed bytes.
bytes table_hash(const char *label, const bytes &seed) {
  // The input is the label without its NUL, the seed length as four little-endian bytes, then the
  // seed. A 32-byte seed thus puts 20 00 00 00 between label and seed.
  bytes in;
  append(in, label, strlen(label));
  append_le(in, seed.size(), 4);
  append(in, seed.data(), seed.size());
  return sha256(in);
}
bytes made_secret(const bytes &seed) { return table_hash("mirvane-stub random seed make secret label v1", seed); }
// Only the first 32 bytes are replaced by the hash; a longer seed keeps its tail. The seed must
// hold at least 32 bytes, or the copy would run past its end.
bytes evolved(bytes seed) {
  bytes head = table_hash("mirvane-stub random seed evolve label v1", seed);
  std::copy(head.begin(), head.end(), seed.begin());
  return seed;
}
// 35 is the label's length without its NUL. Secret and mixin are cut to their first 32 bytes, so
// both must be at least that long. The id is preceded by its length in eight bytes, not four as in
// table_hash.
bytes derived(const bytes &secret, const bytes &mixin, const std::string &id) {
  bytes in;
  append(in, "mirvane-stub derive secret label v1", 35);
  append(in, secret.data(), 32);
  append(in, mixin.data(), 32);
  append_le(in, id.size(), 8);
  append(in, id.data(), id.size());
  return sha256(in);
}

class BootSecret : public SupportTest {
 protected:
  // Also called by hand from test bodies that run many cases, so it has to put back whatever a
  // case changes, the counter included.
  void SetUp() override {
    SupportTest::SetUp();
    log_max_level = LOG_DEBUG;
    secret_frees_ = 0;
    // Looks at the content of a pool block as it is freed: a secret still readable there was not
    // wiped first. The lambda reads known_secrets_ at the time of the free, so a test may fill
    // that list after SetUp.
    fw().watch_pool_frees([this](const uint8_t *data, size_t size) {
      for (uint8_t pattern : {VAR_BYTE, MIXIN_BYTE})
        if (seedtest::holds_run(data, size, pattern)) secret_frees_++;
      // Hashed secrets have no repeated byte to look for, so they are searched for whole. An empty
      // entry would match every non-empty block.
      for (const bytes &secret : known_secrets_)
        if (std::search(data, data + size, secret.begin(), secret.end()) != data + size) secret_frees_++;
    });
  }
  // The counters are checked before the table is released, so the fixture's own free does not
  // enter the result. The table has to go before the base class tears the firmware down.
  void TearDown() override {
    EXPECT_EQ(secret_frees_, 0) << "a freed block still held a secret";
    EXPECT_EQ(fake::open_file_handles(), 0);
    if (table_) (void)bs()->FreePool(table_);
    table_ = nullptr;
    SupportTest::TearDown();
  }

  // The image's volume, holding the given files.
  void install_volume(fake::file_tree files, fake::volume_options options = writable()) {
    // The loaded image is tied to this volume through DeviceHandle, which is how the code under
    // test gets to the mixin file. Calling prepare without install_volume leaves the handle as
    // SetUp made it.
    files[u"EFI\\Images\\image.efi"] = bytes(8, 1);
    volume_ = fake::install_volume(std::move(files), nullptr, 0, options);
    fw().loaded_image()->DeviceHandle = volume_;
  }
  static fake::volume_options writable() {
    fake::volume_options o;
    o.writable = true;
    return o;
  }
  void install_table(const bytes &seed) { table_ = seedtest::install_seed_table(seed); }
  bytes table_seed() const { return bytes(table_->seed, table_->seed + table_->size); }
  void put_secret(bytes value, UINT32 attributes = NV_BS) {
    fw().put_variable(u"LoaderBootSecret", LOADER_VENDOR_GUID, attributes, std::move(value));
  }
  std::optional<fake::variable> secret_variable() { return fw().get_variable(u"LoaderBootSecret", LOADER_VENDOR_GUID); }
  std::optional<bytes> mixin_file() { return seedtest::volume_file(volume_, u"loader\\boot-secret-mixin"); }

  // Runs prepare_boot_secret over an .osrel text; ret starts as 0xee bytes.
  EFI_STATUS prepare(const std::string &osrel = "", bytes *ret = nullptr) {
    // The text is kept in a member because ImageBase points into it. The section starts at offset
    // 0 and is as long as the text, so an empty string gives an empty section.
    osrel_ = osrel;
    fw().loaded_image()->ImageBase = osrel_.data();
    SectionLocation location = {osrel_.size(), 0, osrel_.size(), 0};
    ret_.assign(32, 0xee);
    EFI_STATUS status = prepare_boot_secret(fw().loaded_image(), location, ret_.data());
    if (ret) *ret = ret_;
    return status;
  }
  // Compares with the 0xee fill that prepare writes beforehand; a partly written output fails the
  // comparison as well.
  bool untouched() const { return ret_ == bytes(32, 0xee); }
  std::string out() { return fw().output_utf8(); }
  // Searches anywhere in the output since the last clear_output, so other messages around the
  // wanted one do no harm.
  bool logged(const char *literal) {
    return std::regex_search(out(), std::regex(supporttest::message_pattern(literal)));
  }

  // Owned by the fixture. A test that frees the table itself must set this to null, or TearDown
  // frees it a second time.
  RandomSeedTable *table_ = nullptr;
  EFI_HANDLE volume_ = nullptr;
  std::string osrel_;
  bytes ret_;
  int secret_frees_ = 0;
  // To be filled before prepare runs, since blocks are inspected only at the moment they are
  // freed.
  std::vector<bytes> known_secrets_;
};

TEST_F(BootSecret, first_boot_makes_the_variable_and_the_mixin_from_two_evolutions) {
  bytes seed(32, TABLE_BYTE);
  install_volume({{u"loader\\", {}}});
  install_table(seed);
  // The order matters: the variable's secret comes from the original seed, then the table is
  // evolved, and the mixin comes from the evolved seed. A second evolution follows, so the two
  // secrets differ and neither can be recomputed from what stays in the table.
  bytes var_secret = made_secret(seed), mixin = made_secret(evolved(seed));
  known_secrets_ = {var_secret, mixin};
  ASSERT_EQ(prepare("ID=demo\n"), EFI_SUCCESS);

  EXPECT_EQ(ret_, derived(var_secret, mixin, "demo"));
  std::optional<fake::variable> var = secret_variable();
  ASSERT_TRUE(var);
  EXPECT_EQ(var->attributes, NV_BS);
  EXPECT_EQ(var->data, var_secret);
  EXPECT_EQ(mixin_file(), mixin);
  EXPECT_EQ(table_seed(), evolved(evolved(seed))) << "the kernel never sees the bytes a secret came from";
  EXPECT_NE(var_secret, mixin);
  EXPECT_TRUE(logged("boot-secret:#@read_efivar_secret: Failed to read LoaderBootSecret EFI variable: Not found"))
      << out();

  // The next boot reads both back: the same secret, the table left alone.
  bytes first = ret_, table_before = table_seed();
  // Without this the messages of the first boot would still be there, and the check for empty
  // output below would fail.
  fw().clear_output();
  ASSERT_EQ(prepare("ID=demo\n"), EFI_SUCCESS);
  EXPECT_EQ(ret_, first);
  EXPECT_EQ(table_seed(), table_before);
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(fw().leaks().size() == 1) << fake::describe(fw().leaks()) << " (only the table)";
}

TEST_F(BootSecret, stored_ingredients_and_the_id_give_the_secret) {
  bytes var(32, VAR_BYTE), mixin(64, MIXIN_BYTE);
  mixin[40] = 1;  // beyond the first 32 bytes: ignored
  install_volume({{MIXIN_PATH, mixin}});
  install_table(bytes(32, TABLE_BYTE));
  put_secret(var, NV_BS | 0x20);  // higher attribute bits are not looked at
  bytes mixin32(mixin.begin(), mixin.begin() + 32);

  // Two runs over the same variable and mixin, differing only in the id, must give different
  // secrets. The checks after them show that reading stored ingredients neither evolves the table
  // nor rewrites the variable or the file.
  ASSERT_EQ(prepare("ID=a\n"), EFI_SUCCESS);
  EXPECT_EQ(ret_, derived(var, mixin32, "a"));
  bytes with_a = ret_;
  ASSERT_EQ(prepare("ID=b\n"), EFI_SUCCESS);
  EXPECT_EQ(ret_, derived(var, mixin32, "b"));
  EXPECT_NE(ret_, with_a);
  EXPECT_EQ(table_seed(), bytes(32, TABLE_BYTE));
  EXPECT_EQ(secret_variable()->data, var);
  EXPECT_EQ(mixin_file(), mixin);
}

// The first IMAGE_ID wins even if an ID line follows; without one, the last ID wins. "tovak" is
// the fallback when neither key is found, but an empty value such as ID="" counts as found and
// stays empty.
TEST_F(BootSecret, pick_id_reads_image_id_then_the_last_id) {
  struct id_case {
    const char *osrel;
    const char *id;
    // Needed where the text holds a NUL: 9 bytes of "ID=before", the NUL and 12 bytes of
    // "ID=after-nul" make 22. The expected "before" shows that the line after the NUL is not used.
    size_t size = 0;  // 0: up to the NUL
  };
  // The rows also fix the parsing: blanks around a line go, but a blank before '=' spoils the key.
  // Quotes are removed only as a matching pair, so 'x" keeps both. Repeated '=' right after the
  // key is skipped, while one inside the value stays: ID==x gives x, ID=a=b gives a=b.
  const id_case cases[] = {
      {"ID=base\nIMAGE_ID='img'\nID=other\n", "img"},
      {"ID=a\nID=b\n", "b"},
      {"ID =x\n", "tovak"},
      {"ID='x\"\n", "'x\""},
      {"ID==x\n", "x"},
      {"NAME=Foo\r\nID=\"crlf\"\r\nVERSION=1\r\n", "crlf"},
      {"  \tID=trimmed \t\n", "trimmed"},
      {"# ID=comment\nIDX=no\n=\nID\n", "tovak"},
      {"ID=\"\"\n", ""},
      {"ID='\n", "'"},
      {"ID=last-line-without-newline", "last-line-without-newline"},
      {"ID=before\0ID=after-nul", "before", 22},
      {"", "tovak"},
      {"IMAGE_ID=first\nIMAGE_ID=second\n", "first"},
      {"ID=a=b\n", "a=b"},
  };
  for (const id_case &c : cases) {
    SCOPED_TRACE(c.osrel);
    // The returned string belongs to the caller, also when it is the fallback; pool_ptr frees it,
    // which the leak check at the end relies on.
    pool_ptr<char> id(pick_id(c.osrel, c.size ? c.size : strlen(c.osrel)));
    EXPECT_STREQ(id.get(), c.id);
  }
  {
    pool_ptr<char> none(pick_id(nullptr, 0));
    EXPECT_STREQ(none.get(), "tovak");
  }
  EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
}

TEST_F(BootSecret, without_device_handle_or_volume_nothing_is_made) {
  install_table(bytes(32, TABLE_BYTE));
  // Success here does not mean that a secret was written: the output still holds its fill. A
  // caller can't tell from the status alone.
  ASSERT_EQ(prepare(), EFI_SUCCESS);
  EXPECT_TRUE(untouched());
  fw().loaded_image()->DeviceHandle = fw().image_handle();
  EXPECT_TRUE(EFI_ERROR(prepare())) << "no file system on the device";
  EXPECT_TRUE(untouched());
  EXPECT_EQ(out(), "");
  EXPECT_FALSE(secret_variable());
}

TEST_F(BootSecret, refusals_leave_the_output_and_the_variable_untouched) {
  struct refusal {
    const char *name;
    // Empty means that no table is installed. In the mixin field below, an empty optional means no
    // file, while an empty bytes value means a file of length 0; the two give different errors.
    std::optional<bytes> table;
    std::optional<std::pair<bytes, UINT32>> var;
    std::optional<bytes> mixin;
    bool writable;
    EFI_STATUS status;
    const char *message;
  };
  const bytes seed(32, TABLE_BYTE), var(32, VAR_BYTE), mixin(32, MIXIN_BYTE);
  // Each row spoils one ingredient of an otherwise good set. The table is required even when
  // variable and mixin both exist. An existing but short mixin is a protocol error, also at 0
  // bytes; only a missing one on a read-only volume is reported as not found.
  const refusal cases[] = {
      {"no table", {}, {{var, NV_BS}}, mixin, true, EFI_NOT_FOUND,
       "random_seed_find_table: No random seed available, not creating a boot secret."},
      {"short table", bytes(31, TABLE_BYTE), {{var, NV_BS}}, mixin, true, EFI_NOT_FOUND,
       "random_seed_find_table: Random seed is available, but too short."},
      {"runtime-visible variable", seed, {{var, NV_BS | EFI_VARIABLE_RUNTIME_ACCESS}}, mixin, true,
       EFI_PROTOCOL_ERROR, "read_efivar_secret: Unexpected attributes of BootSecret EFI variable, ignoring."},
      {"volatile variable", seed, {{var, EFI_VARIABLE_BOOTSERVICE_ACCESS}}, mixin, true, EFI_PROTOCOL_ERROR,
       "read_efivar_secret: Unexpected attributes of BootSecret EFI variable, ignoring."},
      {"short variable", seed, {{bytes(31, VAR_BYTE), NV_BS}}, mixin, true, EFI_PROTOCOL_ERROR,
       "read_efivar_secret: Unexpected size of BootSecret EFI variable, ignoring."},
      {"short mixin", seed, {{var, NV_BS}}, bytes(10, MIXIN_BYTE), true, EFI_PROTOCOL_ERROR,
       "acquire_secret_mixin: Boot secret mixin file '\\loader\\boot-secret-mixin' is too short 10 < 32"},
      {"empty mixin on a read-only volume", seed, {{var, NV_BS}}, bytes{}, false, EFI_PROTOCOL_ERROR,
       "acquire_secret_mixin: Boot secret mixin file '\\loader\\boot-secret-mixin' is too short 0 < 32"},
      {"no mixin on a read-only volume", seed, {{var, NV_BS}}, {}, false, EFI_NOT_FOUND,
       "acquire_secret_mixin: Failed to read the boot secret mixin file '\\loader\\boot-secret-mixin': Not found"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the case fresh firmware state, so the variable, the table and the log of the row
    // before cannot satisfy its checks.
    SetUp();
    fake::file_tree files;
    if (c.mixin) files[MIXIN_PATH] = *c.mixin;
    install_volume(files, c.writable ? writable() : fake::volume_options{});
    if (c.table) install_table(*c.table);
    if (c.var) put_secret(c.var->first, c.var->second);
    EXPECT_EQ(prepare("ID=x\n"), c.status);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(logged(c.message)) << out();
    // Reads c.var without testing it, so a new row has to supply a variable.
    EXPECT_EQ(secret_variable()->data, c.var->first) << "never repaired";
    EXPECT_EQ(secret_variable()->attributes, c.var->second);
    // Compares optionals: a file that was missing must still be missing, and a short one must keep
    // its bytes.
    EXPECT_EQ(mixin_file(), c.mixin);
    if (c.table) EXPECT_EQ(table_seed(), *c.table) << "nothing was made";
    EXPECT_EQ(fw().leaks().size(), c.table ? 1u : 0u) << fake::describe(fw().leaks());
    // Freed here because TearDown releases only the table of the last row.
    if (table_) (void)bs()->FreePool(table_);
    table_ = nullptr;
  }
}

// The table is evolved before the variable is written. A failed write therefore costs one
// evolution, but the seed that the lost secret came from is gone from the table. The mixin is not
// reached, hence one evolution and no file.
TEST_F(BootSecret, a_failed_set_variable_still_evolved_the_table) {
  bytes seed(32, TABLE_BYTE);
  install_volume({});
  install_table(seed);
  known_secrets_ = {made_secret(seed)};
  fw().fail_at("SetVariable", 1, EFI_WRITE_PROTECTED);
  EXPECT_EQ(prepare(), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(table_seed(), evolved(seed));
  EXPECT_FALSE(mixin_file());
  EXPECT_TRUE(logged("setup_efivar_secret: Failed to set boot secret EFI variable: Write protected")) << out();
}

TEST_F(BootSecret, a_made_variable_survives_a_failing_mixin) {
  bytes seed(32, TABLE_BYTE);
  fake::volume_options options = writable();
  // Half of the 32 bytes a mixin needs, so the write comes back short without the service
  // reporting an error. The variable was stored by then and stays, and the table has been evolved
  // twice.
  options.max_write = 16;
  install_volume({{u"loader\\", {}}}, options);
  install_table(seed);
  EXPECT_EQ(prepare(), EFI_LOAD_ERROR);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(secret_variable()->data, made_secret(seed));
  EXPECT_EQ(table_seed(), evolved(evolved(seed)));
  EXPECT_TRUE(logged("setup_secret_mixin: Short write while writing secret mixin file: Load error")) << out();
}

TEST_F(BootSecret, every_failing_service_leaves_the_output_untouched_without_leaks) {
  const bytes seed(32, TABLE_BYTE);
  for (const char *service : {"Fs.OpenVolume", "File.Open", "File.GetInfo", "File.Read", "File.Write", "File.Flush",
                              "GetVariable", "SetVariable"}) {
    // Without stored ingredients the run goes through creation and its writes; with them it only
    // has to read both back.
    for (bool existing : {false, true}) {
      fake::sweep_failures(
          service, EFI_DEVICE_ERROR,
          [&] {
            SetUp();
            fake::file_tree files = {{u"loader\\", {}}};
            if (existing) files[MIXIN_PATH] = bytes(32, MIXIN_BYTE);
            install_volume(files);
            install_table(seed);
            if (existing) put_secret(bytes(32, VAR_BYTE));
          },
          [&](unsigned k) {
            SCOPED_TRACE(std::string(service) + " #" + std::to_string(k) + (existing ? " existing" : " new"));
            EFI_STATUS status = prepare("ID=x\n");
            // Holds both ways: a failure must not touch the output, and a success must have filled
            // it, even if the failing call was one the code can do without.
            EXPECT_EQ(untouched(), status != EFI_SUCCESS);
            EXPECT_EQ(fake::open_file_handles(), 0);
            EXPECT_EQ(fw().leaks().size(), 1u) << fake::describe(fw().leaks());
            // Checked in every round, since SetUp sets the counter back to 0 before the next one.
            EXPECT_EQ(secret_frees_, 0);
            (void)bs()->FreePool(table_);
            table_ = nullptr;
            fw().clear_problems();
          });
    }
  }
}

TEST_F(BootSecret, broken_preconditions_halt) {
  SectionLocation none = {};
  uint8_t ret[32];
  EXPECT_HALTS_WITH((void)prepare_boot_secret(nullptr, none, ret), "Assertion 'loaded_image' failed");
  // Four bytes for the size field and 16 for the seed, half of what an evolution needs. The size
  // check must halt before the hash is copied over the seed, which would run past this block.
  RandomSeedTable *short_table = static_cast<RandomSeedTable *>(mirvane::xmalloc(4 + 16));
  short_table->size = 16;
  EXPECT_HALTS_WITH(random_seed_evolve(short_table),
                    "Assertion 'seed_table->size >= SHA256_DIGEST_SIZE' failed at "
                    "../src/boot/boot-secret:#@random_seed_evolve");
  EXPECT_HALTS_WITH(random_seed_make_secret(nullptr, ret), "Assertion 'seed_table' failed");
  // A null text is accepted only with length 0, which gives the fallback id; with length 3 it must
  // halt.
  EXPECT_HALTS_WITH((void)pick_id(nullptr, 3), "Assertion '_osrel || osrel_size == 0' failed");
  mirvane::free(short_table);
}

}  // namespace
