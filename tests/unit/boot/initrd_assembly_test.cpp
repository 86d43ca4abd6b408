// Assembly of the kernel's initrd: the previous initrd, the archives of the drop-in
// directories and of the image's sections, the embedded sections in place, the order of
// the list with its measured addons, the combined buffer and what is freed when.
#include "boot/initrd-assembly.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot/initrd.h"
#include "boot/measure.h"
#include "boot/stub.h"
#include "cpio_reader.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_files.h"
#include "firmware/fake_tcg2.h"
#include "pe_image_builder.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using cpiotest::read_archive;
using cpiotest::record;
using fake::fw;
using supporttest::SupportTest;

// The image's own directory for an image at \EFI\Images\uki.efi.
const std::u16string OWN = u"EFI\\Images\\uki.efi.extra.d\\";
// Both paths are relative to the root of the volume and end in a backslash, so a test gets a
// file's key by appending its name. The case that puts a file where the extensions directory
// belongs spells the path out without the backslash.
const std::u16string CREDENTIALS = u"loader\\credentials\\";
const std::u16string EXTENSIONS = u"loader\\extensions\\";

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }
// Goes by iov_len and not by a terminator, so the zero bytes that pad joined pieces stay in the
// string and can be compared.
std::string text(const iovec &v) { return {static_cast<const char *>(v.iov_base), v.iov_len}; }

// The slots of one run; whatever is left owned is freed at the end of the test.
struct slots {
  // Zeroed, so a slot that the code under test never writes counts as unset both in filled() and
  // when the destructor frees the slots.
  iovec v[INITRD_SLOT_COUNT] = {};
  ~slots() { initrd_slots_free(v); }
  // Returns the slot numbers in ascending order, so the result compares directly with the keys of
  // a std::map or with a sorted list.
  std::vector<size_t> filled() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < INITRD_SLOT_COUNT; i++)
      if (iovec_is_set(v[i])) out.push_back(i);
    return out;
  }
};

// Gives the tests a running image on a fake volume. After each test it also checks that the code
// closed whatever files and directories it opened, including on its error paths.
class InitrdAssembly : public SupportTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(fake::open_file_handles(), 0) << "a file or directory left open";
    SupportTest::TearDown();
  }
  // Puts the running image at \EFI\Images\uki.efi on a new volume holding files.
  EFI_LOADED_IMAGE_PROTOCOL *image_on(fake::file_tree files) {
    // Starts from an empty path, because a test that loops over cases calls this once per case on
    // the same fixture member.
    image_path_ = {};
    image_path_.file(u"\\EFI\\Images\\uki.efi");
    EFI_LOADED_IMAGE_PROTOCOL *image = fw().loaded_image();
    image->DeviceHandle = fake::install_volume(std::move(files));
    // The loaded image only borrows this pointer, which is why the path is a member of the fixture
    // and not a local variable.
    image->FilePath = image_path_.get();
    return image;
  }
  fake::device_path image_path_;
};

// Each case builds a fresh firmware and volume, runs generate_sidecar_initrds once and then checks
// four things: which slots are filled, the file names in each archive, the PCR each archive was
// measured into, and the three flags.
TEST_F(InitrdAssembly, sidecar_archives_fill_their_slots_and_fold_their_flags) {
  expect_no_leaks();
  struct sidecar_case {
    const char *name;
    bool tpm;
    fake::file_tree files;
    // Only this flag has a starting value per case, because it is folded with what was measured
    // earlier. The two extension flags start from the same value in every case.
    int kernel_parameters_in;
    // slot -> names of the files in its archive, below the archive's directory
    std::map<size_t, std::vector<std::string>> archives;
    // 1 stands for fully measured. own.raw alone gives sysexts 1 even when the global calls fail,
    // while global.raw alone leaves it at 0 although that archive is measured too.
    int kernel_parameters, sysexts, confexts;
  };
  // Holds one matching file for each of the six sidecar slots. notes.txt matches none of them and
  // must turn up in no archive, and the two .confext.raw files must not be taken for sysexts
  // although they also end in .raw.
  const fake::file_tree everything = {
      {OWN + u"own.cred", bytes("c1")},          {OWN + u"own.raw", bytes("s1")},
      {OWN + u"x.confext.raw", bytes("f1")},     {OWN + u"notes.txt", bytes("-")},
      {CREDENTIALS + u"global.cred", bytes("c2")}, {EXTENSIONS + u"global.raw", bytes("s2")},
      {EXTENSIONS + u"y.confext.raw", bytes("f2")},
  };
  const std::map<size_t, std::vector<std::string>> all_archives = {
      {INITRD_SLOT_CREDENTIALS, {".extra/credentials/own.cred"}},
      {INITRD_SLOT_GLOBAL_CREDENTIALS, {".extra/global_credentials/global.cred"}},
      {INITRD_SLOT_SYSEXT, {".extra/sysext/own.raw"}},
      {INITRD_SLOT_GLOBAL_SYSEXT, {".extra/global_sysext/global.raw"}},
      {INITRD_SLOT_CONFEXT, {".extra/confext/x.confext.raw"}},
      {INITRD_SLOT_GLOBAL_CONFEXT, {".extra/global_confext/y.confext.raw"}},
  };
  // The fourth case differs from the second only in its starting value: everything is measured,
  // yet kernel_parameters stays 0 because of the earlier item, while both extension flags still
  // reach 1.
  const sidecar_case cases[] = {
      {"nothing anywhere", true, {}, MEASURED_NOTHING, {}, 0, 0, 0},
      {"every directory", true, everything, MEASURED_ALL, all_archives, 1, 1, 1},
      {"every directory without a TPM", false, everything, MEASURED_NOTHING, all_archives, 0, 0, 0},
      {"an earlier unmeasured item", true, everything, MEASURED_PARTLY, all_archives, 0, 1, 1},
      {"only the global extensions",
       true,
       {{EXTENSIONS + u"global.raw", bytes("s2")}},
       MEASURED_NOTHING,
       {{INITRD_SLOT_GLOBAL_SYSEXT, {".extra/global_sysext/global.raw"}}},
       0,
       0,
       0},
      // \loader\extensions is a file: both global extension calls fail and change nothing.
      {"failing global extension calls",
       true,
       {{OWN + u"own.raw", bytes("s1")}, {u"loader\\extensions", bytes("a file")}},
       MEASURED_NOTHING,
       {{INITRD_SLOT_SYSEXT, {".extra/sysext/own.raw"}}},
       0,
       1,
       0},
  };
  for (const sidecar_case &c : cases) {
    // Drops the volume, the TPM and the recorded events of the case before. Otherwise the case
    // without a TPM would still find one, and an old event could satisfy the search for a digest.
    reset_firmware();
    if (c.tpm) fake::install_tcg2();
    EFI_LOADED_IMAGE_PROTOCOL *image = image_on(c.files);
    slots s;
    // The extension flags start over; a 0 left from before would stick.
    int kernel_parameters = c.kernel_parameters_in, sysexts = MEASURED_PARTLY, confexts = MEASURED_PARTLY;
    generate_sidecar_initrds(image, s.v, &kernel_parameters, &sysexts, &confexts);

    std::vector<size_t> want_filled;
    // The map iterates by ascending slot number, the same order in which filled() reports, so the
    // two vectors need no sorting.
    for (const auto &[slot, names] : c.archives) want_filled.push_back(slot);
    // Has to stop the test on a mismatch, since the loop below hands the slots named in the table
    // to the archive reader.
    ASSERT_EQ(s.filled(), want_filled) << c.name;
    for (const auto &[slot, names] : c.archives) {
      std::vector<std::string> files;
      // Keeps regular files only. The type sits above the low 12 bits of the mode: 0100444 >> 12
      // is 010 and is kept, while a directory's 040555 >> 12 is 04 and is dropped.
      for (const record &r : read_archive(s.v[slot].iov_base, s.v[slot].iov_len))
        if (r.mode >> 12 == 010) files.push_back(r.name);
      EXPECT_EQ(files, names) << c.name << " slot " << slot;
      // Without a TPM there are no events to search, but the archives above must be there all the
      // same.
      if (!c.tpm) continue;
      // Each archive is measured into its target's PCR: credentials and confexts 12, sysexts 13.
      uint32_t pcr = IN_SET(slot, INITRD_SLOT_SYSEXT, INITRD_SLOT_GLOBAL_SYSEXT) ? 13 : 12;
      // Hashes the slot exactly as it would go to the kernel, so a digest taken over anything but
      // the finished archive would not be found.
      fake::sha256_digest digest = fake::sha256(s.v[slot].iov_base, s.v[slot].iov_len);
      bool found = false;
      // Looks for index and digest together among all events, as PCR 12 receives several archives
      // and their order is not under test here.
      for (const fake::measured_event &e : fake::tcg2_events()) found = found || (e.index == pcr && e.digest == digest);
      EXPECT_TRUE(found) << c.name << " slot " << slot << " in PCR " << pcr;
    }
    EXPECT_EQ(kernel_parameters, c.kernel_parameters) << c.name;
    EXPECT_EQ(sysexts, c.sysexts) << c.name;
    EXPECT_EQ(confexts, c.confexts) << c.name;
  }
}

// An image in memory whose sections lie at offsets of its own.
struct image_memory {
  // Filled with a non-zero byte, so a reader that runs past the end of a section picks up 0xcc and
  // the comparison of contents fails.
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x400, 0xcc);
  // A section that was never put keeps size 0 and offset 0, which stands for a section the image
  // does not have.
  SectionLocation sections[KNOWN_SECTION_COUNT] = {};
  // Copies the data without a terminator and records the same size and offset in both pairs of the
  // location. The caller has to keep offset plus size within the 0x400 bytes and the sections
  // apart, because nothing is checked here.
  void put(KnownSection section, size_t offset, const std::string &data) {
    std::memcpy(memory.data() + offset, data.data(), data.size());
    sections[section] = {data.size(), offset, data.size(), offset};
  }
  // put() writes in place and never grows the vector, so these addresses stay valid as long as the
  // object does.
  const uint8_t *at(size_t offset) const { return memory.data() + offset; }
};

TEST_F(InitrdAssembly, embedded_archives_hold_the_sections_and_a_derived_secret_only) {
  expect_no_leaks();
  fake::install_tcg2();
  image_memory img;
  img.put(KNOWN_SECTION_PCRSIG, 0x10, "{\"sig\":1}");
  img.put(KNOWN_SECTION_PCRPKEY, 0x40, "-----KEY-----");
  img.put(KNOWN_SECTION_OSREL, 0x80, "ID=test\n");
  img.put(KNOWN_SECTION_PROFILE, 0xc0, "ID=one");
  // Has no entry in the table below: a command line in the image must not produce an archive.
  img.put(KNOWN_SECTION_CMDLINE, 0x100, "quiet");
  // The section offsets count from ImageBase, so it has to point at this memory before the
  // sections are read.
  fw().loaded_image()->ImageBase = img.memory.data();
  uint8_t secret[INITRD_BOOT_SECRET_SIZE] = {};
  // Sets the last byte only. The archive is expected to hold 31 zero bytes and then 0x5a, so a
  // copy that stops at the first zero or comes out short would show.
  secret[31] = 0x5a;

  struct want_file {
    size_t slot;
    std::string name;
    // Given with the file type bits. The sections become readable by everyone (0444), the boot
    // secret by its owner alone (0400).
    uint32_t mode;
    std::string contents;
  };
  const want_file want[] = {
      {INITRD_SLOT_PCRSIG, ".extra/tpm2-pcr-signature.json", 0100444, "{\"sig\":1}"},
      {INITRD_SLOT_PCRPKEY, ".extra/tpm2-pcr-public-key.pem", 0100444, "-----KEY-----"},
      {INITRD_SLOT_OSREL, ".extra/os-release", 0100444, "ID=test\n"},
      {INITRD_SLOT_PROFILE, ".extra/profile", 0100444, "ID=one"},
      {INITRD_SLOT_BOOT_SECRET, ".extra/boot-secret", 0100400, std::string(31, '\0') + "\x5a"},
  };
  {
    // Lives in a block of its own, so these archives are freed before the second half of the test
    // points ImageBase at another image.
    slots s;
    generate_embedded_initrds(fw().loaded_image(), img.sections, secret, s.v);
    // Written as numbers on purpose of the check: the position of a slot decides its place in the
    // final list, so renumbering the five slots shows up here. The enumerators in the table alone
    // would follow such a change silently.
    ASSERT_EQ(s.filled(), (std::vector<size_t>{9, 10, 11, 12, 13}));
    for (const want_file &w : want) {
      std::vector<record> r = read_archive(s.v[w.slot].iov_base, s.v[w.slot].iov_len);
      // Each archive has to create its directory before the file in it, as the records are
      // unpacked in order. Exactly these two are allowed.
      ASSERT_EQ(cpiotest::names(r), (std::vector<std::string>{".extra", w.name})) << w.name;
      EXPECT_EQ(r[0].mode, 040555u) << w.name;
      EXPECT_EQ(r[1].mode, w.mode) << w.name;
      EXPECT_EQ(r[1].contents, w.contents) << w.name;
    }
    EXPECT_TRUE(fake::tcg2_events().empty()) << "none of them is measured";
  }

  // Without a derived secret and with .osrel alone, only the os-release archive.
  image_memory osrel_only;
  osrel_only.put(KNOWN_SECTION_OSREL, 0x80, "ID=test\n");
  // Moves the base to the second image. The other sections of that image have size 0, so none of
  // them may yield an archive.
  fw().loaded_image()->ImageBase = osrel_only.memory.data();
  uint8_t no_secret[INITRD_BOOT_SECRET_SIZE] = {};
  slots s;
  generate_embedded_initrds(fw().loaded_image(), osrel_only.sections, no_secret, s.v);
  EXPECT_EQ(s.filled(), std::vector<size_t>{INITRD_SLOT_OSREL});
}

TEST_F(InitrdAssembly, embedded_sections_stay_in_place_and_outlive_the_freeing_of_slots) {
  expect_no_leaks();
  image_memory img;
  img.put(KNOWN_SECTION_INITRD, 0x100, "initrd");
  img.put(KNOWN_SECTION_UCODE, 0x200, "ucode");
  fw().loaded_image()->ImageBase = img.memory.data();

  // A plain array and not the slots type, because this test calls initrd_slots_free itself and
  // looks at the array afterwards.
  iovec v[INITRD_SLOT_COUNT] = {};
  lookup_embedded_initrds(fw().loaded_image(), img.sections, v);
  // Comparing addresses, not contents, shows that the slot refers to the image's own memory and
  // that no copy was made.
  EXPECT_EQ(v[INITRD_SLOT_EMBEDDED].iov_base, img.at(0x100));
  EXPECT_EQ(v[INITRD_SLOT_EMBEDDED].iov_len, 6u);
  EXPECT_EQ(v[INITRD_SLOT_UCODE].iov_base, img.at(0x200));
  EXPECT_EQ(v[INITRD_SLOT_UCODE].iov_len, 5u);

  // Taken from the pool because initrd_slots_free gives these slots back to it. The two embedded
  // slots point into a vector and would be invalid there.
  v[INITRD_SLOT_PREVIOUS] = {xmemdup("prev", 4), 4};
  v[INITRD_SLOT_BOOT_SECRET] = {xmemdup("secret", 6), 6};
  std::vector<std::string> freed;
  // Sees each block as it is at the moment it is freed and keeps a copy, which is how the wiping
  // can be checked after the memory is gone.
  fw().watch_pool_frees([&](const uint8_t *data, size_t size) { freed.emplace_back(data, data + size); });
  // The second round shows that freeing can be repeated. The first one sets the freed slots to
  // null and size 0, so nothing reaches the pool twice and the list checked below still has two
  // entries.
  for (int round = 0; round < 2; round++) {
    initrd_slots_free(v);
    EXPECT_EQ(v[INITRD_SLOT_EMBEDDED].iov_base, img.at(0x100)) << round;
    EXPECT_EQ(v[INITRD_SLOT_UCODE].iov_base, img.at(0x200)) << round;
    EXPECT_EQ(v[INITRD_SLOT_UCODE].iov_len, 5u) << round;
    for (size_t slot = 0; slot < INITRD_SLOT_COUNT; slot++)
      if (!IN_SET(slot, INITRD_SLOT_UCODE, INITRD_SLOT_EMBEDDED))
        EXPECT_FALSE(v[slot].iov_base || v[slot].iov_len) << round << " slot " << slot;
  }
  // The blocks appear in slot order. The previous initrd goes back as it was, while the secret's
  // six bytes must already be zero.
  EXPECT_EQ(freed, (std::vector<std::string>{"prev", std::string(6, '\0')})) << "the secret is wiped before it goes";
}

// Addons as the addon loader hands them over, with contents of their own.
struct addons {
  // Owns the names and contents in its entries, and the destructor frees them, so an object of
  // this type is used in place and not copied. The lists built from it must be done with before it
  // goes.
  std::vector<NamedAddon> list;
  // Copies the name with its terminator: u"a.addon.efi" has 11 characters, which makes (11 + 1) *
  // 2 = 24 bytes. The contents get no terminator, as their length is kept beside them.
  addons(std::initializer_list<std::pair<std::u16string, std::string>> entries) {
    for (const auto &[name, contents] : entries)
      list.push_back({static_cast<char16_t *>(xmemdup(name.c_str(), (name.size() + 1) * 2)),
                      {xmemdup(contents.data(), contents.size()), contents.size()}});
  }
  ~addons() {
    // named_addon_free_array is given an array from the pool, as the addon loader would provide.
    // The vector's own storage does not come from there, so the entries are first copied over
    // bytewise, and the pointers in them are freed through that copy.
    NamedAddon *array = xnew<NamedAddon>(list.size());
    std::memcpy(array, list.data(), list.size() * sizeof(NamedAddon));
    named_addon_free_array(array, list.size());
  }
};

// Builds the list through the same three calls in each case, with one letter per piece, so the
// order and any missing piece can be read off the result. The second half then looks at the events
// themselves.
TEST_F(InitrdAssembly, list_is_microcode_addons_reversed_then_slots_then_initrd_addons) {
  struct list_case {
    const char *name;
    bool tpm;
    // Microcode is measured last to first, so c is call 1, b is 2 and a is 3. The initrd addons
    // follow with x as 4 and y as 5.
    unsigned failing_measurement;  // n-th HashLogExtendEvent fails; 0: none
    std::vector<std::string> want;
    int kernel_parameters;
    // A text that begins with ^ is a whole message and goes through message_pattern. Any other is
    // searched for as it stands, and an empty one means that nothing may be printed.
    std::string message;
  };
  // When an addon cannot be measured, it and the rest of its kind are left out: failing at b also
  // loses a, but the slots and the other kind still follow. The flag stays 1, since nothing
  // unmeasured entered the list. Without a TPM all pieces stay and the flag is 0.
  const list_case cases[] = {
      {"all measured", true, 0, {"c", "b", "a", "U", "E", "S", "x", "y"}, 1, ""},
      {"no TPM", false, 0, {"c", "b", "a", "U", "E", "S", "x", "y"}, 0, ""},
      {"measuring b fails", true, 2, {"c", "U", "E", "S", "x", "y"}, 1,
       "^../src/boot/stub:#@measure_and_append_ucode_addons: Unable to extend PCR 12 with UCODE addon "
       "'b.addon.efi': Device error\r\n$"},
      {"measuring x fails", true, 4, {"c", "b", "a", "U", "E", "S"}, 1,
       "^../src/boot/stub:#@measure_and_append_initrd_addons: Unable to extend PCR 12 with INITRD addon "
       "'x.addon.efi': Device error\r\n$"},
      {"measuring y fails", true, 5, {"c", "b", "a", "U", "E", "S", "x"}, 1, "INITRD addon 'y.addon.efi'"},
  };
  for (const list_case &c : cases) {
    reset_firmware();
    expect_no_leaks();
    if (c.tpm) fake::install_tcg2();
    if (c.failing_measurement) fw().fail_at("Tcg2.HashLogExtendEvent", c.failing_measurement, EFI_DEVICE_ERROR);
    addons ucode = {{u"a.addon.efi", "a"}, {u"b.addon.efi", "b"}, {u"c.addon.efi", "c"}};
    addons initrd = {{u"x.addon.efi", "x"}, {u"y.addon.efi", "y"}};
    char u = 'U', e = 'E', sys = 'S', unset = '-';
    // Must not be the slots type here: the pieces are variables on the stack, and its destructor
    // would hand the address of sys to the pool.
    iovec v[INITRD_SLOT_COUNT] = {};
    v[INITRD_SLOT_UCODE] = {&u, 1};
    v[INITRD_SLOT_EMBEDDED] = {&e, 1};
    v[INITRD_SLOT_SYSEXT] = {&sys, 1};
    v[INITRD_SLOT_PCRSIG] = {&unset, 0};  // an address without a size is left out

    int kernel_parameters = MEASURED_NOTHING;
    // The three calls below share this array and its count. Each one appends to what the one
    // before left, so the order of the calls is the order of the pieces.
    iovec *all = nullptr;
    size_t n_all = 0;
    fw().clear_output();
    measure_and_append_ucode_addons(ucode.list.data(), ucode.list.size(), &kernel_parameters, &all, &n_all);
    append_initrd_slots(v, &all, &n_all);
    measure_and_append_initrd_addons(initrd.list.data(), initrd.list.size(), &kernel_parameters, &all, &n_all);

    std::vector<std::string> got;
    // Has to run while ucode and initrd are alive, because the list refers to their contents and
    // does not hold copies.
    for (size_t i = 0; i < n_all; i++) got.push_back(text(all[i]));
    EXPECT_EQ(got, c.want) << c.name;
    // Frees the array alone. The pieces still belong to the addons and to the variables above.
    mirvane::free(all);
    EXPECT_EQ(kernel_parameters, c.kernel_parameters) << c.name;
    std::string out = fw().output_utf8();
    if (c.message.empty()) {
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_TRUE(std::regex_search(out, std::regex(c.message[0] == '^' ? supporttest::message_pattern(c.message)
                                                                         : c.message)))
          << c.name << ": " << out;
      // The location in front of the message names the line that writes it.
      EXPECT_TRUE(supporttest::located_where_written(out, "Unable to extend PCR")) << c.name;
    }
  }

  // What the TPM received: tagged events into PCR 12, microcode last to first, described
  // by the file names.
  reset_firmware();
  fake::install_tcg2();
  addons ucode = {{u"a.addon.efi", "a"}, {u"b.addon.efi", "b"}};
  addons initrd = {{u"x.addon.efi", "x"}};
  // No slots are appended in this half, as append_initrd_slots is not given the flag or anything
  // else to do with measuring.
  int kernel_parameters = MEASURED_NOTHING;
  iovec *all = nullptr;
  size_t n_all = 0;
  measure_and_append_ucode_addons(ucode.list.data(), ucode.list.size(), &kernel_parameters, &all, &n_all);
  measure_and_append_initrd_addons(initrd.list.data(), initrd.list.size(), &kernel_parameters, &all, &n_all);
  mirvane::free(all);
  struct want_event {
    uint32_t tag;
    std::string contents;
  } want[] = {{EVENT_TAG_UCODE_ADDON, "b"}, {EVENT_TAG_UCODE_ADDON, "a"}, {EVENT_TAG_INITRD_ADDON, "x"}};
  const std::vector<fake::measured_event> &events = fake::tcg2_events();
  // Stops the test on a wrong count, since the loop indexes the events by position.
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(events[i].index, 12u) << i;
    EXPECT_EQ(events[i].type, EV_EVENT_TAG) << i;
    uint32_t tag = 0;
    // The event data starts with a 4-byte tag and a 4-byte size, and the description follows at
    // offset 8. The tag is copied out because the byte vector promises nothing about its type.
    std::memcpy(&tag, events[i].data.data(), 4);
    EXPECT_EQ(tag, want[i].tag) << i;
    // The digest covers the one byte of contents only. The file name is part of the logged event
    // but does not change the PCR.
    EXPECT_EQ(events[i].digest, fake::sha256(want[i].contents.data(), 1)) << i;
    std::u16string name = std::u16string(u"") + char16_t(want[i].contents[0]) + u".addon.efi";
    std::string described(reinterpret_cast<const char *>(events[i].data.data() + 8), events[i].data.size() - 8);
    // Compares raw bytes, so the description must be the UTF-16 name together with its two-byte
    // terminator.
    EXPECT_EQ(described, std::string(reinterpret_cast<const char *>(name.c_str()), (name.size() + 1) * 2)) << i;
  }
}

TEST_F(InitrdAssembly, one_piece_or_none_is_handed_over_without_a_copy) {
  expect_no_leaks();
  // Five bytes, so padding to a multiple of 4 would show up as a length of 8.
  char section[5] = {'a', 'b', 'c', 'd', 'e'};
  iovec v[INITRD_SLOT_COUNT] = {};
  v[INITRD_SLOT_PREVIOUS] = {xmemdup("prev", 4), 4};
  // Starts with stale values, as does pages, so the checks below prove that an empty list really
  // resets both outputs.
  iovec final_initrd = {section, 99};
  size_t pages = 99;

  ASSERT_EQ(combine_initrds(nullptr, 0, v, &final_initrd, &pages), EFI_SUCCESS);
  EXPECT_EQ(final_initrd.iov_base, nullptr);
  EXPECT_EQ(final_initrd.iov_len, 0u);
  EXPECT_EQ(pages, 0u);

  iovec one = {section, sizeof(section)};
  // With one piece the result is the piece itself, at its own address. pages is 0, which tells the
  // caller that there are no pages to free.
  ASSERT_EQ(combine_initrds(&one, 1, v, &final_initrd, &pages), EFI_SUCCESS);
  EXPECT_EQ(final_initrd.iov_base, section);
  EXPECT_EQ(final_initrd.iov_len, 5u) << "not padded";
  EXPECT_EQ(pages, 0u);
  EXPECT_EQ(fw().calls("AllocatePages"), 0u);
  EXPECT_TRUE(iovec_is_set(v[INITRD_SLOT_PREVIOUS])) << "the slots wait for the clean-up";
  // In this path combine_initrds frees no slot, because the single piece handed on may itself live
  // in one. The caller frees them later.
  initrd_slots_free(v);
}

// With two or more pieces the data is copied into fresh pages, each piece padded with zeros to a
// multiple of 4, and the slots are freed as soon as the copy exists.
TEST_F(InitrdAssembly, pieces_are_joined_at_multiples_of_4_in_whole_pages) {
  struct join_case {
    std::vector<size_t> sizes;
    size_t total;
    size_t pages;
  };
  // The cases sit around the page size of 4096. 4092 + 4 fills one page exactly, while 4093 is
  // padded to 4096 and 3 to 4, so their total of 4100 needs a second page. 4 + 8192 + 4 = 8200
  // needs three.
  const join_case cases[] = {
      {{5, 120}, 8 + 120, 1},
      {{1, 2, 3}, 12, 1},
      {{4092, 4}, 4096, 1},
      {{4093, 3}, 4100, 2},
      {{3, 8192, 1}, 4 + 8192 + 4, 3},
  };
  for (const join_case &c : cases) {
    reset_firmware();
    expect_no_leaks();
    std::vector<std::string> pieces;
    std::vector<iovec> list;
    std::string want;
    // Gives each piece its own letter, so swapped or overlapping pieces change the result. All
    // strings are built before the next loop takes their addresses, as growing the vector could
    // move them.
    for (size_t i = 0; i < c.sizes.size(); i++) pieces.push_back(std::string(c.sizes[i], char('A' + i)));
    for (std::string &p : pieces) {
      list.push_back({p.data(), p.size()});
      // Pads the last piece too: sizes 1, 2 and 3 give 4 + 4 + 4 = 12.
      want += p + std::string(cpiotest::round4(p.size()) - p.size(), '\0');
    }
    iovec v[INITRD_SLOT_COUNT] = {};
    // Stands for a piece that is no longer needed after the copy. It is not in the list, so its
    // release depends on the slots alone.
    v[INITRD_SLOT_CREDENTIALS] = {xmemdup("cred", 4), 4};
    char ucode = 'u';
    v[INITRD_SLOT_UCODE] = {&ucode, 1};

    iovec final_initrd = {};
    size_t pages = 0;
    ASSERT_EQ(combine_initrds(list.data(), list.size(), v, &final_initrd, &pages), EFI_SUCCESS);
    EXPECT_EQ(final_initrd.iov_len, c.total) << c.total;
    EXPECT_EQ(pages, c.pages) << c.total;
    EXPECT_EQ(text(final_initrd), want) << c.total;
    // Counts everything still allocated. One entry means that the credentials slot was freed and
    // the pages are all that is left for the caller.
    std::vector<fake::allocation> live = fw().leaks();
    ASSERT_EQ(live.size(), 1u) << "the copied slots are freed: " << fake::describe(live);
    EXPECT_EQ(live[0].kind, fake::allocation::pages);
    EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(final_initrd.iov_base));
    // For an allocation of this kind the size is counted in pages, not in bytes.
    EXPECT_EQ(live[0].size, c.pages);
    EXPECT_EQ(live[0].memory_type, uint32_t(EfiLoaderData));
    EXPECT_EQ(v[INITRD_SLOT_CREDENTIALS].iov_base, nullptr);
    EXPECT_EQ(v[INITRD_SLOT_UCODE].iov_base, &ucode) << "points into the image, left alone";
    // Needs the page count that combine_initrds returned, and settles the leak check for this
    // case.
    EXPECT_EQ(bs()->FreePages(reinterpret_cast<uintptr_t>(final_initrd.iov_base), pages), EFI_SUCCESS);
  }
}

TEST_F(InitrdAssembly, padded_total_beyond_64_bits_allocates_nothing) {
  expect_no_leaks();
  // Never read: the sizes are refused first.
  void *nowhere = reinterpret_cast<void *>(uintptr_t(0x1000));
  // With 64-bit sizes, SIZE_MAX - 2 is 2^64 - 3 and would round up to 2^64. In the second list
  // 2^63 + 2^63 gives 2^64. In the third, 2^64 - 8 is already a multiple of 4, and only the 5
  // padded to 8 tips the sum over.
  const std::vector<iovec> lists[] = {
      {{nowhere, 8}, {nowhere, SIZE_MAX - 2}},                 // the rounding overflows
      {{nowhere, SIZE_MAX / 2 + 1}, {nowhere, SIZE_MAX / 2 + 1}},  // the sum overflows
      {{nowhere, SIZE_MAX - 7}, {nowhere, 5}},                 // 2^64 - 8 + 8 after rounding
  };
  for (const std::vector<iovec> &list : lists) {
    iovec v[INITRD_SLOT_COUNT] = {};
    v[INITRD_SLOT_PREVIOUS] = {xmemdup("prev", 4), 4};
    // Recognisable values that must survive: on failure neither output is written.
    iovec final_initrd = {nowhere, 1};
    size_t pages = 7;
    EXPECT_EQ(combine_initrds(list.data(), list.size(), v, &final_initrd, &pages), EFI_OUT_OF_RESOURCES)
        << list[1].iov_len;
    EXPECT_EQ(final_initrd.iov_base, nowhere);
    EXPECT_EQ(pages, 7u);
    EXPECT_EQ(fw().calls("AllocatePages"), 0u);
    EXPECT_EQ(fw().output_utf8(), "") << "not logged";
    // Unlike a successful copy, a refusal leaves the slots as they are, so the caller still has to
    // free them.
    EXPECT_TRUE(iovec_is_set(v[INITRD_SLOT_PREVIOUS]));
    initrd_slots_free(v);
  }
}

TEST_F(InitrdAssembly, combination_asserts_where_it_is_written) {
  iovec v[INITRD_SLOT_COUNT] = {};
  iovec final_initrd = {};
  size_t pages = 0;
  // Looks the assertion up by its text, so the expected location follows when the lines around it
  // move.
  const std::string location = supporttest::location_of("initrd", "ASSERT(initrds || n_initrds == 0)");
  ASSERT_NE(location, "");
  // A null list is allowed only with a count of 0, which the test of an empty list uses. A count
  // of 2 must halt before the list is read.
  EXPECT_HALTS_WITH((void)combine_initrds(nullptr, 2, v, &final_initrd, &pages),
                    "Assertion 'initrds || n_initrds == 0' failed at " + location + "@combine_initrds, halting.");
}

// An earlier loader's initrd publication with LoadFile answers set by the test.
struct previous_publisher {
  // serve() is a static function that ignores its first argument and finds its answers through
  // this pointer. Only the publisher published last is therefore in effect.
  static inline previous_publisher *current = nullptr;
  EFI_STATUS query_status = EFI_BUFFER_TOO_SMALL;
  UINTN query_size = 0;
  EFI_STATUS load_status = EFI_SUCCESS;
  std::string contents;
  unsigned calls = 0;
  InitrdMediaDevicePath path = TOVAK_INITRD_MEDIA;
  EFI_LOAD_FILE2_PROTOCOL proto = {serve};

  // Answers in the two steps of the LoadFile protocol: a call without a buffer asks for the size,
  // a call with one reads. Each step has a status of its own, so a test can make either fail.
  static EFI_STATUS EFIAPI serve(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                                 UINTN *size, void *buffer) {
    previous_publisher *p = current;
    p->calls++;
    EXPECT_EQ(path->Type, END_DEVICE_PATH_TYPE) << "the rest of the path";
    EXPECT_FALSE(boot_policy);
    if (!buffer) {
      *size = p->query_size;
      return p->query_status;
    }
    // The reader must offer exactly the size that the query reported.
    EXPECT_EQ(*size, p->query_size);
    if (EFI_ERROR(p->load_status)) return p->load_status;
    // Copies no more than the buffer holds, but then reports the full size. With query_size 4 and
    // ten bytes of contents, four bytes are written and 10 is returned with success, which is the
    // case of a read that claims more than its buffer.
    std::memcpy(buffer, p->contents.data(), std::min<size_t>(*size, p->contents.size()));
    *size = p->contents.size();
    return EFI_SUCCESS;
  }
  // Registers the addresses of its own members, so the publisher must stay alive and in place
  // while the firmware can still be asked for the path.
  void publish() {
    current = this;
    EFI_HANDLE handle = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    fw().install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &proto);
  }
};

TEST_F(InitrdAssembly, previous_initrd_is_read_once_it_has_a_size) {
  const std::string none = "^../src/boot/stub:#@acquire_previous_initrd: No previous initrd registered.\r\n$";
  const std::string failed =
      "^../src/boot/stub:#@acquire_previous_initrd: Failed to read previously registered initrd, "
      "ignoring.\r\n$";
  struct previous_case {
    const char *name;
    bool published;
    EFI_STATUS query_status;
    UINTN query_size;
    EFI_STATUS load_status;
    // The first call of this service fails with the status expected from the function, so these
    // rows also show that a firmware error is passed on unchanged.
    const char *fail_service;
    EFI_STATUS status;
    std::string message;
  };
  // Only EFI_BUFFER_TOO_SMALL with a size above 0 leads to a read. The other answers that mean
  // there is no initrd all become EFI_NOT_FOUND with the quiet message, and real errors keep their
  // status and give the failure message.
  const previous_case cases[] = {
      {"nothing published", false, 0, 0, 0, nullptr, EFI_NOT_FOUND, none},
      {"size 0", true, EFI_BUFFER_TOO_SMALL, 0, 0, nullptr, EFI_NOT_FOUND, none},
      {"query succeeds", true, EFI_SUCCESS, 10, 0, nullptr, EFI_NOT_FOUND, none},
      {"query finds nothing", true, EFI_NOT_FOUND, 10, 0, nullptr, EFI_NOT_FOUND, none},
      {"query fails", true, EFI_DEVICE_ERROR, 10, 0, nullptr, EFI_DEVICE_ERROR, failed},
      {"read finds nothing", true, EFI_BUFFER_TOO_SMALL, 10, EFI_NOT_FOUND, nullptr, EFI_NOT_FOUND, none},
      {"read fails", true, EFI_BUFFER_TOO_SMALL, 10, EFI_DEVICE_ERROR, nullptr, EFI_DEVICE_ERROR, failed},
      {"no protocol on the handle", true, EFI_BUFFER_TOO_SMALL, 10, 0, "HandleProtocol", EFI_UNSUPPORTED, failed},
      {"path lookup fails", true, EFI_BUFFER_TOO_SMALL, 10, 0, "LocateDevicePath", EFI_DEVICE_ERROR, failed},
      {"the pool cannot give the size asked for", true, EFI_BUFFER_TOO_SMALL, 10, 0, "AllocatePool",
       EFI_OUT_OF_RESOURCES, failed},
      {"read claims more than the buffer", true, EFI_BUFFER_TOO_SMALL, 4, EFI_SUCCESS, nullptr, EFI_BAD_BUFFER_SIZE,
       failed},
      {"read", true, EFI_BUFFER_TOO_SMALL, 10, EFI_SUCCESS, nullptr, EFI_SUCCESS,
       "^../src/boot/stub:#@acquire_previous_initrd: Successfully loaded previously registered initrd "
       "(10 bytes).\r\n$"},
  };
  for (const previous_case &c : cases) {
    reset_firmware();
    expect_no_leaks();
    // Set in every case after the reset, because the table expects a message even where nothing
    // was published.
    log_max_level = LOG_DEBUG;
    previous_publisher publisher;
    publisher.query_status = c.query_status;
    publisher.query_size = c.query_size;
    publisher.load_status = c.load_status;
    publisher.contents = "0123456789";
    if (c.published) publisher.publish();
    if (c.fail_service) fw().fail_at(c.fail_service, 1, c.status);

    slots s;
    fw().clear_output();
    EXPECT_EQ(acquire_previous_initrd(s.v), c.status) << c.name;
    std::string out = fw().output_utf8();
    EXPECT_TRUE(std::regex_search(out, std::regex(supporttest::message_pattern(c.message)))) << c.name << ": " << out;
    // The location in front of the message names the line that writes it.
    size_t located = 0;
    for (const char *written : {"No previous initrd registered", "Failed to read previously registered initrd",
                                "Successfully loaded previously registered initrd"})
      if (out.find(written) != std::string::npos) {
        EXPECT_TRUE(supporttest::located_where_written(out, written)) << c.name;
        located++;
      }
    // Exactly one of the three messages may appear, so a failed read cannot also claim success or
    // absence.
    EXPECT_EQ(located, 1u) << c.name;
    if (c.status == EFI_SUCCESS) {
      ASSERT_EQ(s.filled(), std::vector<size_t>{INITRD_SLOT_PREVIOUS}) << c.name;
      EXPECT_EQ(text(s.v[INITRD_SLOT_PREVIOUS]), "0123456789");
      EXPECT_EQ(fw().pool_type(s.v[INITRD_SLOT_PREVIOUS].iov_base), EfiLoaderData);
    } else {
      EXPECT_EQ(s.filled(), std::vector<size_t>{}) << c.name;
      // Counts all pool blocks, which catches a buffer that was allocated for the read and then
      // dropped when the read failed.
      EXPECT_EQ(fw().pool_blocks(), 0u) << c.name << ": the buffer of a failed read is freed";
    }
  }
}

// The main flow with every kind of piece, up to a kernel that cannot be started: the
// clean-up frees every buffer and no secret reaches the pool unwiped.
TEST_F(InitrdAssembly, failed_kernel_start_frees_every_piece_and_wipes_the_secrets) {
  expect_no_leaks();
  fake::install_tcg2();
  // Both credentials contain the text that the watcher below searches for, while the sysext does
  // not, since it is no secret.
  image_on({{OWN + u"own.cred", bytes("top-secret-credential")},
            {CREDENTIALS + u"global.cred", bytes("global-secret-credential")},
            {OWN + u"own.raw", bytes("sysext")}});
  // Stays alive until the end of the test, as stub_entry reads the previous initrd through it.
  previous_publisher publisher;
  publisher.query_size = 4;
  publisher.contents = "prev";
  publisher.publish();
  petest::image img;
  img.add_text(".text", std::string(64, 'x'));
  img.add_text(".tovak", "MZ");  // refused by the hand-off
  img.add_text(".osrel", "ID=test\n");
  img.add_text(".initrd", "embedded");
  std::vector<uint8_t> memory = img.memory();
  fw().loaded_image()->ImageBase = memory.data();
  fw().loaded_image()->ImageSize = memory.size();

  // Neither the finished archives nor the blocks the archive writer grows through on the
  // way, nor the file contents it read, go back to the pool with a credential in them.
  bool secret_freed = false;
  // Runs on every block freed from here on, before its memory is gone. It searches the whole
  // block, so a credential in the middle of a half-built archive is found as well.
  fw().watch_pool_frees([&](const uint8_t *data, size_t size) {
    std::string block(data, data + size);
    secret_freed = secret_freed || block.find("secret-credential") != std::string::npos;
  });
  EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR);
  // The entry point ran as an ordinary call inside the test program, so the guard is set back to
  // its built-in value for what runs afterwards.
  stack_guard = STACK_GUARD_BUILTIN;
  EXPECT_FALSE(secret_freed);
  EXPECT_EQ(fw().calls("AllocatePages"), fw().calls("FreePages")) << "the combined initrd's pages went back";
  // Without this the equal counts above would also hold if no combined initrd had ever been
  // allocated.
  EXPECT_GE(fw().calls("AllocatePages"), 1u);
}

}  // namespace
