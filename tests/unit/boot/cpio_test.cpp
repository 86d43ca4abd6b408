// The newc record writers, the directory prefix, the trailer and single-file archives.
#include "boot/cpio.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cpio_reader.h"
#include "firmware/fake_tcg2.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using cpiotest::read_archive;
using cpiotest::record;
using fake::fw;
using supporttest::SupportTest;

// The tests build archives record by record and compare them with literal bytes, with what
// read_archive finds and with what GNU cpio unpacks. The writers share three running values, the
// next inode, the buffer and its size, which each successful record moves on and a failed one
// leaves alone. The order is directories, files, then the trailer, without which read_archive
// reports a failure. The one-call form pack_cpio_literal goes through the whole sequence itself
// and hands out the result. UINT32_MAX as the last field of a target means that its archive is not
// measured.
constexpr CpioTarget EXTRA = {".extra", 0555, 0444, UINT32_MAX};
constexpr CpioTarget CREDENTIALS = {".extra/credentials", 0500, 0400, 12};

// 110 header bytes and the 10 characters of the name make 120. The four NULs are the terminator
// and three bytes of padding up to 124.
std::string trailer() {
  return std::string("07070100000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000"
                     "000B00000000TRAILER!!!") +
         std::string(4, '\0');
}

// An archive under construction, freed at the end of the test.
struct archive {
  // Null and 0 stand for an archive without records, which the writers accept as their start.
  void *buffer = nullptr;
  size_t size = 0;
  // The number that the next record will get. It must be carried from call to call, or two records
  // would share an inode.
  uint32_t inode = 1;
  ~archive() { mirvane::free(buffer); }
  std::string bytes() const { return std::string(static_cast<const char *>(buffer), size); }
};

class Cpio : public SupportTest {
 protected:
  // Size of the live pool block at p (0 when there is none).
  static uint64_t block_size(const void *p) {
    // leaks() lists the blocks that are live at this moment, so in the middle of a test it serves
    // to look up a block's size.
    for (const fake::allocation &a : fw().leaks())
      if (a.kind == fake::allocation::pool && a.address == uint64_t(uintptr_t(p))) return a.size;
    return 0;
  }
};

TEST_F(Cpio, literal_archive_is_byte_exact) {
  expect_no_leaks();
  iovec out = {};
  ASSERT_EQ(pack_cpio_literal("hello", 5, &EXTRA, u"profile", &out), EFI_SUCCESS);

  // The mode fields are hexadecimal: 040555 is 0x416d and 0100444 is 0x8124. The name sizes count
  // the NUL, so ".extra/profile" with its 14 characters has 0xf.
  std::string want =
      std::string("070701" "00000001" "0000416d" "00000000" "00000000" "00000001" "00000000" "00000000"
                  "00000000" "00000000" "00000000" "00000000" "00000007" "00000000" ".extra") +
      std::string(4, '\0') +  // NUL, then 117 -> 120
      "070701" "00000002" "00008124" "00000000" "00000000" "00000001" "00000000" "00000005"
      "00000000" "00000000" "00000000" "00000000" "0000000f" "00000000" ".extra/profile" +
      std::string(4, '\0') +  // NUL, then 125 -> 128 from the record start
      "hello" + std::string(3, '\0') + trailer();
  // 120 for the directory, 128 + 8 for the file and 124 for the trailer.
  ASSERT_EQ(want.size(), 380u);
  EXPECT_EQ(std::string(static_cast<char *>(out.iov_base), out.iov_len), want);
  EXPECT_EQ(block_size(out.iov_base), 380u) << "exactly as large as the archive";
  EXPECT_EQ(fw().output_utf8(), "");
  // The caller owns the archive; without this the leak check would report it.
  iovec_done(&out);
}

TEST_F(Cpio, trailer_is_the_fixed_124_bytes) {
  archive a;
  EXPECT_EQ(pack_cpio_trailer(&a.buffer, &a.size), EFI_SUCCESS);
  EXPECT_EQ(a.bytes(), trailer());
}

TEST_F(Cpio, prefix_has_a_record_per_level) {
  struct prefix_case {
    // Each slash that ends a non-empty component closes a level. A leading slash and the second
    // slash of "a//b" add no record but stay in the names that follow.
    const char *dir_path;
    // Applies to the last level; the parents get 0555.
    uint32_t dir_mode;
    std::vector<std::pair<std::string, uint32_t>> want;  // name, mode
  } cases[] = {
      {".extra/credentials", 0500, {{".extra", 040555}, {".extra/credentials", 040500}}},
      {".extra/global_sysext", 0555, {{".extra", 040555}, {".extra/global_sysext", 040555}}},
      {".extra", 0500, {{".extra", 040500}}},
      {"a/b/c", 0700, {{"a", 040555}, {"a/b", 040555}, {"a/b/c", 040700}}},
      {"a//b", 0700, {{"a", 040555}, {"a//b", 040700}}},
      {"/a", 0700, {{"/a", 040700}}},
  };
  for (const prefix_case &c : cases) {
    expect_no_leaks();
    archive a;
    CpioTarget target = {c.dir_path, c.dir_mode, 0444, UINT32_MAX};
    ASSERT_EQ(pack_cpio_prefix(&target, &a.inode, &a.buffer, &a.size), EFI_SUCCESS) << c.dir_path;
    (void)pack_cpio_trailer(&a.buffer, &a.size);
    std::vector<record> records = read_archive(a.buffer, a.size);
    // One more than expected, for the trailer.
    ASSERT_EQ(records.size(), c.want.size() + 1) << c.dir_path;
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ(records[i].name, c.want[i].first) << c.dir_path;
      EXPECT_EQ(records[i].mode, c.want[i].second) << c.dir_path << " " << records[i].name;
      EXPECT_EQ(records[i].inode, i + 1) << c.dir_path;
      EXPECT_EQ(records[i].file_size, 0u);
    }
    // Left at the next free number, to which the trailer adds nothing: two directories end at 3.
    EXPECT_EQ(a.inode, c.want.size() + 1);
  }
}

TEST_F(Cpio, files_are_padded_from_the_archive_start) {
  struct file_case {
    const char16_t *name;
    std::string contents;
    size_t record_length;
  } cases[] = {
      // ".extra/credentials/" is 19 bytes, so the name sizes are 21 to 24 with the NUL.
      {u"x", "", 132},         // 110 + 21 -> 132, no contents
      {u"xy", "abcd", 136},    // 110 + 22 -> 132, 4
      {u"xyz", "abcde", 144},  // 110 + 23 -> 136, 5 -> 8
      {u"wxyz", "a", 140},     // 110 + 24 -> 136, 1 -> 4
  };
  // All cases go into one archive, so that each file starts where the padding of the previous one
  // ended.
  archive a;
  ASSERT_EQ(pack_cpio_prefix(&CREDENTIALS, &a.inode, &a.buffer, &a.size), EFI_SUCCESS);
  std::vector<size_t> starts;
  for (const file_case &c : cases) {
    // Every record ends on a multiple of 4, so the length does not depend on where the record
    // starts.
    size_t before = a.size;
    starts.push_back(before);
    ASSERT_EQ(pack_cpio_one(c.name, c.contents.data(), c.contents.size(), &CREDENTIALS, &a.inode, &a.buffer,
                            &a.size),
              EFI_SUCCESS);
    EXPECT_EQ(a.size - before, c.record_length) << c.contents;
  }
  (void)pack_cpio_trailer(&a.buffer, &a.size);

  std::vector<record> records = read_archive(a.buffer, a.size);
  // Two directories, four files and the trailer make 7.
  ASSERT_EQ(records.size(), 2 + std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    const record &r = records[2 + i];
    EXPECT_EQ(r.offset, starts[i]);
    EXPECT_EQ(r.inode, 3 + i) << "numbered after the two directories";
    EXPECT_EQ(r.mode, 0100400u);
    EXPECT_EQ(r.contents, cases[i].contents);
    // The 19 bytes of the directory with its slash, the name and the NUL: 21 for "x".
    EXPECT_EQ(r.name_size, 19 + std::char_traits<char16_t>::length(cases[i].name) + 1);
  }
  EXPECT_EQ(records[2].name, ".extra/credentials/x");
  EXPECT_EQ(records[2].file_size, 0u) << "an empty file has only its name padded";
}

TEST_F(Cpio, each_record_reallocates_to_the_exact_size) {
  expect_no_leaks();
  archive a;
  void *previous = nullptr;
  for (int i = 0; i < 3; i++) {
    // Counted before the call, because the fake's counter runs on through the whole test.
    unsigned allocations = fw().calls("AllocatePool");
    ASSERT_EQ(pack_cpio_one(u"f", "abc", 3, &EXTRA, &a.inode, &a.buffer, &a.size), EFI_SUCCESS);
    EXPECT_EQ(fw().calls("AllocatePool"), allocations + 1) << "one allocation per record";
    // The block has no spare room, which is why each further record needs a new allocation.
    EXPECT_EQ(block_size(a.buffer), a.size);
    // The old pointer is used as an address to look up and is not read.
    if (previous) EXPECT_EQ(block_size(previous), 0u) << "the old block is freed";
    previous = a.buffer;
  }
  EXPECT_EQ(a.size, 3 * 124u);  // 110 + 9 -> 120, 3 -> 4
}

TEST_F(Cpio, limits_leave_the_archive_unchanged) {
  expect_no_leaks();
  archive a;
  // A first record gives the failing calls below something that they could damage.
  ASSERT_EQ(pack_cpio_dir(".extra", 0555, &a.inode, &a.buffer, &a.size), EFI_SUCCESS);
  void *buffer = a.buffer;
  std::string bytes = a.bytes();
  const char *any = "x";  // never read: every call below stops before the contents are copied
  // Compares the address as well as the bytes, so moving the archive to a new block would also
  // fail.
  auto unchanged = [&](const char *what) {
    EXPECT_EQ(a.buffer, buffer) << what;
    EXPECT_EQ(a.bytes(), bytes) << what;
  };

  // 0x100000000 is the first size that no longer fits the eight hex digits of the size field.
  EXPECT_EQ(pack_cpio_one(u"big", any, size_t(UINT32_MAX) + 1, &EXTRA, &a.inode, &a.buffer, &a.size),
            EFI_LOAD_ERROR);
  unchanged("content above 32 bits");
  // The directory took inode 1, and the refused file did not use up number 2.
  EXPECT_EQ(a.inode, 2u);

  // This value is not given out: counting past it would wrap to 0, the trailer's number.
  a.inode = UINT32_MAX;
  // 0xFFFFFFFF bytes pass the size check and reach the inode check.
  EXPECT_EQ(pack_cpio_one(u"max", any, UINT32_MAX, &EXTRA, &a.inode, &a.buffer, &a.size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pack_cpio_dir("d", 0555, &a.inode, &a.buffer, &a.size), EFI_OUT_OF_RESOURCES);
  unchanged("inodes exhausted");
  EXPECT_EQ(a.inode, UINT32_MAX);

  // An archive claiming to be nearly SIZE_MAX long cannot take another record.
  a.inode = 2;
  // Not a real block, so the size has to be refused before anything is copied from it or freed.
  void *fake_buffer = reinterpret_cast<void *>(uintptr_t(0x1000));
  // The 110-byte header alone exceeds the 100 bytes left below SIZE_MAX, so an unchecked sum would
  // wrap to a small allocation.
  size_t huge = SIZE_MAX - 100;
  EXPECT_EQ(pack_cpio_one(u"f", any, 100, &EXTRA, &a.inode, &fake_buffer, &huge), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pack_cpio_dir(".extra", 0555, &a.inode, &fake_buffer, &huge), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(huge, SIZE_MAX - 100);
  EXPECT_EQ(a.inode, 2u);
}

TEST_F(Cpio, literal_archive_failure_logs_and_keeps_nothing) {
  expect_no_leaks();
  // Recognizable values, to show that a failure leaves the caller's result alone.
  iovec out = {reinterpret_cast<void *>(uintptr_t(0x1234)), 7};
  // Never read: the size is refused first.
  EXPECT_EQ(pack_cpio_literal("x", size_t(UINT32_MAX) + 1, &EXTRA, u"os-release", &out), EFI_LOAD_ERROR);
  EXPECT_EQ(out.iov_base, reinterpret_cast<void *>(uintptr_t(0x1234)));
  EXPECT_EQ(out.iov_len, 7u);
  EXPECT_TRUE(std::regex_search(
      fw().output_utf8(),
      std::regex(supporttest::message_pattern(
          "^../src/boot/cpio:#@pack_cpio_literal: Failed to pack cpio file os-release: Load error\r\n$"))))
      << fw().output_utf8();
}

TEST_F(Cpio, literal_archive_of_an_unmeasured_row_records_no_event) {
  expect_no_leaks();
  // The TPM is present, so the missing event is due to the target and not to a lack of hardware.
  fake::install_tcg2();
  iovec out = {};
  // Null data is valid together with size 0 and gives an empty file.
  ASSERT_EQ(pack_cpio_literal(nullptr, 0, &EXTRA, u"boot-secret", &out), EFI_SUCCESS);
  EXPECT_TRUE(fake::tcg2_events().empty());
  std::vector<record> records = read_archive(out.iov_base, out.iov_len);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].name, ".extra/boot-secret");
  EXPECT_EQ(records[1].file_size, 0u);
  iovec_done(&out);
}

// GNU cpio, an unpacker of its own, extracts what we write: directories, files, modes.
TEST_F(Cpio, archives_unpack_with_gnu_cpio) {
  expect_no_leaks();
  archive a;
  ASSERT_EQ(pack_cpio_prefix(&CREDENTIALS, &a.inode, &a.buffer, &a.size), EFI_SUCCESS);
  ASSERT_EQ(pack_cpio_one(u"a.cred", "alpha", 5, &CREDENTIALS, &a.inode, &a.buffer, &a.size), EFI_SUCCESS);
  ASSERT_EQ(pack_cpio_one(u"empty.cred", nullptr, 0, &CREDENTIALS, &a.inode, &a.buffer, &a.size), EFI_SUCCESS);
  (void)pack_cpio_trailer(&a.buffer, &a.size);
  iovec literal = {};
  ASSERT_EQ(pack_cpio_literal("ID=x\n", 5, &EXTRA, u"os-release", &literal), EFI_SUCCESS);

  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir_template[] = "/tmp/cpio-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  // An ASSERT in here leaves only the lambda; the test goes on, and the comparisons below then
  // fail as well.
  auto unpack = [&](const void *data, size_t size) {
    // Beside the directory and not in it, so that the archive does not mix with the unpacked
    // files.
    std::string file = dir + ".cpio";
    FILE *f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data, 1, size, f), size);
    std::fclose(f);
    // The test needs cpio on the machine: without it the shell returns a nonzero status and the
    // check below fails.
    std::string cmd = "cd '" + dir + "' && cpio -i -d -H newc --quiet --no-absolute-filenames < '" + file + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::remove(file.c_str());
  };
  unpack(a.buffer, a.size);
  // Goes into the same tree, where .extra already exists from the first archive.
  unpack(literal.iov_base, literal.iov_len);
  iovec_done(&literal);

  struct entry {
    const char *path;
    mode_t mode;
    const char *contents;  // nullptr for a directory
  } want[] = {
      {".extra", 040555, nullptr},
      {".extra/credentials", 040500, nullptr},
      {".extra/credentials/a.cred", 0100400, "alpha"},
      {".extra/credentials/empty.cred", 0100400, ""},
      {".extra/os-release", 0100444, "ID=x\n"},
  };
  for (const entry &e : want) {
    std::string path = dir + "/" + e.path;
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << e.path;
    // st_mode holds the file type along with the permissions, so this also tells directories from
    // files.
    EXPECT_EQ(st.st_mode, e.mode) << e.path;
    if (!e.contents) continue;
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, e.contents) << e.path;
  }
  // The unpacked directories are not writable (0555 and 0500), so an ordinary user could not
  // delete their contents without the chmod.
  std::system(("chmod -R u+rwx '" + dir + "' && rm -rf '" + dir + "'").c_str());
}

TEST_F(Cpio, broken_contracts_halt) {
  archive a;
  char buf[16];
  // The letter is 0xe9, above the 7-bit limit. Names have to be filtered before they get here, as
  // pack_cpio does by skipping such files.
  EXPECT_HALTS_WITH((void)mangle_filename(buf, u"caf\u00e9"),
                    "Assertion '*f <= 0x7fu' failed at ../src/boot/cpio:#@mangle_filename");
  EXPECT_HALTS_WITH((void)pack_cpio_one(nullptr, "", 0, &EXTRA, &a.inode, &a.buffer, &a.size),
                    "Assertion 'fname' failed at ../src/boot/cpio:#@pack_cpio_one");
  // Null contents are allowed with size 0 alone; one claimed byte is enough to halt.
  EXPECT_HALTS_WITH((void)pack_cpio_one(u"f", nullptr, 1, &EXTRA, &a.inode, &a.buffer, &a.size),
                    "Assertion 'contents || contents_size == 0' failed");
  EXPECT_HALTS_WITH((void)pack_cpio_dir(nullptr, 0555, &a.inode, &a.buffer, &a.size), "Assertion 'path' failed");
  // The position comes first and the start second; here the position lies one byte before the
  // start.
  EXPECT_HALTS_WITH((void)pad4(buf, buf + 1), "Assertion 'p >= start' failed at ../src/boot/cpio:#@pad4");
  iovec out = {};
  EXPECT_HALTS_WITH((void)pack_cpio_literal("x", 1, &EXTRA, nullptr, &out), "Assertion 'target_filename' failed");
  EXPECT_HALTS_WITH((void)pack_cpio_literal(nullptr, 1, &EXTRA, u"f", &out),
                    "Assertion 'data || data_size == 0' failed");
}

}  // namespace
