// The kernel hand-off: the choice of way, the own loader's copy, bounds and NX marking,
// the firmware path under the security override, and the clean-up after failed starts.
#include "boot/tovak.h"

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/initrd.h"
#include "boot/secure-boot.h"
#include "boot/stub.h"
#include "efi/device-path.h"
#include "efi/pe.h"
#include "efi/shim.h"
#include "firmware/fake_image.h"
#include "firmware/fake_memory_attribute.h"
#include "pe_image_builder.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using petest::image;

// The test's stand-in for the kernel's code, reached through the host entry hook.
std::function<EFI_STATUS(uint64_t, EFI_HANDLE, EFI_SYSTEM_TABLE *)> kernel_code;
// Forwards to kernel_code, so that a test can put a lambda with captures behind the hook. With no
// code set the kernel seems to return success at once.
EFI_STATUS kernel_hook(uint64_t address, EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  return kernel_code ? kernel_code(address, image, st) : EFI_SUCCESS;
}

// What the kernel saw when it was entered.
struct entered {
  int calls = 0;
  // Stays 0 when the firmware's StartImage enters the kernel, since on_start is not told an
  // address.
  uint64_t address = 0;
  EFI_HANDLE image = nullptr;
  // A copy of the record, because the original is put back or freed once the kernel returns. The
  // pointers in it are stale by then, which is why path and options have their own copies below.
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::vector<uint8_t> file_path;
  std::u16string load_options;
  std::vector<uint8_t> initrd;
  EFI_STATUS initrd_status = EFI_NOT_FOUND;
  // Starts at a value other than 0, so that reading 0 proves the entry was recorded.
  uint32_t printed_at_entry = 99;
};

EFI_LOADED_IMAGE_PROTOCOL *loaded_image_of(EFI_HANDLE h) {
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(fake::fw().protocol_on(h, EFI_LOADED_IMAGE_PROTOCOL_GUID));
}

// Reads the initrd as the kernel image does: through LoadFile2 on the vendor media path.
EFI_STATUS pull_initrd(std::vector<uint8_t> *out) {
  // LocateDevicePath moves the pointer it is given on to the unmatched rest of the path. The local
  // pointer takes that change; the shared constant is not modified.
  EFI_DEVICE_PATH_PROTOCOL *path =
      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<InitrdMediaDevicePath *>(&TOVAK_INITRD_MEDIA));
  EFI_HANDLE h = nullptr;
  EFI_STATUS st = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &h);
  if (st != EFI_SUCCESS) return st;
  EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
  st = BS->HandleProtocol(h, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void **>(&lf));
  if (st != EFI_SUCCESS) return st;
  UINTN size = 0;
  // The first call passes no buffer and must answer with the size needed. Another answer becomes
  // EFI_DEVICE_ERROR, which keeps a broken registration apart from EFI_NOT_FOUND, the sign that no
  // initrd is registered.
  if (lf->LoadFile(lf, path, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_DEVICE_ERROR;
  out->resize(size);
  return lf->LoadFile(lf, path, false, &size, out->data());
}

// Has to run while the kernel is "running": the command line, the device path and the initrd
// registration are taken away again when it returns. The handle must carry a loaded image
// protocol, as the record is read without a check.
void record_entry(entered *e, uint64_t address, EFI_HANDLE image) {
  e->calls++;
  e->address = address;
  e->image = image;
  EFI_LOADED_IMAGE_PROTOCOL *li = loaded_image_of(image);
  e->loaded_image = *li;
  if (li->FilePath) {
    auto p = reinterpret_cast<const uint8_t *>(li->FilePath);
    // 28 bytes are the 24-byte memory-mapped node and the 4-byte end node.
    e->file_path.assign(p, p + 28);
  }
  // LoadOptionsSize counts bytes and includes the terminator, so "quiet" with 12 bytes is kept as
  // 6 UTF-16 units.
  if (li->LoadOptions)
    e->load_options.assign(static_cast<const char16_t *>(li->LoadOptions), li->LoadOptionsSize / 2);
  e->initrd_status = pull_initrd(&e->initrd);
  e->printed_at_entry = printed_message_count;
}

// A small native kernel: code, initialised data with a zero-filled tail, a bss-like
// section without raw data.
image native_kernel() {
  image img;
  std::vector<uint8_t> code(0x180);
  // A running pattern, cut to 8 bits, so that a copy from a shifted offset would not compare
  // equal: byte 0 is 0xC0 and byte 0x40 is 0x00.
  for (size_t i = 0; i < code.size(); i++) code[i] = uint8_t(0xC0 + i);
  img.add(".text", code).characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE;
  // 0x40 raw bytes in a virtual size of 0x300 leave 0x2C0 bytes that the loader has to clear.
  img.add(".data", std::vector<uint8_t>(0x40, 0xDA), 0x300).characteristics = 0xC0000040;
  petest::section &bss = img.add(".bss", {}, 0x2000);
  bss.characteristics = 0xC0000080;
  // Lies 0x40 into .text, which starts at 0x1000. Tests subtract 0x1040 from the entry address to
  // get the image base.
  img.entry_point = 0x1040;
  // Asks for the page marking; the tests that want none clear this field.
  img.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  return img;
}

// Catches the kernel on both ways in: kernel_code for the own loader, on_start for the firmware's
// StartImage. Both record into the same `seen`, so a test can check the result without knowing
// which way was taken.
class TovakTest : public supporttest::SupportTest {
 protected:
  fake::image_loader *loader = nullptr;
  // The hand-off works on this buffer in place, and its device path names these addresses, so it
  // is a member that outlives the call.
  std::vector<uint8_t> kernel_bytes;
  std::vector<uint8_t> initrd_bytes = std::vector<uint8_t>(5000, 0x17);
  entered seen;
  // The kernel's answer is a failure by default, which tells a kernel that ran apart from a start
  // that reports success without entering one.
  EFI_STATUS kernel_result = EFI_ABORTED;
  EFI_LOADED_IMAGE_PROTOCOL parent_before{};
  SHIM_LOCK shim_lock = {nullptr, {}};
  // Placeholder for the shim loader's interface; the tests need an address to register.
  int shim_loader = 0;

  // The tests with case tables call this again after each firmware reset, so state that a run
  // changes has to be set here and not just in the member initialisers.
  void SetUp() override {
    SupportTest::SetUp();
    seen = {};
    kernel_result = EFI_ABORTED;
    loader = &fake::install_image_loader();
    kernel_entry_host_hook = kernel_hook;
    kernel_code = [this](uint64_t address, EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
      EXPECT_EQ(st, fake::fw().system_table());
      record_entry(&seen, address, image);
      return kernel_result;
    };
    // The address is recorded as 0 here, since the firmware does the jump itself.
    loader->on_start = [this](EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *) {
      record_entry(&seen, 0, image);
      return kernel_result;
    };
    EFI_LOADED_IMAGE_PROTOCOL *li = fake::fw().loaded_image();
    li->LoadOptions = const_cast<char16_t *>(u"@0 stub options");
    // 15 characters and the terminator, two bytes each.
    li->LoadOptionsSize = 32;
    // Taken last, after the options are set, because the comparison afterwards covers the whole
    // record.
    parent_before = *li;
  }
  void TearDown() override {
    // The lambda captures the fixture or locals of the test, which are gone when the next test
    // starts.
    kernel_code = nullptr;
    SupportTest::TearDown();
  }

  iovec kernel() { return {kernel_bytes.data(), kernel_bytes.size()}; }
  iovec initrd() { return {initrd_bytes.data(), initrd_bytes.size()}; }
  // Rebuilds kernel_bytes from the image, so a test that edits the file bytes by hand must call
  // tovak_exec directly. Without an initrd an empty iovec is passed.
  EFI_STATUS exec(const image &img, const char16_t *cmdline = u"quiet", bool with_initrd = true) {
    kernel_bytes = img.file();
    return tovak_exec(fake::fw().image_handle(), cmdline, kernel(), with_initrd ? initrd() : iovec{});
  }
  std::string out() { return fake::fw().output_utf8(); }
  bool logged(const std::string &text) { return out().find(text) != std::string::npos; }

  void secure_boot(bool on) {
    fake::fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {uint8_t(on)});
  }

  // Nothing of the attempt stays: memory, images, the initrd path, the parent's record,
  // page attributes.
  void expect_nothing_left(const std::string &what) {
    EXPECT_TRUE(fake::fw().leaks().empty()) << what << ": " << fake::describe(fake::fw().leaks());
    EXPECT_EQ(fake::live_images(), 0u) << what;
    std::vector<uint8_t> dummy;
    // EFI_NOT_FOUND means that no handle has the initrd's path any more; a handle left behind
    // would give another status.
    EXPECT_EQ(pull_initrd(&dummy), EFI_NOT_FOUND) << what;
    // Compares the record byte for byte, so a test that changes the loaded image itself has to
    // refresh parent_before.
    EXPECT_EQ(0, std::memcmp(fake::fw().loaded_image(), &parent_before, sizeof parent_before)) << what;
    EXPECT_EQ(fake::pages_with_changed_attributes(), 0u) << what;
  }
};

// ---- own loader ----------------------------------------------------------------------------

TEST_F(TovakTest, own_loader_presents_the_kernel_as_our_image) {
  image img = native_kernel();
  // Pretends that three messages are on the screen, which makes the pause before the entry
  // measurable: 3 * 2.5 s = 7.5 s.
  printed_message_count = 3;
  EXPECT_EQ(exec(img, u"quiet"), EFI_ABORTED);

  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.image, fake::fw().image_handle());
  uint64_t base = reinterpret_cast<uint64_t>(seen.loaded_image.ImageBase);
  EXPECT_EQ(seen.address, base + 0x1040);
  EXPECT_EQ(base % 4096, 0u);
  EXPECT_EQ(seen.loaded_image.ImageSize, img.computed_size_of_image());
  EXPECT_EQ(seen.loaded_image.DeviceHandle, parent_before.DeviceHandle);
  // The length is given explicitly so that the terminator is part of the comparison: 6 units, 12
  // bytes.
  EXPECT_EQ(seen.load_options, std::u16string(u"quiet\0", 6));
  EXPECT_EQ(seen.loaded_image.LoadOptionsSize, 12u);
  EXPECT_EQ(seen.initrd_status, EFI_SUCCESS);
  EXPECT_EQ(seen.initrd, initrd_bytes);
  EXPECT_EQ(seen.printed_at_entry, 0u);  // the log pause ran just before the entry
  EXPECT_EQ(fake::fw().stalled_us(), 3u * 2500000);

  // Memory-mapped device path over the kernel bytes, then the end node.
  std::vector<uint8_t> want(28, 0);
  // The end address in the node is inclusive, hence the - 1.
  uint64_t start = reinterpret_cast<uint64_t>(kernel_bytes.data()), end = start + kernel_bytes.size() - 1;
  // Hardware node (1), memory-mapped (3), 24 bytes long, memory type 2 for loader data. The start
  // address follows at byte 8 and the end address at byte 16.
  want[0] = 1, want[1] = 3, want[2] = 24, want[4] = 2;
  std::memcpy(&want[8], &start, 8);
  std::memcpy(&want[16], &end, 8);
  // The end node: type 0x7f, subtype 0xff, length 4.
  want[24] = 0x7f, want[25] = 0xff, want[26] = 4;
  EXPECT_EQ(seen.file_path, want);

  EXPECT_TRUE(logged("../src/boot/tovak:")) << out();
  EXPECT_TRUE(logged("@tovak_exec: Error starting kernel image: ")) << out();
  expect_nothing_left("after return");
}

TEST_F(TovakTest, own_loader_copies_sections_and_zero_fills) {
  image img = native_kernel();
  std::vector<uint8_t> memory;
  // The image has to be copied out from inside the kernel, because its pages are freed after the
  // return. The headers in the first 0x1000 bytes are left out.
  kernel_code = [&](uint64_t address, EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    uint8_t *base = reinterpret_cast<uint8_t *>(address - 0x1040);
    memory.assign(base + 0x1000, base + img.computed_size_of_image());
    return EFI_ABORTED;
  };
  // Fill the pages the loader will get with garbage first: the zero fill must clear it.
  EFI_PHYSICAL_ADDRESS probe = 0;
  // Uses the loader's own memory type and more pages than the small kernel spans, then frees them,
  // so that the loader's allocation can land on the dirty ones.
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderCode, 8, &probe), EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(probe), 0x55, 8 * 4096);
  ASSERT_EQ(bs()->FreePages(probe, 8), EFI_SUCCESS);

  exec(img);
  ASSERT_EQ(memory.size(), img.computed_size_of_image() - 0x1000u);
  EXPECT_EQ(0, std::memcmp(memory.data(), img.sections[0].data.data(), 0x180));
  // `memory` starts at address 0x1000 of the image, so .data at 0x2000 is found at offset 0x1000.
  const uint8_t *data = memory.data() + (img.sections[1].virtual_address - 0x1000);
  EXPECT_EQ(data[0x3F], 0xDA);
  // Covers the tail between the raw size 0x40 and the virtual size 0x300.
  for (size_t i = 0x40; i < 0x300; i++) ASSERT_EQ(data[i], 0) << i;
}

// Each case breaks one property of .data, the second section. By then .text has been copied and
// marked, so a refusal also has to undo work already done.
TEST_F(TovakTest, own_loader_section_checks) {
  struct check {
    const char *name;
    // Runs on the image description before the file is written, so the broken value ends up in the
    // section table.
    std::function<void(image &)> mutate;
    const char *message;
  } cases[] = {
      {"section relocations", [](image &i) { i.sections[1].relocations = 0x400; },
       "Inner kernel image contains sections with relocations, which we do not support."},
      {"raw end overflows",
       [](image &i) {
         // Fixes SizeOfImage before the section is changed; otherwise the builder would compute it
         // from the broken section.
         i.size_of_image = i.computed_size_of_image();
         // 0xFFFFFFF0 plus 0x40 raw bytes is 0x100000030, which no longer fits into 32 bits.
         i.sections[1].virtual_address = 0xFFFFFFF0;
       },
       "Invalid PE section, SizeOfRawData + VirtualAddress, overflows"},
      {"raw end past the image",
       [](image &i) {
         i.size_of_image = i.computed_size_of_image();
         // The 0x40 raw bytes start 0x20 before the end of the image, so the last 0x20 would land
         // behind it.
         i.sections[1].virtual_address = i.size_of_image - 0x20;
       },
       "Section would write outside of memory"},
      {"raw larger than virtual", [](image &i) { i.sections[1].virtual_size = 0x3F; },
       "Invalid PE section, raw data size is greater than virtual size"},
      {"virtual end overflows",
       [](image &i) {
         i.size_of_image = i.computed_size_of_image();
         // Added to the section's address 0x2000 this gives 0x100001000, again past 32 bits. The
         // raw size stays small, so the raw checks pass and the virtual one has to catch it.
         i.sections[1].virtual_size = 0xFFFFF000;
       },
       "Invalid PE section, VirtualSize + VirtualAddress overflows"},
      {"virtual end past the image",
       [](image &i) {
         i.size_of_image = i.computed_size_of_image();
         // As long as the whole image but starting at 0x2000, the section ends 0x2000 past the
         // image without overflowing.
         i.sections[1].virtual_size = i.size_of_image;
       },
       "Section virtual size would write outside of memory"},
      {"raw pointer overflows", [](image &i) { i.sections[1].raw_pointer = 0xFFFFFFF0; },
       "Invalid PE section, PointerToRawData + SizeOfRawData overflows"},
      {"raw data past the file", [](image &i) { i.sections[1].raw_pointer = 0x7FFFFF00; },
       "Invalid PE section, raw data extends outside of file"},
  };
  for (auto &c : cases) {
    fake::fw().reset();
    SetUp();
    // Shows that the checks hold on a fresh firmware, so a failure after the start is due to the
    // start.
    expect_nothing_left("before");
    fake::install_memory_attribute();
    image img = native_kernel();
    c.mutate(img);
    EXPECT_EQ(exec(img), EFI_LOAD_ERROR) << c.name;
    EXPECT_EQ(seen.calls, 0) << c.name;
    EXPECT_TRUE(logged(std::string("@tovak_exec: ") + c.message)) << c.name << ": " << out();
    expect_nothing_left(c.name);  // the .text marking before the failure was undone
  }
}

TEST_F(TovakTest, own_loader_raw_data_bounds_at_the_end_of_the_file) {
  image img = native_kernel();
  // Move .data's raw bytes to the very end of the file.
  std::vector<uint8_t> file = img.file();
  // With .data placed behind the old end, the next file() grows by exactly its 0x40 bytes and the
  // section ends on the last byte.
  img.sections[1].raw_pointer = uint32_t(file.size());
  kernel_bytes = img.file();
  ASSERT_EQ(kernel_bytes.size(), file.size() + 0x40);
  // Called directly, because exec() would write the file anew and undo the edit made further down.
  EXPECT_EQ(tovak_exec(fake::fw().image_handle(), nullptr, kernel(), {}), EFI_ABORTED);
  EXPECT_EQ(seen.calls, 1);

  // One byte more than the file holds.
  kernel_bytes.pop_back();
  seen = {};
  EXPECT_EQ(tovak_exec(fake::fw().image_handle(), nullptr, kernel(), {}), EFI_LOAD_ERROR);
  EXPECT_TRUE(logged("Invalid PE section, raw data extends outside of file"));
  EXPECT_EQ(seen.calls, 0);
}

// 0xFFFFF000 plus the 0x2000 bytes of .bss leaves the 32-bit range, which is refused for a section
// with raw data. Here the start must go through.
TEST_F(TovakTest, section_without_raw_data_is_not_checked) {
  image img = native_kernel();
  img.sections[2].virtual_address = 0xFFFFF000;  // .bss: no raw data, bounds not looked at
  EXPECT_EQ(exec(img), EFI_ABORTED);
  EXPECT_EQ(seen.calls, 1);
}

// These kernels are refused because of their headers, before a section is loaded, and the status
// tells the reasons apart.
TEST_F(TovakTest, kernel_header_refusals) {
  struct {
    const char *name;
    std::function<void(image &)> mutate;
    EFI_STATUS want;
    const char *message;
  } cases[] = {
      {"major version 0", [](image &i) { i.major_image_version = 0; }, EFI_UNSUPPORTED, "@tovak_exec: Bad kernel image: "},
      {"entry at SizeOfImage", [](image &i) { i.entry_point = i.computed_size_of_image(); }, EFI_LOAD_ERROR,
       "@tovak_exec: Bad kernel image: "},
      {"base relocations", [](image &i) { i.reloc_directory_size = 0x10; }, EFI_LOAD_ERROR,
       "../src/boot/pe:"},
  };
  for (auto &c : cases) {
    fake::fw().reset();
    SetUp();
    image img = native_kernel();
    c.mutate(img);
    EXPECT_EQ(exec(img), c.want) << c.name;
    EXPECT_TRUE(logged(c.message)) << c.name << ": " << out();
    expect_nothing_left(c.name);
  }
  // Reads the console of the last case, which is still there because the reset comes at the start
  // of the loop. The relocation case therefore has to stay last in the table.
  EXPECT_TRUE(logged("@pe_kernel_check_no_relocation: Inner kernel image contains base relocations, which we do "
                     "not support."));
}

TEST_F(TovakTest, parent_loaded_image_unavailable) {
  // The first HandleProtocol call of a start is the one that fetches the stub's own loaded image.
  fake::fw().fail_at("HandleProtocol", 1, EFI_UNSUPPORTED);
  EXPECT_EQ(exec(native_kernel()), EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("@tovak_exec: Cannot get parent loaded image: "));
  expect_nothing_left("");
}

TEST_F(TovakTest, alignment_of_the_pages) {
  // 0x200000 is a power of two and must be honoured. 6144 is not, so nothing more than page
  // alignment is expected for it.
  for (uint32_t alignment : {0x200000u, 6144u}) {
    fake::fw().reset();
    SetUp();
    image img = native_kernel();
    img.section_alignment = alignment;
    exec(img);
    uint64_t base = seen.address - 0x1040;
    EXPECT_EQ(base % (alignment == 0x200000 ? 0x200000 : 4096), 0u) << alignment;
    expect_nothing_left(std::to_string(alignment));
  }
}

TEST_F(TovakTest, entry_point_choice) {
  // No entry point and no compat entry: nothing is called, the start "returns" success.
  image img = native_kernel();
  img.entry_point = 0;
  EXPECT_EQ(exec(img), EFI_SUCCESS);
  EXPECT_EQ(seen.calls, 0);
  // The message is written whenever the kernel comes back, even with a success status.
  EXPECT_TRUE(logged("@tovak_exec: Error starting kernel image: "));
  expect_nothing_left("no entry");

  // A machine-0 kernel: its section table is read without the compatibility allowance,
  // so the own loader refuses it.
  image compat = native_kernel();
  compat.machine = 0;
  // One compat record: type 1, length 8, the ARM64 machine number at byte 2 and the entry point
  // 0x1080 at byte 4.
  std::vector<uint8_t> record(8, 0);
  record[0] = 1, record[1] = 8;
  petest::put16(record, 2, 0xAA64);
  petest::put32(record, 4, 0x1080);
  petest::section &c = compat.add(".compat", record);
  // File offset and virtual address are made equal, so the record is found at the same place in
  // the file and in the loaded image.
  c.raw_pointer = c.virtual_address;
  EXPECT_EQ(exec(compat), EFI_LOAD_ERROR);
  EXPECT_TRUE(logged("@tovak_exec: Cannot read sections: "));
  EXPECT_EQ(seen.calls, 0);
  expect_nothing_left("compat");
}

// The kernel's load options are the settled command line and nothing else, on every way
// it is started: without one it gets none, neither the stub's own options (which the stub
// refused as not text) nor what a loader left in the kernel's record.
TEST_F(TovakTest, kernel_gets_only_the_settled_command_line_on_every_way) {
  enum class way { own_loader, firmware_under_shim_lock, shim_image_loader };
  struct {
    const char *name;
    way start;
    const char16_t *cmdline;
  } cases[] = {
      {"own loader, settled", way::own_loader, u"quiet"},
      {"own loader, none", way::own_loader, nullptr},
      {"shim lock, settled", way::firmware_under_shim_lock, u"quiet"},
      {"shim lock, none", way::firmware_under_shim_lock, nullptr},
      {"shim image loader, settled", way::shim_image_loader, u"quiet"},
      {"shim image loader, none", way::shim_image_loader, nullptr},
  };
  static char16_t refused[] = u"\tquiet init=/bin/sh";
  for (auto &c : cases) {
    fake::fw().reset();
    SetUp();
    EFI_LOADED_IMAGE_PROTOCOL *parent = fake::fw().loaded_image();
    parent->LoadOptions = refused;
    parent->LoadOptionsSize = sizeof refused;
    parent_before = *parent;
    loader->load_options = refused;
    loader->load_options_size = sizeof refused;
    if (c.start != way::own_loader) secure_boot(true);
    if (c.start == way::firmware_under_shim_lock) {
      fake::fw().install_protocol(nullptr, SHIM_LOCK_GUID, &shim_lock);
      fake::install_security(true, true, EFI_SUCCESS);
    }
    if (c.start == way::shim_image_loader) fake::fw().install_protocol(nullptr, SHIM_IMAGE_LOADER_GUID, &shim_loader);

    EXPECT_EQ(exec(native_kernel(), c.cmdline, false), EFI_ABORTED) << c.name;
    ASSERT_EQ(seen.calls, 1) << c.name;
    EXPECT_EQ(loader->loads.size(), c.start == way::own_loader ? 0u : 1u) << c.name;
    if (c.cmdline) {
      EXPECT_EQ(seen.load_options, std::u16string(u"quiet\0", 6)) << c.name;
      EXPECT_EQ(seen.loaded_image.LoadOptionsSize, 12u) << c.name;
    } else {
      EXPECT_EQ(seen.loaded_image.LoadOptions, nullptr) << c.name;
      EXPECT_EQ(seen.loaded_image.LoadOptionsSize, 0u) << c.name;
    }
    EXPECT_EQ(seen.initrd_status, EFI_NOT_FOUND) << c.name;
    EXPECT_EQ(fake::fw().calls("InstallMultipleProtocolInterfaces"), 0u) << c.name;
    expect_nothing_left(c.name);  // the stub's own record is whole again
  }
}

// ---- NX marking ------------------------------------------------------------------------------

TEST_F(TovakTest, code_is_read_only_and_executable_while_the_kernel_runs) {
  fake::install_memory_attribute();
  uint64_t text_attrs = 0, data_attrs = 0;
  // The attributes must be read while the kernel runs, since they are put back when it returns.
  kernel_code = [&](uint64_t address, EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    uint64_t base = address - 0x1040;
    text_attrs = fake::page_attributes(base + 0x1000);
    data_attrs = fake::page_attributes(base + 0x2000);
    return EFI_ABORTED;
  };
  image img = native_kernel();
  EXPECT_EQ(exec(img), EFI_ABORTED);
  // Read-only without the no-execute bit means executable; .data has it the other way round and
  // stays writable.
  EXPECT_EQ(text_attrs, EFI_MEMORY_RO);
  EXPECT_EQ(data_attrs, EFI_MEMORY_XP);

  // Marked with the section's own extent, undone in the opposite sense afterwards.
  auto &calls = fake::memory_attribute_calls();
  // Two calls before the entry and two after the return. .data and .bss are not executable and get
  // none.
  ASSERT_EQ(calls.size(), 4u);
  using k = fake::memory_attribute_call;
  // The order keeps the pages from being writable and executable at once: read-only is set before
  // no-execute is cleared, and on the way back no-execute is set before read-only is cleared.
  EXPECT_EQ(calls[0].kind, k::set);
  EXPECT_EQ(calls[0].attributes, EFI_MEMORY_RO);
  EXPECT_EQ(calls[0].length, 0x180u);
  EXPECT_EQ(calls[1].kind, k::clear);
  EXPECT_EQ(calls[1].attributes, EFI_MEMORY_XP);
  EXPECT_EQ(calls[2].kind, k::set);
  EXPECT_EQ(calls[2].attributes, EFI_MEMORY_XP);
  EXPECT_EQ(calls[3].kind, k::clear);
  EXPECT_EQ(calls[3].attributes, EFI_MEMORY_RO);
  for (auto &c : calls) EXPECT_EQ(c.base, calls[0].base);
  expect_nothing_left("");
}

TEST_F(TovakTest, no_marking_without_nx_compat_or_protocol) {
  // The note about the missing protocol is not printed at the fixture's LOG_INFO level.
  log_max_level = LOG_DEBUG;
  std::optional<EFI_MEMORY_DESCRIPTOR> pages;
  kernel_code = [&](uint64_t address, EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
    // Looked up during the run, because the pages are released afterwards.
    pages = fake::fw().descriptor_at(address);
    record_entry(&seen, address, image);
    return EFI_ABORTED;
  };
  EXPECT_EQ(exec(native_kernel()), EFI_ABORTED);
  EXPECT_TRUE(logged("@tovak_exec: No EFI_MEMORY_ATTRIBUTE_PROTOCOL found, skipping NX_COMPAT support.")) << out();
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(pages->Type, EfiLoaderCode);  // the kernel runs from its pages as allocated

  fake::install_memory_attribute();
  image img = native_kernel();
  // The protocol is there now but the kernel does not ask for the marking, so no attribute call
  // may be made.
  img.dll_characteristics = 0;
  seen = {};
  EXPECT_EQ(exec(img), EFI_ABORTED);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(fake::memory_attribute_calls().empty());
}

TEST_F(TovakTest, marking_failures_end_the_start_and_are_undone) {
  struct {
    const char *service;
    unsigned at;
    const char *message;
    // Counts attribute calls including the failing one. If the first set fails, the clear is
    // skipped but both undo calls follow: 1 + 2 = 3. If the first clear fails it is 2 + 2 = 4. If
    // the set of the undo fails, its clear is skipped: 2 + 1 = 3.
    size_t calls;
  } cases[] = {
      {"MemoryAttribute.SetMemoryAttributes", 1, "@memory_mark_ro_x: Cannot make kernel image read-only: ", 3},
      {"MemoryAttribute.ClearMemoryAttributes", 1, "@memory_mark_ro_x: Cannot make kernel image executable: ", 4},
      // Undoing fails: logged, the other half of that pair skipped, the start still ends.
      {"MemoryAttribute.SetMemoryAttributes", 2, "@memory_mark_rw_nx: Cannot make kernel image non-executable: ", 3},
      {"MemoryAttribute.ClearMemoryAttributes", 2, "@memory_mark_rw_nx: Cannot make kernel image writable: ", 4},
  };
  for (auto &c : cases) {
    fake::fw().reset();
    SetUp();
    fake::install_memory_attribute();
    fake::fw().fail_at(c.service, c.at, EFI_ACCESS_DENIED);
    EFI_STATUS status = exec(native_kernel());
    // A failure while marking stops the start before the entry and is returned. A failure while
    // undoing comes after the kernel ran, so the kernel's own status is returned.
    EXPECT_EQ(status, c.at == 1 ? EFI_ACCESS_DENIED : EFI_ABORTED) << c.service << c.at;
    EXPECT_EQ(seen.calls, c.at == 1 ? 0 : 1) << c.service << c.at;
    EXPECT_TRUE(logged(c.message)) << c.service << c.at << ": " << out();
    EXPECT_EQ(fake::memory_attribute_calls().size(), c.calls) << c.service << c.at;
    // Checks the memory alone, because a failed undo can leave pages with changed attributes,
    // which expect_nothing_left would report.
    EXPECT_TRUE(fake::fw().leaks().empty()) << c.service << c.at;
  }
}

// ---- from the main flow ------------------------------------------------------------------

TEST_F(TovakTest, main_flow_hands_the_kernel_and_the_embedded_initrd_over) {
  image kernel = native_kernel();
  std::vector<uint8_t> kernel_file = kernel.file();
  image uki;
  uki.add_text(".text", std::string(64, 'x'));
  uki.add(".tovak", kernel_file);
  uki.add_text(".initrd", "embedded initrd");
  std::vector<uint8_t> memory = uki.memory();
  EFI_LOADED_IMAGE_PROTOCOL *li = fake::fw().loaded_image();
  li->ImageBase = memory.data();
  li->ImageSize = memory.size();
  // The loaded image was changed after SetUp, so the copy for the final comparison is renewed.
  parent_before = *li;

  EXPECT_EQ(stub_entry(fake::fw().image_handle(), st()), EFI_ABORTED);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), "embedded initrd");
  // The kernel bytes are the section where the firmware loaded it, not a copy.
  uint64_t start;
  // Bytes 8 to 15 of the device path hold the start address of the kernel bytes.
  std::memcpy(&start, seen.file_path.data() + 8, 8);
  EXPECT_EQ(start, reinterpret_cast<uint64_t>(memory.data()) + uki.sections[1].virtual_address);
  expect_nothing_left("");
}

// ---- the choice of way and the firmware path -----------------------------------------------

TEST_F(TovakTest, choice_of_way) {
  // The firmware loads the kernel when Secure Boot is on and either shim's image loader is present
  // or shim's lock together with both security protocols. In the other cases the own loader does
  // it.
  struct {
    const char *name;
    bool secure_boot, shim_loader, shim_lock, security, security2;
    bool firmware;
  } cases[] = {
      {"secure boot off", false, true, true, true, true, false},
      {"shim image loader", true, true, false, false, false, true},
      {"no shim", true, false, false, true, true, false},
      {"lock without Security", true, false, true, false, true, false},
      {"lock without Security2", true, false, true, true, false, false},
      {"lock and both protocols", true, false, true, true, true, true},
  };
  for (auto &c : cases) {
    fake::fw().reset();
    SetUp();
    secure_boot(c.secure_boot);
    if (c.shim_loader) fake::fw().install_protocol(nullptr, SHIM_IMAGE_LOADER_GUID, &shim_loader);
    if (c.shim_lock) fake::fw().install_protocol(nullptr, SHIM_LOCK_GUID, &shim_lock);
    // The firmware's own check says yes here, so the cases differ in the choice of way and not in
    // whether the image is accepted.
    fake::install_security(c.security, c.security2, EFI_SUCCESS);
    exec(native_kernel());
    EXPECT_EQ(loader->loads.size(), c.firmware ? 1u : 0u) << c.name;
    // The kernel must be entered exactly once on either way, since both record into `seen`.
    EXPECT_EQ(seen.calls, 1) << c.name;
    expect_nothing_left(c.name);
  }
}

TEST_F(TovakTest, firmware_path_lets_the_vouched_kernel_through) {
  secure_boot(true);
  fake::fw().install_protocol(nullptr, SHIM_LOCK_GUID, &shim_lock);
  // The firmware's check would refuse this kernel, so the load can succeed only through the hook.
  fake::security_protocols &sec = fake::install_security(true, true, EFI_SECURITY_VIOLATION);
  image img = native_kernel();
  img.reloc_directory_size = 0x20;  // the firmware path does not look at relocations
  EXPECT_EQ(exec(img, u"quiet"), EFI_ABORTED) << out();

  ASSERT_EQ(loader->loads.size(), 1u);
  EXPECT_EQ(loader->loads[0].buffer, kernel_bytes.data());
  EXPECT_EQ(loader->loads[0].size, kernel_bytes.size());
  EXPECT_EQ(loader->loads[0].boot_policy, 0);
  EXPECT_EQ(loader->loads[0].parent, fake::fw().image_handle());
  EXPECT_EQ(sec.security2_calls, 0u);  // our hook answered instead of the firmware's check
  // The override must last no longer than the load; a hook left in place would go on answering for
  // later images.
  EXPECT_NE(sec.security2.FileAuthentication, security2_hook);  // override gone again
  EXPECT_NE(sec.security.FileAuthenticationState, security_hook);

  ASSERT_EQ(seen.calls, 1);
  // The firmware way starts the kernel under a handle of its own, where the own loader reuses the
  // stub's.
  EXPECT_NE(seen.image, fake::fw().image_handle());
  EXPECT_EQ(seen.load_options, std::u16string(u"quiet\0", 6));
  EXPECT_EQ(seen.loaded_image.LoadOptionsSize, 12u);
  EXPECT_EQ(seen.initrd, initrd_bytes);
  EXPECT_TRUE(logged("@load_via_boot_services: Error starting kernel image with shim: ")) << out();
  EXPECT_EQ(loader->unloads, 1u);
  expect_nothing_left("");
}

TEST_F(TovakTest, firmware_path_without_override_is_refused) {
  secure_boot(true);
  fake::fw().install_protocol(nullptr, SHIM_IMAGE_LOADER_GUID, &shim_loader);
  // With shim's image loader present no hook is put in, so the firmware's check is asked once and
  // its refusal stands.
  fake::security_protocols &sec = fake::install_security(true, true, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(exec(native_kernel()), EFI_LOAD_ERROR);
  EXPECT_EQ(sec.security2_calls, 1u);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_TRUE(logged("@load_via_boot_services: Error loading inner kernel with shim: "));
  EXPECT_EQ(loader->unloads, 1u);  // the handle LoadImage made despite the violation
  expect_nothing_left("");
}

TEST_F(TovakTest, firmware_path_compat_fallback) {
  secure_boot(true);
  fake::fw().install_protocol(nullptr, SHIM_IMAGE_LOADER_GUID, &shim_loader);
  image img = native_kernel();
  img.machine = 0;
  std::vector<uint8_t> record(8, 0);
  record[0] = 1, record[1] = 8;
  petest::put16(record, 2, 0xAA64);
  petest::put32(record, 4, 0x1080);
  petest::section &c = img.add(".compat", record);
  c.raw_pointer = c.virtual_address;
  uint64_t image_base = 0;
  // Reached through the host hook with the compat entry's address. Had StartImage entered the
  // kernel, on_start would have recorded address 0.
  kernel_code = [&](uint64_t address, EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
    image_base = reinterpret_cast<uint64_t>(loaded_image_of(image)->ImageBase);
    seen.address = address;
    // Differs from the default kernel_result, so the returned status shows that this code ran.
    return EFI_PROTOCOL_ERROR;
  };
  EXPECT_EQ(exec(img), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(seen.address, image_base + 0x1080);
  expect_nothing_left("");
}

// The device path must be the very same object: `other` has the same contents and is refused. A
// null buffer passes on the path alone; a given buffer must match in address and in length. The
// bytes are left unset because just addresses and sizes are compared.
TEST_F(TovakTest, validate_payload_rules) {
  uint8_t bytes[8];
  EFI_DEVICE_PATH_PROTOCOL path{}, other{};
  PayloadValidationContext ctx = {bytes, sizeof bytes, &path};
  EXPECT_TRUE(validate_payload(&ctx, &path, nullptr, 0));
  EXPECT_TRUE(validate_payload(&ctx, &path, bytes, sizeof bytes));
  EXPECT_FALSE(validate_payload(&ctx, &path, bytes, sizeof bytes - 1));
  EXPECT_FALSE(validate_payload(&ctx, &path, bytes + 1, sizeof bytes));
  EXPECT_FALSE(validate_payload(&ctx, &other, nullptr, 0));
}

// ---- failure sweeps -------------------------------------------------------------------------

// Fails the k-th call of each firmware service a start makes before the kernel is
// entered, on both ways, and checks that the failed start leaves nothing allocated,
// registered or patched. (Failures while releasing are the firmware's: not swept.)
TEST_F(TovakTest, failure_sweep_leaves_nothing_behind) {
  const char *services[] = {"HandleProtocol", "LocateProtocol", "GetVariable", "LocateDevicePath",
                            "InstallMultipleProtocolInterfaces", "LoadImage", "StartImage",
                            "MemoryAttribute.SetMemoryAttributes", "MemoryAttribute.ClearMemoryAttributes"};
  // Sets up the same protocols for both ways and lets Secure Boot alone choose between them. It
  // also runs SetUp, which puts the recording kernel_code and on_start back.
  auto prepare = [&](bool firmware) {
    fake::fw().reset();
    SetUp();
    secure_boot(firmware);
    fake::fw().install_protocol(nullptr, SHIM_LOCK_GUID, &shim_lock);
    fake::install_security(true, true, EFI_SECURITY_VIOLATION);
    fake::install_memory_attribute();
  };
  unsigned runs = 0;
  for (bool firmware : {false, true}) {
    // Calls of each service up to the kernel's entry, in a start that succeeds.
    std::map<std::string, unsigned> before_entry;
    prepare(firmware);
    // Takes the counts at the moment of entry, which leaves out the calls made while cleaning up.
    // Indexing the map creates an entry for a service with no calls too.
    kernel_code = [&](uint64_t, EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      for (const char *service : services) before_entry[service] = fake::fw().calls(service);
      return EFI_ABORTED;
    };
    // Lets the firmware way count with the same code; the arguments are not used.
    loader->on_start = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *) { return kernel_code(0, nullptr, nullptr); };
    ASSERT_EQ(exec(native_kernel()), EFI_ABORTED);
    // Fails if the kernel was never entered, in which case the loops below would have nothing to
    // do.
    ASSERT_EQ(before_entry.size(), std::size(services));

    for (const char *service : services) {
      // A service that this way does not use has a count of 0 and is skipped.
      for (unsigned k = 1; k <= before_entry[service]; k++) {
        std::string what = std::string(firmware ? "firmware " : "own ") + service + " #" + std::to_string(k);
        // Replaces the counting lambda by the fixture's, so the runs below do not change the
        // counts that bound this loop.
        prepare(firmware);
        fake::fw().fail_at(service, k, EFI_DEVICE_ERROR);
        EFI_STATUS status = exec(native_kernel());
        // The planned fault must have been used up, otherwise the run tested nothing.
        EXPECT_FALSE(fake::fw().fault_pending()) << what;
        // Holds as well when the start copes with the fault and enters the kernel, because the
        // kernel then returns EFI_ABORTED.
        EXPECT_NE(status, EFI_SUCCESS) << what;
        runs++;
        expect_nothing_left(what);
      }
    }
  }
  EXPECT_GT(runs, 20u);  // the sweep reached the calls of both ways
}

}  // namespace
