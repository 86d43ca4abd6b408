// PCR 9 measurement, the initrd through LoadFile2 or "initrd=" files, and option files.
#include "efi/device-path.h"
#include "efi/load-file.h"
#include "files.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_files.h"
#include "firmware/fake_tcg2.h"
#include "initrd.h"
#include "measure.h"
#include "pages.h"
#include "stub_fixture.h"

namespace {

using fake::fw;

// Used as soft and hard limit at once, this lets an allocation lie at any address.
constexpr UINT64 NO_LIMIT = ~0ull;

// The stub's physical addresses can be used as pointers here. The bytes are copied out, so the
// result stays valid after the pages are freed.
std::vector<uint8_t> bytes_of(EFI_PHYSICAL_ADDRESS addr, UINT64 size) {
  auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(addr));
  return {p, p + size};
}

// Each byte is 7 more than the last, modulo 256: seed 1 gives 1, 8, 15. As 7 is odd, a value comes
// back only after 256 bytes, so shifted or swapped pieces are noticed, and different seeds tell
// files apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
  return v;
}

// ---- measurement --------------------------------------------------------------------------

class Measure : public StubTest {};

// The digest covers the caller's data, while the event only carries a description of it. Both are
// checked, since a digest over the event itself would also be logged without an error.
TEST_F(Measure, tagged_event_into_pcr_9) {
  expect_no_leaks();
  fake::install_tcg2();
  std::vector<uint8_t> data = pattern(100, 3);
  ASSERT_EQ(tovak::measure_tagged_buffer(uintptr_t(data.data()), data.size(), tovak::MEASURE_LOAD_OPTIONS),
            EFI_SUCCESS);
  ASSERT_EQ(fake::tcg2_events().size(), 1u);
  const fake::measured_event &e = fake::tcg2_events()[0];
  EXPECT_EQ(e.index, 9u);
  EXPECT_EQ(e.type, 6u);  // EV_EVENT_TAG
  // After the first four bytes comes the length of the text as a little-endian 32-bit number. The
  // 25 characters and the closing null make 26, and sizeof below counts that null as well.
  std::vector<uint8_t> want = {0xed, 0x22, 0x3b, 0x8f, 26, 0, 0, 0};
  const char text[] = "LOADED_IMAGE::LoadOptions";
  want.insert(want.end(), text, text + sizeof(text));
  EXPECT_EQ(e.data, want);
  EXPECT_EQ(e.digest, fake::sha256(data.data(), data.size()));
}

// With the confidential-computing protocol the caller still means PCR 9, but the event has to go
// to the register that the protocol maps it to.
TEST_F(Measure, cc_register_from_the_pcr_mapping) {
  fake::install_cc();
  uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(tovak::measure_tagged_buffer(uintptr_t(data), 3, tovak::MEASURE_INITRD), EFI_SUCCESS);
  ASSERT_EQ(fake::cc_events().size(), 1u);
  EXPECT_EQ(fake::cc_events()[0].index, fake::CC_MR_FOR_PCR9);
}

TEST_F(Measure, failures) {
  uint8_t data[3] = {1, 2, 3};
  // Firmware without a measuring protocol is a normal case, so the status tells the caller and
  // nothing is printed.
  EXPECT_EQ(tovak::measure_tagged_buffer(uintptr_t(data), 3, tovak::MEASURE_INITRD), EFI_UNSUPPORTED);
  EXPECT_EQ(out(), "") << "no protocol: silent";

  fake::install_tcg2();
  // The blocks are counted after the protocol is installed, so that only allocations of the
  // measurement itself can change the number.
  size_t blocks = fw().pool_blocks();
  fw().fail_at("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(tovak::measure_tagged_buffer(uintptr_t(data), 3, tovak::MEASURE_INITRD), EFI_DEVICE_ERROR);
  // A device error is 7 with the top bit set, which is how 64-bit UEFI marks error codes.
  EXPECT_TRUE(printed("WARNING: Failed to measure data for event 0: 0x8000000000000007\n")) << out();
  EXPECT_EQ(fw().pool_blocks(), blocks) << "the event is freed";
}

// ---- initrd ---------------------------------------------------------------------------------

// A LoadFile2 server on the initrd media device path.
struct initrd_server {
  EFI_LOAD_FILE2_PROTOCOL protocol;  // first
  std::vector<uint8_t> data;
  // Set by a test to make the server break the usual exchange and answer the size query with
  // success.
  bool probe_succeeds = false;
  fake::device_path path;

  // The loader calls this twice. The first call has no buffer and gets the size with "buffer too
  // small", and the second one gets the data. The cast from the protocol pointer to the server
  // works only while the protocol is the first member.
  static EFI_STATUS EFIAPI load(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN boot_policy,
                                UINTN *size, void *buffer) {
    auto *s = reinterpret_cast<initrd_server *>(self);
    if (boot_policy) return EFI_UNSUPPORTED;
    if (s->probe_succeeds && !buffer) {
      *size = s->data.size();
      return EFI_SUCCESS;
    }
    if (!buffer || *size < s->data.size()) {
      *size = s->data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, s->data.data(), s->data.size());
    *size = s->data.size();
    return EFI_SUCCESS;
  }

  // Path and protocol go on the same handle, since the loader finds the handle by its path and
  // then asks it for the protocol. The firmware keeps pointers into this object, so it has to
  // outlive the load.
  explicit initrd_server(std::vector<uint8_t> d) : data(std::move(d)) {
    protocol.LoadFile = load;
    path.vendor_media(tovak::TOVAK_EFI_INITRD_MEDIA_GUID);
    EFI_HANDLE h = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, path.get());
    fw().install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
  }
};

class Initrd : public StubTest {
 protected:
  // The volume becomes the one the image was started from, which is where names without a device
  // path are looked up.
  EFI_HANDLE own_volume(fake::file_tree files, fake::volume_options opts = {}) {
    EFI_HANDLE h = fake::install_volume(std::move(files), nullptr, 1, opts);
    fw().loaded_image()->DeviceHandle = h;
    return h;
  }
  EFI_STATUS load_and_publish(tovak::InitrdTable **t = nullptr) {
    return tovak::initrd_load_and_publish(fw().loaded_image(), NO_LIMIT, NO_LIMIT, t);
  }
};

// Both sources are offered, and the LoadFile2 one must win without the named file being opened.
// The digest is taken over the server's bytes, so it also shows that the data was complete when it
// was measured.
TEST_F(Initrd, loadfile2_initrd_is_measured_and_published) {
  fake::install_tcg2();
  initrd_server server(pattern(300000, 1));
  own_volume({{u"\\other.img", {1}}});
  set_options(u"initrd=\\other.img");
  tovak::InitrdTable *t = nullptr;
  ASSERT_EQ(load_and_publish(&t), EFI_SUCCESS);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(table<tovak::InitrdTable>(tovak::TOVAK_EFI_INITRD_MEDIA_GUID), t);
  EXPECT_EQ(t->size, 300000u);
  EXPECT_EQ(bytes_of(t->base, t->size), server.data);
  // The start of the initrd is aligned to 64 KiB.
  EXPECT_EQ(t->base % 0x10000, 0u);
  EXPECT_TRUE(printed("Loaded initrd from TOVAK_EFI_INITRD_MEDIA_GUID device path\n"));
  EXPECT_TRUE(printed("Measured initrd data into PCR 9\n"));
  ASSERT_EQ(fake::tcg2_events().size(), 1u);
  EXPECT_EQ(fake::tcg2_events()[0].digest, fake::sha256(server.data.data(), server.data.size()));
  EXPECT_EQ(fw().calls("File.Open"), 0u) << "no \"initrd=\" scan";
}

// Success without a buffer cannot have delivered data, so it counts as a load error. The initrd is
// given up, and no table with a wrong size is published.
TEST_F(Initrd, loadfile2_answering_the_probe_with_success_fails_the_initrd) {
  expect_no_leaks();
  initrd_server server(pattern(100, 1));
  server.probe_succeeds = true;
  EXPECT_EQ(load_and_publish(), EFI_LOAD_ERROR);
  EXPECT_TRUE(printed("ERROR: Failed to load initrd: 0x8000000000000001\n"));
  EXPECT_EQ(table<void>(tovak::TOVAK_EFI_INITRD_MEDIA_GUID), nullptr);
}

// The server would answer, so the missing table is due to the option alone. The count shows that
// the device path is not even searched for.
TEST_F(Initrd, noinitrd_tries_nothing) {
  initrd_server server(pattern(100, 1));
  tovak::StubOptions.noinitrd = 1;
  EXPECT_EQ(load_and_publish(), EFI_SUCCESS);
  EXPECT_EQ(fw().calls("LocateDevicePath"), 0u);
  EXPECT_EQ(table<void>(tovak::TOVAK_EFI_INITRD_MEDIA_GUID), nullptr);
}

// The files form one block without padding: the second starts at offset 70000 and the total is
// 75000 bytes. Their order is that of the words, and other words between them are ignored.
TEST_F(Initrd, files_named_by_initrd_words_back_to_back) {
  std::vector<uint8_t> a = pattern(70000, 1), b = pattern(5000, 9);
  own_volume({{u"\\a.img", a}, {u"\\dir\\b.img", b}}, {4096, false});
  set_options(u"quiet initrd=\\a.img initrd=/dir/b.img root=/dev/vda");
  tovak::InitrdTable *t = nullptr;
  ASSERT_EQ(load_and_publish(&t), EFI_SUCCESS);
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(t->size, both.size());
  EXPECT_EQ(bytes_of(t->base, t->size), both);
  // Slashes behind the word are skipped; those inside the name become backslashes.
  EXPECT_EQ(fake::opened_names(), (std::vector<std::u16string>{u"a.img", u"dir\\b.img"}));
  EXPECT_EQ(fake::open_file_handles(), 0);
  EXPECT_TRUE(printed("Loaded initrd from command line option\n"));
  EXPECT_FALSE(printed("Measured initrd")) << "no measuring protocol";
  // The published initrd is meant to stay, so the test takes it down itself before it counts
  // leaks. The pages go first because their size and address are read from the table that is freed
  // next.
  tovak::pages_free(t->size, t->base);
  bs()->FreePool(t);
  // Installing a null pointer removes the entry from the configuration table.
  bs()->InstallConfigurationTable(&tovak::TOVAK_EFI_INITRD_MEDIA_GUID, nullptr);
  EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
}

// One missing file drops the whole set, although the first one was found. Its handle must be
// closed too, and no table may point to a partial initrd.
TEST_F(Initrd, missing_file_means_no_initrd) {
  own_volume({{u"\\a.img", {1, 2}}});
  set_options(u"initrd=\\a.img initrd=\\missing.img");
  EXPECT_EQ(load_and_publish(), EFI_NOT_FOUND);
  EXPECT_TRUE(printed("ERROR: Failed to open file: missing.img\n"));
  EXPECT_TRUE(printed("ERROR: Failed to load initrd: 0x800000000000000e\n"));
  EXPECT_EQ(table<void>(tovak::TOVAK_EFI_INITRD_MEDIA_GUID), nullptr);
  EXPECT_EQ(fake::open_file_handles(), 0);
  EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
}

TEST_F(Initrd, without_words_or_with_only_empty_files_there_is_none) {
  own_volume({{u"\\empty", {}}});
  // None of these is an error. A total size of zero is treated like having no word at all, and
  // "xinitrd=" must not match because the option has to start a word.
  for (const char16_t *o : {u"", u"root=/dev/vda", u"initrd=\\empty", u"xinitrd="}) {
    set_options(o);
    EXPECT_EQ(load_and_publish(), EFI_SUCCESS);
    EXPECT_EQ(table<void>(tovak::TOVAK_EFI_INITRD_MEDIA_GUID), nullptr);
  }
  EXPECT_FALSE(printed("ERROR"));
}

// ---- option files -------------------------------------------------------------------------

class OptionFiles : public Initrd {
 protected:
  EFI_STATUS load(const CHAR16 *word, UINTN bytes, EFI_PHYSICAL_ADDRESS *addr, UINT64 *size) {
    return tovak::load_option_files(fw().loaded_image(), word, bytes, NO_LIMIT, NO_LIMIT, addr, size);
  }
};

// The same name exists on both volumes with different content, so the two bytes prove that the
// volume in the device path was used and not the image's own.
TEST_F(OptionFiles, device_path_text_names_another_volume) {
  own_volume({{u"\\x.dtb", {1}}});
  fake::install_volume({{u"\\x.dtb", {2, 2}}}, nullptr, 2);
  std::vector<uint8_t> other = fake::volume_device_path(2);
  // The end node is 4 bytes long and would stop the path before the file name, so it is removed
  // before the file node is appended.
  other.resize(other.size() - 4);  // drop the end node
  std::vector<uint8_t> file = fake::file_path_node(u"\\x.dtb");
  other.insert(other.end(), file.begin(), file.end());
  fake::install_device_path_from_text({{u"VenHw(2)/\\x.dtb", other}});
  set_options(u"dtb=VenHw(2)/\\x.dtb");
  EFI_PHYSICAL_ADDRESS addr = 0;
  UINT64 size = 0;
  ASSERT_EQ(load(tovak::DTB_OPTION, tovak::DTB_OPTION_BYTES, &addr, &size), EFI_SUCCESS);
  EXPECT_EQ(bytes_of(addr, size), (std::vector<uint8_t>{2, 2}));
  tovak::pages_free(size, addr);
  EXPECT_EQ(fw().pool_blocks(), 0u) << "the converted path is freed";
}

// The presence of the text protocol must not change how plain names work. "//boot/x.dtb" is still
// opened as "boot\x.dtb" on the image's own volume.
TEST_F(OptionFiles, plain_path_with_text_protocol_uses_the_own_volume) {
  own_volume({{u"\\boot\\x.dtb", {7}}});
  fake::install_device_path_from_text();
  set_options(u"dtb=//boot/x.dtb");
  EFI_PHYSICAL_ADDRESS addr = 0;
  UINT64 size = 0;
  ASSERT_EQ(load(tovak::DTB_OPTION, tovak::DTB_OPTION_BYTES, &addr, &size), EFI_SUCCESS);
  EXPECT_EQ(bytes_of(addr, size), std::vector<uint8_t>{7});
  EXPECT_EQ(fake::opened_names(), std::vector<std::u16string>{u"boot\\x.dtb"}) << "leading slashes skipped";
  tovak::pages_free(size, addr);
}

TEST_F(OptionFiles, text_naming_no_file_path_is_refused_and_the_protocol_is_kept) {
  own_volume({{u"x", {1}}});
  fake::install_volume({{u"x", {2}}}, nullptr, 2);
  std::vector<uint8_t> other = fake::volume_device_path(2);
  other.resize(other.size() - 4);
  // The rest behind the volume is a vendor node of 20 bytes, a 4-byte header and 16 bytes of
  // filler, where a file path node is needed. The warning names its type and subtype, (1, 4).
  other.insert(other.end(), {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0});
  other.resize(other.size() + 16, 0x77);
  other.insert(other.end(), {END_DEVICE_PATH_TYPE, 0xff, 4, 0});
  fake::install_device_path_from_text({{u"VenHw(2)/VenHw(77)", other}});
  set_options(u"dtb=VenHw(2)/VenHw(77) dtb=x");
  EFI_PHYSICAL_ADDRESS addr = 0;
  UINT64 size = 0;
  // The first word fails the whole call, although the second one names a file that exists. The
  // converted path still has to be freed.
  EXPECT_EQ(load(tovak::DTB_OPTION, tovak::DTB_OPTION_BYTES, &addr, &size), EFI_LOAD_ERROR);
  EXPECT_TRUE(printed("WARNING: Unexpected device path node type: (1, 4)\n")) << out();
  EXPECT_EQ(fw().pool_blocks(), 0u);

  set_options(u"dtb=x");
  // The lookups are counted after the first load, so a second search for the protocol would raise
  // the number.
  unsigned lookups = fw().calls("LocateProtocol");
  ASSERT_EQ(load(tovak::DTB_OPTION, tovak::DTB_OPTION_BYTES, &addr, &size), EFI_SUCCESS);
  EXPECT_EQ(fw().calls("LocateProtocol"), lookups) << "the text protocol is found once";
  tovak::pages_free(size, addr);
}

// The first allocation is made to fail, as if there were no room below the soft limit. The loader
// then has to try once more with the hard limit and must not report the first failure.
TEST_F(OptionFiles, soft_limit_first_then_the_hard_one) {
  own_volume({{u"x", {1}}});
  set_options(u"initrd=x");
  fw().fail_at("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS addr = 0;
  UINT64 size = 0;
  const UINT64 soft = fake::Firmware::arena_base + 0x10000000;
  ASSERT_EQ(tovak::load_option_files(fw().loaded_image(), tovak::INITRD_OPTION, tovak::INITRD_OPTION_BYTES, soft,
                                     NO_LIMIT, &addr, &size),
            EFI_SUCCESS);
  EXPECT_EQ(fw().calls("AllocatePages"), 2u);
  tovak::pages_free(size, addr);
}

// The name has 300 units and the loader keeps 255 of them. The volume is empty, so the open fails,
// but the fake has logged the name it was asked for.
TEST_F(OptionFiles, names_stop_at_255_units) {
  own_volume({});
  std::u16string name(300, u'n');
  set_options(u"initrd=" + name);
  EFI_PHYSICAL_ADDRESS addr = 0;
  UINT64 size = 0;
  EXPECT_EQ(load(tovak::INITRD_OPTION, tovak::INITRD_OPTION_BYTES, &addr, &size), EFI_NOT_FOUND);
  ASSERT_FALSE(fake::opened_names().empty());
  EXPECT_EQ(fake::opened_names()[0], name.substr(0, 255));
}

// The rows follow the order of the steps in a load, so each failure finds more to undo: first
// nothing, then a volume, an open file and at last the allocated pages.
TEST_F(OptionFiles, failures_close_and_free_everything) {
  struct failure {
    const char *service;
    EFI_STATUS want;
    const char *message;
  };
  constexpr failure failures[] = {
      {"HandleProtocol", EFI_DEVICE_ERROR, "ERROR: Failed to handle fs_proto\n"},
      {"Fs.OpenVolume", EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n"},
      {"File.GetInfo", EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
      {"AllocatePages", EFI_DEVICE_ERROR, "ERROR: Failed to allocate memory for files\n"},
      {"File.Read", EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
  };
  for (const failure &f : failures) {
    fw().reset();
    tovak::ST = st();
    own_volume({{u"a", pattern(1000, 1)}});
    set_options(u"initrd=a");
    fw().fail_at(f.service, 1, EFI_DEVICE_ERROR);
    // The odd start values show that a failed load leaves the caller's address alone.
    EFI_PHYSICAL_ADDRESS addr = 0xdead;
    UINT64 size = 0xdead;
    EXPECT_EQ(load(tovak::INITRD_OPTION, tovak::INITRD_OPTION_BYTES, &addr, &size), f.want) << f.service;
    EXPECT_TRUE(printed(f.message)) << f.service << ": " << out();
    EXPECT_EQ(addr, 0xdeadu) << f.service;
    EXPECT_EQ(fake::open_file_handles(), 0) << f.service;
    EXPECT_TRUE(fw().leaks().empty()) << f.service << fake::describe(fw().leaks());
  }
}

// The read reports success but delivers no bytes. Without a check for this the loop would ask for
// the same rest forever, so it ends with an end-of-file status and frees the pages.
TEST_F(OptionFiles, a_read_that_makes_no_progress_fails) {
  own_volume({{u"a", pattern(10, 1)}}, {0, true});
  set_options(u"initrd=a");
  EFI_PHYSICAL_ADDRESS addr = 0;
  UINT64 size = 0;
  EXPECT_EQ(load(tovak::INITRD_OPTION, tovak::INITRD_OPTION_BYTES, &addr, &size), EFI_END_OF_FILE);
  EXPECT_TRUE(printed("ERROR: Failed to read file\n"));
  EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
}

// The 8 is the length of "dtb=" in bytes, four units of two bytes each. The address pointer is
// null while the size pointer is valid, so one missing output is enough for the refusal.
TEST_F(OptionFiles, out_pointers_are_required) {
  UINT64 size = 0;
  EXPECT_EQ(tovak::load_option_files(fw().loaded_image(), tovak::DTB_OPTION, 8, NO_LIMIT, NO_LIMIT, nullptr, &size),
            EFI_INVALID_PARAMETER);
}

}  // namespace
