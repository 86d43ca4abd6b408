// Volumes, directories, whole-file reads and the drop-in directory name.
#include "boot/util.h"

#include <cstring>
#include <string>
#include <vector>

#include "firmware/fake_device_path.h"
#include "firmware/fake_device_path_text.h"
#include "firmware/fake_files.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

// Copies the characters alone, with no NUL after them, so bytes("abc") is a 3-byte file and
// bytes("") an empty one. The zeros the read tests look for must therefore come from file_read.
std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Points the program's globals at the firmware again (after a reset inside a sweep).
void use_firmware() {
  // Must run before a test step uses these globals again. The sweep's setup calls it ahead of
  // installing its volume.
  mirvane::ST = fw().system_table();
  mirvane::BS = fw().boot_services();
  mirvane::RT = fw().runtime_services();
}

class File : public SupportTest {
 protected:
  void TearDown() override {
    // Runs once the test body has returned, so a file_handle local to a test has already closed
    // its file. What is counted here is a handle that a function under test, or a raw pointer in
    // the test, left open.
    EXPECT_EQ(fake::open_file_handles(), 0) << "a file or directory left open";
    SupportTest::TearDown();
  }
  // The root of a new volume over files; the test closes it.
  EFI_FILE_PROTOCOL *root_of(fake::file_tree files, fake::volume_options options = {}) {
    EFI_FILE_PROTOCOL *root = nullptr;
    // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
    // void. If the open fails, the caller may get the null set above.
    EXPECT_EQ(volume_open_root(fake::install_volume(std::move(files), nullptr, 0, options), &root), EFI_SUCCESS);
    return root;
  }
  // Size of the live pool block at p.
  static uint64_t block_size(const void *p) {
    // Matches on the start address only, so p must be the pointer the allocation returned and must
    // not have been freed yet.
    for (const fake::allocation &a : fw().leaks())
      if (a.address == uint64_t(uintptr_t(p))) return a.size;
    // No live block starts at p. The sizes the tests expect are all above 0, so this result fails
    // their comparison.
    return 0;
  }
};

TEST_F(File, volume_open_root_needs_a_file_system) {
  expect_no_leaks();
  EFI_FILE_PROTOCOL *root = nullptr;
  EXPECT_EQ(volume_open_root(fw().image_handle(), &root), EFI_UNSUPPORTED);
  EFI_HANDLE volume = fake::install_volume({});
  // Fails only the next OpenVolume. The same call succeeds two steps later, and in between root
  // must still be null.
  fw().fail_at("Fs.OpenVolume", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(volume_open_root(volume, &root), EFI_DEVICE_ERROR);
  EXPECT_EQ(root, nullptr);
  ASSERT_EQ(volume_open_root(volume, &root), EFI_SUCCESS);
  root->Close(root);
}

TEST_F(File, file_read_returns_the_bytes_followed_by_zeros) {
  expect_no_leaks();
  struct read_case {
    const char *name;
    std::string contents;
    uint64_t buffer;  // bytes allocated
  };
  // The buffer is the size, plus one byte if it is odd, plus two zero bytes, so a 16-bit
  // terminator fits at an even offset. "hello" gives 5 + 1 + 2 = 8, "hello!" gives 6 + 0 + 2 = 8
  // and the empty file 0 + 0 + 2 = 2.
  const read_case cases[] = {
      {"empty", "", 2},
      {"odd size", "hello", 8},
      {"even size", "hello!", 8},
  };
  fake::file_tree tree;
  for (const read_case &c : cases) tree[std::u16string(c.name, c.name + strlen(c.name))] = bytes(c.contents);
  file_handle root(root_of(tree));

  for (const read_case &c : cases) {
    char *data = nullptr;
    // Starts at a value no case expects, so the empty file passes only if file_read really stores
    // 0.
    size_t size = 99;
    std::u16string name(c.name, c.name + strlen(c.name));
    ASSERT_EQ(file_read(root.get(), name.c_str(), &data, &size), EFI_SUCCESS) << c.name;
    EXPECT_EQ(size, c.contents.size()) << c.name;
    EXPECT_EQ(block_size(data), c.buffer) << c.name;
    EXPECT_EQ(std::string(data, size), c.contents) << c.name;
    // Covers the tail from the end of the contents to the end of the block: three bytes for
    // "hello" (padding and terminator), two for the others.
    for (uint64_t i = size; i < c.buffer; i++) EXPECT_EQ(data[i], 0) << c.name << " byte " << i;
    mirvane::free(data);
  }
}

TEST_F(File, file_read_asks_for_at_most_a_mebibyte_at_a_time) {
  expect_no_leaks();
  std::vector<uint8_t> big((5u << 19) + 3);  // 2.5 MiB and a bit
  // Neighbouring bytes differ, and the pattern takes 256 bytes to repeat, so a chunk stored a byte
  // too early or too late shows up in the memcmp.
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7);
  for (size_t max_read : {size_t(0), size_t(300000)}) {
    fake::volume_options options;
    options.max_read = max_read;
    file_handle root(root_of({{u"\\EFI\\big.bin", big}}, options));
    // The call counter carries over from one round to the next, so each round compares against its
    // own starting value.
    unsigned reads = fw().calls("File.Read");
    char *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(file_read(root.get(), u"\\EFI\\big.bin", &data, &size), EFI_SUCCESS);
    ASSERT_EQ(size, big.size());
    EXPECT_EQ(std::memcmp(data, big.data(), size), 0);
    // The file has 2621443 bytes. With no cap that is two reads of 1048576 and one of 524291, so
    // 3. With at most 300000 returned per read it is eight full ones and one of 221443, so 9. A
    // short read must be continued from where it stopped, and no extra read is made once the full
    // size has arrived.
    EXPECT_EQ(fw().calls("File.Read") - reads, max_read ? 9u : 3u) << "max_read " << max_read;
    mirvane::free(data);
  }
}

TEST_F(File, file_read_of_a_file_that_ends_early_returns_what_was_read) {
  expect_no_leaks();
  fake::volume_options options;
  // GetInfo reports 11 bytes for a file that holds 3, so a read returns nothing before the
  // reported size is reached. file_read has to take that as the end of the file and not as an
  // error.
  options.file_sizes = {{u"short", 11}};
  file_handle root(root_of({{u"short", bytes("abc")}}, options));
  char *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(file_read(root.get(), u"short", &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(block_size(data), 14u) << "sized by FileSize (11 + 1 + 2)";
  // Built without a length, so it equals "abc" only if the byte straight after the data is already
  // zero, although the buffer was sized for 11.
  EXPECT_EQ(std::string(data), "abc");
  EXPECT_EQ(data[4], 0);
  mirvane::free(data);
}

TEST_F(File, file_read_limit_is_16_gib) {
  expect_no_leaks();
  constexpr uint64_t limit = uint64_t(1) << 34;
  fake::volume_options options;
  options.file_sizes = {{u"at-limit", limit}, {u"over-limit", limit + 1}};
  file_handle root(root_of({{u"at-limit", bytes("x")}, {u"over-limit", bytes("x")}}, options));
  char *data = nullptr;
  size_t size = 0;

  unsigned allocations = fw().calls("AllocatePool");
  EXPECT_EQ(file_read(root.get(), u"over-limit", &data, &size), EFI_BAD_BUFFER_SIZE);
  // The size is known only from the information record, so that one allocation is expected. The
  // refusal must come before a data buffer is requested.
  EXPECT_EQ(fw().calls("AllocatePool") - allocations, 1u) << "only the information record";

  // The pool refuses 16 GiB here; the size test let it through to the allocation.
  fw().fail_at("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  // The first allocation after fail_at is the information record and the second is the data
  // buffer. OUT_OF_RESOURCES in place of BAD_BUFFER_SIZE shows that exactly 1 << 34 bytes is still
  // within the limit.
  EXPECT_EQ(file_read(root.get(), u"at-limit", &data, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(data, nullptr);
}

TEST_F(File, file_read_failures_leave_nothing_behind) {
  fake::file_tree tree = {{u"\\loader\\random-seed", std::vector<uint8_t>(32, 1)}};
  for (const char *service : {"File.Open", "File.GetInfo", "File.Read", "File.Close"}) {
    // Each service gets its own sweep. The first lambda rebuilds the firmware state and the second
    // makes the attempt, with k telling the runs apart in the messages.
    fake::sweep_failures(
        service, EFI_DEVICE_ERROR,
        [&] {
          use_firmware();
          fake::install_volume(tree);
        },
        [&](unsigned k) {
          EFI_FILE_PROTOCOL *root = nullptr;
          // Nothing has been opened when this fails, so the run can stop without a cleanup.
          if (volume_open_root(fw().handles_with(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)[0], &root) != EFI_SUCCESS)
            return;
          char *data = nullptr;
          // A marker value: a failed file_read must leave it at 7, just as it must leave data
          // null.
          size_t size = 7;
          EFI_STATUS status = file_read(root, u"\\loader\\random-seed", &data, &size);
          // Success is a valid outcome too, for instance when the injected failure is not reached.
          // The full 32 bytes must then be there.
          if (status == EFI_SUCCESS) {
            EXPECT_EQ(size, 32u);
            mirvane::free(data);
          } else {
            EXPECT_EQ(status, EFI_DEVICE_ERROR) << service << " " << k;
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(size, 7u);
          }
          // Closed by hand and not by a file_handle, because the two checks below run before the
          // lambda's locals are destroyed and would count a root that was still open.
          root->Close(root);
          EXPECT_TRUE(fw().leaks().empty()) << service << " " << k << fake::describe(fw().leaks());
          // A Close the fake fails leaves its record open; every other path closes all.
          if (std::string(service) != "File.Close") EXPECT_EQ(fake::open_file_handles(), 0) << service << " " << k;
        });
  }
  // A failed Close leaves its record open and TearDown counts open handles, so the test starts
  // from a fresh firmware state before it ends. The globals have to be pointed at that state
  // again.
  fw().reset();
  use_firmware();
}

TEST_F(File, file_read_of_a_missing_file_writes_nothing) {
  expect_no_leaks();
  file_handle root(root_of({{u"a", bytes("x")}}));
  // A non-null marker that is compared but never dereferenced. It tells an output left alone apart
  // from one that was set to null.
  char *data = reinterpret_cast<char *>(1);
  size_t size = 5;
  EXPECT_EQ(file_read(root.get(), u"b", &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(data, reinterpret_cast<char *>(1));
  EXPECT_EQ(size, 5u);
}

TEST_F(File, open_directory_refuses_regular_files) {
  expect_no_leaks();
  file_handle root(root_of({{u"\\loader\\credentials\\a.cred", bytes("x")}}));
  EFI_FILE_PROTOCOL *dir = nullptr;
  // The file exists, so the error comes from its not being a directory. It has to be opened before
  // that is known, which is why the handle count below matters.
  EXPECT_EQ(open_directory(root.get(), u"\\loader\\credentials\\a.cred", &dir), EFI_LOAD_ERROR);
  EXPECT_EQ(open_directory(root.get(), u"\\loader\\nothing", &dir), EFI_NOT_FOUND);
  EXPECT_EQ(dir, nullptr);
  EXPECT_EQ(fake::open_file_handles(), 1) << "only the root";

  ASSERT_EQ(open_directory(root.get(), u"\\loader\\credentials", &dir), EFI_SUCCESS);
  // Takes over closing dir, while the raw pointer stays usable until the end of the test.
  file_handle owned(dir);
  char *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(file_read(dir, u"a.cred", &data, &size), EFI_SUCCESS) << "names are relative to the directory";
  mirvane::free(data);

  fw().fail_at("File.GetInfo", 1, EFI_DEVICE_ERROR);
  EFI_FILE_PROTOCOL *other = nullptr;
  EXPECT_EQ(open_directory(root.get(), u"\\loader", &other), EFI_DEVICE_ERROR);
  // The two are root and the credentials directory. \loader was opened before its GetInfo failed,
  // so a third would mean that the error path forgot to close it.
  EXPECT_EQ(fake::open_file_handles(), 2) << "the failed directory is closed again";
}

TEST_F(File, readdir_reuses_one_buffer_and_ends_with_null) {
  expect_no_leaks();
  // With its NUL the name takes 301 * 2 = 602 bytes, more than the first buffer has room for, so
  // readdir must grow it.
  std::u16string long_name(300, u'n');
  file_handle root(root_of({{u"\\d\\a.cred", bytes("12345")},
                            {u"\\d\\sub\\x", bytes("x")},
                            {u"\\d\\" + long_name, bytes("")},
                            {u"\\empty\\", {}}}));
  EFI_FILE_PROTOCOL *dir = nullptr;
  ASSERT_EQ(open_directory(root.get(), u"\\d", &dir), EFI_SUCCESS);
  file_handle owned(dir);

  EFI_FILE_INFO *info = nullptr;
  size_t size = 0;
  std::vector<std::u16string> names;
  unsigned allocations = fw().calls("AllocatePool");
  for (;;) {
    // The same info and size go in on each call. They start as null and 0, which makes the first
    // call allocate, and later calls reuse or replace that buffer.
    ASSERT_EQ(readdir(dir, &info, &size), EFI_SUCCESS);
    // At the end of the directory readdir has released the buffer itself and cleared both outputs.
    // Nothing is freed here, yet the test expects no leaks.
    if (!info) break;
    names.push_back(info->FileName);
    if (names.back() == u"sub") EXPECT_TRUE(info->Attribute & EFI_FILE_DIRECTORY);
    if (names.back() == u"a.cred") EXPECT_EQ(info->FileSize, 5u);
  }
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a.cred", long_name, u"sub"}));
  // "a.cred" causes the first allocation and the long name the second. "sub" then fits in the
  // larger buffer.
  EXPECT_EQ(fw().calls("AllocatePool") - allocations, 2u) << "the first buffer and one regrowth for the long name";

  EFI_FILE_PROTOCOL *empty = nullptr;
  ASSERT_EQ(open_directory(root.get(), u"empty", &empty), EFI_SUCCESS);
  file_handle owned_empty(empty);
  // info and size are null and 0 again after the loop, so this begins with no buffer, and the end
  // must be reported the same way when there are no entries at all.
  ASSERT_EQ(readdir(empty, &info, &size), EFI_SUCCESS);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(File, readdir_error_leaves_the_buffer_with_the_caller) {
  expect_no_leaks();
  file_handle root(root_of({{u"\\d\\a", bytes("x")}}));
  EFI_FILE_PROTOCOL *dir = nullptr;
  ASSERT_EQ(open_directory(root.get(), u"\\d", &dir), EFI_SUCCESS);
  file_handle owned(dir);
  EFI_FILE_INFO *info = nullptr;
  size_t size = 0;
  fw().fail_at("File.Read", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(readdir(dir, &info, &size), EFI_DEVICE_ERROR);
  // After an error the buffer allocated for the call stays in info with its size, unlike at the
  // end of a directory, so the caller has to free it.
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(size, FILE_INFO_SIZE_INITIAL);
  mirvane::free(info);
}

TEST_F(File, get_file_info_grows_to_the_size_reported) {
  expect_no_leaks();
  std::u16string long_name(300, u'n');
  file_handle root(root_of({{long_name, bytes("x")}}));
  EFI_FILE_PROTOCOL *file = nullptr;
  ASSERT_EQ(root->Open(root.get(), &file, long_name.c_str(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  file_handle owned(file);
  EFI_FILE_INFO *info = nullptr;
  ASSERT_EQ(get_file_info(file, &info), EFI_SUCCESS);
  // The block is exactly the fixed part of the record plus 300 characters and the NUL, two bytes
  // each.
  EXPECT_EQ(block_size(info), EFI_FILE_INFO_NAME_OFFSET + 301 * 2);
  // The first call finds the initial buffer too small and learns the needed size, and the second
  // fills a buffer of that size.
  EXPECT_EQ(fw().calls("File.GetInfo"), 2u);
  mirvane::free(info);
}

class LoadFile : public File {
 protected:
  // A volume with a device path, and the full path of a file on it (file-path nodes).
  fake::device_path file_path(std::initializer_list<std::u16string_view> nodes) {
    fake::install_volume({{u"\\EFI\\Images\\a.efi", bytes("MZ image")}}, nullptr, 7);
    std::vector<uint8_t> volume = fake::volume_device_path(7);
    fake::device_path p;
    // Strips the 4-byte node header, whose type and subtype are passed separately, and the 4-byte
    // end node. This relies on the volume's path being a single node, and p then adds its own file
    // nodes after it.
    p.node(volume[0], volume[1], std::vector<uint8_t>(volume.begin() + 4, volume.end() - 4));
    for (std::u16string_view n : nodes) p.file(n);
    return p;
  }
};

TEST_F(LoadFile, reads_the_file_the_device_path_names) {
  expect_no_leaks();
  fake::device_path p = file_path({u"\\EFI\\Images", u"a.efi"});
  char *data = nullptr;
  size_t size = 0;
  // The directory and the file name sit in two nodes, so the path has to be joined before the file
  // can be opened.
  ASSERT_EQ(load_file_from_simple_filesystem(p.get(), &data, &size), EFI_SUCCESS);
  EXPECT_EQ(std::string(data, size), "MZ image");
  mirvane::free(data);

  fake::device_path missing = file_path({u"\\EFI\\Images\\b.efi"});
  EXPECT_EQ(load_file_from_simple_filesystem(missing.get(), &data, &size), EFI_NOT_FOUND);

  fake::device_path elsewhere;
  elsewhere.pci(0, 9).file(u"a.efi");
  EXPECT_EQ(load_file_from_simple_filesystem(elsewhere.get(), &data, &size), EFI_NOT_FOUND) << "no volume";

  fake::device_path volume_only = file_path({});
  // The volume is found but no file node follows it, so there is no name to open. That is reported
  // differently from a missing file or volume.
  EXPECT_EQ(load_file_from_simple_filesystem(volume_only.get(), &data, &size), EFI_INVALID_PARAMETER);
}

TEST_F(LoadFile, a_failed_device_path_text_is_out_of_resources) {
  expect_no_leaks();
  fake::device_path p = file_path({u"\\EFI\\Images\\a.efi"});
  fake::install_device_path_to_text();
  fw().fail_at("DevicePathToText.ConvertDevicePathToText", 1, EFI_UNSUPPORTED);
  char *data = nullptr;
  size_t size = 0;
  // The converter returns a pointer, with null for failure, so the injected EFI_UNSUPPORTED cannot
  // reach the caller and OUT_OF_RESOURCES is reported instead.
  EXPECT_EQ(load_file_from_simple_filesystem(p.get(), &data, &size), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(load_file_from_simple_filesystem(p.get(), &data, &size), EFI_SUCCESS) << "the firmware's text";
  mirvane::free(data);
}

class ExtraDir : public SupportTest {};

TEST_F(ExtraDir, names_the_image_path_without_its_boot_counter) {
  expect_no_leaks();
  struct extra_case {
    std::u16string image;
    std::u16string want;
  };
  // A counter is '+', digits and optionally '-' and digits, ending at a '.' or at the end of the
  // path. Only the first '+' is considered: in a+b\foo+3.efi it is no counter, so +3 stays, while
  // in x+1.d\foo.efi the directory loses its +1. Each number must fit in 64 bits:
  // 18446744073709551615 is removed, one more is kept. Leading zeros do not count towards that.
  const extra_case cases[] = {
      {u"\\EFI\\boot\\foo+3-1.efi", u"\\EFI\\boot\\foo.efi.extra.d"},
      {u"\\EFI\\boot\\foo+3.efi", u"\\EFI\\boot\\foo.efi.extra.d"},
      {u"\\EFI\\boot\\foo+3", u"\\EFI\\boot\\foo.extra.d"},
      {u"\\EFI\\boot\\foo+3-0", u"\\EFI\\boot\\foo.extra.d"},
      {u"\\EFI\\boot\\foo+3x.efi", u"\\EFI\\boot\\foo+3x.efi.extra.d"},
      {u"\\EFI\\boot\\foo+.efi", u"\\EFI\\boot\\foo+.efi.extra.d"},
      {u"\\EFI\\boot\\foo+3-.efi", u"\\EFI\\boot\\foo+3-.efi.extra.d"},
      {u"\\EFI\\a+b\\foo+3.efi", u"\\EFI\\a+b\\foo+3.efi.extra.d"},
      {u"\\EFI\\x+1.d\\foo.efi", u"\\EFI\\x.d\\foo.efi.extra.d"},
      {u"foo+18446744073709551615.efi", u"foo.efi.extra.d"},
      {u"foo+18446744073709551616.efi", u"foo+18446744073709551616.efi.extra.d"},
      {u"foo+1-18446744073709551616.efi", u"foo+1-18446744073709551616.efi.extra.d"},
      {u"foo+000000000000000000000000007.efi", u"foo.efi.extra.d"},
      {u"/EFI//boot\\\\foo.efi", u"\\EFI\\boot\\foo.efi.extra.d"},
  };
  for (const extra_case &c : cases) {
    fake::device_path p;
    p.file(c.image);
    pool_ptr<char16_t> dir(image_extra_dir(p.get()));
    // Stops here on null, since the comparison below builds a string from the pointer.
    ASSERT_TRUE(dir) << std::string(c.image.begin(), c.image.end());
    EXPECT_EQ(std::u16string(dir.get()), c.want);
  }

  fake::device_path split;
  split.file(u"\\EFI\\boot\\").file(u"\\foo+2-1.efi");
  pool_ptr<char16_t> dir(image_extra_dir(split.get()));
  ASSERT_TRUE(dir);
  EXPECT_EQ(std::u16string(dir.get()), u"\\EFI\\boot\\foo.efi.extra.d") << "nodes joined, separators collapsed";
}

TEST_F(ExtraDir, only_paths_of_file_nodes_have_one) {
  expect_no_leaks();
  fake::device_path with_disk, with_instance, end_only;
  with_disk.hard_drive(1, 34, 100, EFI_GUID{}).file(u"\\EFI\\foo.efi");
  with_instance.file(u"\\EFI\\foo.efi").end_instance().file(u"x");
  // Null is a valid input and gives null. So do the next two paths, one with a disk node before
  // its file node and one holding a second instance.
  EXPECT_EQ(image_extra_dir(nullptr), nullptr);
  EXPECT_EQ(image_extra_dir(with_disk.get()), nullptr);
  EXPECT_EQ(image_extra_dir(with_instance.get()), nullptr);
  EXPECT_EQ(image_extra_dir(end_only.get()), nullptr) << "no image name without the firmware's converter";
}

TEST_F(ExtraDir, uses_the_firmware_text_with_its_separators_rewritten) {
  expect_no_leaks();
  fake::install_device_path_to_text();  // joins nodes with '/'
  fake::device_path p, end_only;
  p.file(u"\\EFI\\boot").file(u"foo+1.efi");
  pool_ptr<char16_t> dir(image_extra_dir(p.get()));
  ASSERT_TRUE(dir);
  EXPECT_EQ(std::u16string(dir.get()), u"\\EFI\\boot\\foo.efi.extra.d");

  // The same empty path gives null when there is no converter. With one, its empty text is
  // accepted and only the suffix remains.
  dir.reset(image_extra_dir(end_only.get()));
  ASSERT_TRUE(dir);
  EXPECT_EQ(std::u16string(dir.get()), u".extra.d") << "an empty text";

  fw().fail_at("DevicePathToText.ConvertDevicePathToText", 1, EFI_OUT_OF_RESOURCES);
  // There is no fallback to joining the file nodes when the converter is present but fails, even
  // though p holds nothing but file nodes.
  EXPECT_EQ(image_extra_dir(p.get()), nullptr);
}

TEST_F(File, preconditions_halt) {
  EFI_FILE_PROTOCOL *out = nullptr;
  char *data = nullptr;
  size_t size = 0;
  EFI_FILE_INFO *info = nullptr;
  EXPECT_HALTS_WITH((void)open_directory(nullptr, u"x", &out), "Assertion 'root' failed at ../src/boot/util:#@open_directory");
  EXPECT_HALTS_WITH((void)readdir(nullptr, &info, &size), "Assertion 'handle' failed at ../src/boot/util:#@readdir");
  EXPECT_HALTS_WITH((void)get_file_info(nullptr, &info), "Assertion 'handle' failed at ../src/boot/util:#@get_file_info");
  EXPECT_HALTS_WITH((void)file_read(nullptr, u"x", &data, &size), "Assertion 'dir' failed");
  // Passes a real directory so that the check on dir holds and the one on name is reached.
  EXPECT_HALTS_WITH((void)file_read(root_of({}), nullptr, &data, &size), "Assertion 'name' failed");
  EXPECT_HALTS_WITH((void)load_file_from_simple_filesystem(nullptr, &data, &size), "Assertion 'device_path' failed");
}

// A broken file system whose one file is 3 bytes long but whose Read claims a byte more
// than it was asked for.
struct overclaiming_fs {
  // Hands back the same object as the opened file, so one static protocol serves as both directory
  // and file and nothing has to be allocated.
  static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *, UINT64, UINT64) {
    *out = self;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
  // Leaves the buffer alone and only changes the count: asked for 3 bytes, it claims 4.
  static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *, UINTN *size, void *) {
    *size += 1;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *size, void *buffer) {
    // Accepts whatever size it is offered and clears it, so every field but FileSize reads as
    // zero, including the name and the attributes.
    std::memset(buffer, 0, *size);
    static_cast<EFI_FILE_INFO *>(buffer)->FileSize = 3;
    return EFI_SUCCESS;
  }
};

TEST_F(File, a_read_that_claims_more_than_asked_halts) {
  // The remaining function pointers stay null, so file_read may use only the four set below.
  EFI_FILE_PROTOCOL file{};
  file.Open = overclaiming_fs::open;
  file.Close = overclaiming_fs::close;
  file.Read = overclaiming_fs::read;
  file.GetInfo = overclaiming_fs::get_info;
  char *data = nullptr;
  size_t size = 0;
  // FileSize is 3, so 3 bytes are requested and 4 claimed, and 4 <= 3 fails. Halting here keeps a
  // wrong count from being used as the amount of data read.
  EXPECT_HALTS_WITH((void)file_read(&file, u"f", &data, &size),
                    "Assertion 'chunk <= remaining' failed at ../src/boot/util:#@chunked_read");
}

}  // namespace
