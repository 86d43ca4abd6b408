// The failure sweep of mirvane-stub's whole boot: a machine with everything the stub
// reads (profiles, addons of both directories, credentials, system and configuration
// extensions, SMBIOS strings, a TPM, a splash and a screen, an ESP with the random seed,
// the boot secret), every service failed at every call number. A failed boot returns an
// error and leaves nothing of its own behind but the tables it keeps for the kernel; a
// boot that reaches the kernel hands over a registered initrd and a patched image record;
// a halt follows only an allocation failure, which is how the stub treats those.
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "boot/chid.h"
#include "boot/devicetree.h"
#include "boot/efi-log.h"
#include "boot/initrd.h"
#include "boot/random-seed.h"
#include "boot/secure-boot.h"
#include "boot/stub.h"
#include "boot/tovak.h"
#include "boot/util.h"
#include "efi/dt-fixup.h"
#include "efi/pe.h"
#include "efi/shim.h"
#include "fdt_builder.h"
#include "firmware/fake_console_control.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_device_path_text.h"
#include "firmware/fake_disk.h"
#include "firmware/fake_dt_fixup.h"
#include "firmware/fake_files.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_gop.h"
#include "firmware/fake_hii.h"
#include "firmware/fake_image.h"
#include "firmware/fake_memory_attribute.h"
#include "firmware/fake_smbios_table.h"
#include "firmware/fake_tcg2.h"
#include "pe_image_builder.h"
#include "sweep.h"

namespace {

using namespace mirvane;
using fake::fw;
using bytes = std::vector<uint8_t>;

bytes text(const std::string &s) { return {s.begin(), s.end()}; }

constexpr EFI_GUID ESP_TYPE = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
constexpr EFI_GUID DATA_TYPE = {0x0fc63daf, 0x8483, 0x4772, {0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4}};
constexpr EFI_GUID ESP_UUID = {0x5eed0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID DATA_UUID = {0x5eed0002, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// A 2x2 bitmap, 24 bits per pixel.
bytes splash_bitmap() {
  bytes b(54 + 16, 0);
  b[0] = 'B';
  b[1] = 'M';
  petest::put32(b, 2, uint32_t(b.size()));
  petest::put32(b, 10, 54);
  petest::put32(b, 14, 40);
  petest::put32(b, 18, 2);
  petest::put32(b, 22, 2);
  petest::put16(b, 26, 1);
  petest::put16(b, 28, 24);
  for (size_t i = 54; i < b.size(); i++) b[i] = uint8_t(i * 7);
  return b;
}

// The kernel image: code, data with a zero-filled tail, no relocations, NX compatible.
bytes kernel_file() {
  petest::image img;
  img.add(".text", bytes(0x180, 0xC3)).characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE;
  img.add(".data", bytes(0x40, 0xDA), 0x300).characteristics = 0xC0000040;
  img.entry_point = 0x1040;
  img.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  return img.file();
}

bytes addon_file(const std::vector<std::pair<std::string, bytes>> &sections) {
  petest::image img;
  for (const auto &[name, data] : sections) img.add(name, data);
  return img.file();
}

// The unified image as the firmware loaded it: base sections, then two profiles.
const bytes &stub_memory() {
  static const bytes memory = [] {
    petest::image img;
    img.add_text(".text", std::string(64, 'x'));
    img.add(".tovak", kernel_file());
    img.add_text(".cmdline", "root=/dev/vda ro");
    img.add_text(".osrel", "ID=demo\nVERSION_ID=1\n");
    img.add_text(".uname", "6.1.0-demo");
    img.add(".splash", splash_bitmap());
    img.add(".dtb", fdttest::board_tree({"acme,frob3"}).bytes());
    img.add_text(".initrd", "EMBEDDED-INITRD");
    img.add_text(".ucode", "MICROCODE");
    img.add_text(".pcrsig", "{\"sig\":1}");
    img.add_text(".pcrpkey", "-----BEGIN PUBLIC KEY-----");
    img.add_text(".profile", "ID=first");
    img.add_text(".profile", "ID=second");
    img.add_text(".cmdline", "root=/dev/vdb ro");
    return img.memory();
  }();
  return memory;
}

// What the image's own volume and the ESP hold.
fake::file_tree image_volume_files() {
  const std::u16string own = u"EFI\\Images\\image.efi.extra.d\\";
  return {
      {u"EFI\\Images\\image.efi", bytes(16, 1)},
      {u"loader\\addons\\global.addon.efi",
       addon_file(
           {{".cmdline", text("addon=global")}, {".initrd", text("ADDON-INITRD")}, {".ucode", text("ADDON-UCODE")}})},
      {own + u"board.addon.efi", addon_file({{".uname", text("6.1.0-demo")},
                                             {".dtb", fdttest::board_tree({"acme,addon"}).bytes()},
                                             {".cmdline", text("addon=own")}})},
      {own + u"a.cred", text("credential-a")},
      {own + u"s.raw", text("sysext-image")},
      {own + u"c.confext.raw", text("confext-image")},
      {u"loader\\credentials\\g.cred", text("global-credential")},
      {u"loader\\extensions\\g.raw", text("global-sysext")},
      {u"loader\\extensions\\g.confext.raw", text("global-confext")},
  };
}

// Device paths the handles carry; they live as long as the program.
struct paths {
  fake::device_path disk, esp, image, file;
};
paths &device_paths() {
  static paths p;
  return p;
}

fake::volume_options writable() {
  fake::volume_options o;
  o.writable = true;
  return o;
}

// The initrd an earlier loader published on the path, with its own copy of the path; its
// LoadFile can be failed like a service.
EFI_STATUS EFIAPI serve_previous_initrd(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *size,
                                        void *buffer) {
  if (EFI_STATUS s = fw().enter_boot("LoadFile2.LoadFile")) return s;
  static const char previous[] = "PREVIOUS-INITRD";
  if (!buffer || *size < sizeof previous) {
    *size = sizeof previous;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, previous, sizeof previous);
  *size = sizeof previous;
  return EFI_SUCCESS;
}
EFI_LOAD_FILE2_PROTOCOL previous_load_file = {serve_previous_initrd};
InitrdMediaDevicePath previous_path = TOVAK_INITRD_MEDIA;

void publish_previous_initrd() {
  fw().register_services({"LoadFile2.LoadFile"});
  EFI_HANDLE h = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, &previous_path);
  fw().install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &previous_load_file);
}

// The stub's record as the firmware filled it, for the check that a failed start put it back.
EFI_LOADED_IMAGE_PROTOCOL image_before;
std::u16string load_options = u"@1 root=/dev/vda quiet";

// The ways of the hand-off the sweep covers: the stub's own loader or the firmware's under
// Secure Boot with shim, and a kernel that takes the machine over or one that returns (a
// failed start, after which the stub must clean up everything).
// A later boot finds the boot secret's variable and mixin file from an earlier one, and an
// initrd an earlier loader published.
struct way {
  const char *name;
  bool shim;
  bool kernel_returns;
  bool later_boot = false;
};
constexpr way ways[] = {
    {"own_loader", false, false},        {"own_loader_kernel_returns", false, true},       {"shim", true, false},
    {"shim_kernel_returns", true, true}, {"later_boot_kernel_returns", false, true, true},
};
const way *current_way = &ways[0];

// Shim's verification: vouches for everything, and can be failed like a service.
EFI_STATUS EFIAPI shim_verify(const void *, UINT32) { return fw().enter_boot("ShimLock.Verify"); }
SHIM_LOCK shim_lock = {shim_verify, {}};

// The firmware's security protocols and their own functions, which the override replaces
// only while it loads an image.
fake::security_protocols *security = nullptr;
std::pair<void *, void *> security_hooks;
std::pair<void *, void *> current_security_hooks() {
  return {reinterpret_cast<void *>(security->security.FileAuthenticationState),
          reinterpret_cast<void *>(security->security2.FileAuthentication)};
}
bool override_installed() { return current_security_hooks() != security_hooks; }

// What the kernel found when it was entered; checked by the run's rules.
struct kernel_view {
  bool entered = false;
  bool initrd_registered = false;
  size_t initrd_size = 0;
  bool image_patched = false;
  bool load_options_set = false;
  int open_files = 0;
  bool override_installed = false;
};
kernel_view seen;

// The initrd the kernel would pull: the LoadFile2 handle on the vendor media path.
const InitrdDevice *registered_initrd() {
  for (EFI_HANDLE h : fw().handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID)) {
    auto *path = static_cast<const uint8_t *>(fw().protocol_on(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (path && std::memcmp(path, &TOVAK_INITRD_MEDIA, sizeof TOVAK_INITRD_MEDIA) == 0)
      return static_cast<const InitrdDevice *>(fw().protocol_on(h, EFI_LOAD_FILE2_PROTOCOL_GUID));
  }
  return nullptr;
}

// Looks around without calling the firmware (that would count as the flow's calls).
// `li` is the record the kernel runs under: the stub's own, patched, or the one the
// firmware made when it loaded the kernel.
void note_kernel_view(const EFI_LOADED_IMAGE_PROTOCOL *li, uint64_t address) {
  seen.entered = true;
  const InitrdDevice *initrd = registered_initrd();
  seen.initrd_registered = initrd && initrd->data;
  seen.initrd_size = initrd ? initrd->size : 0;
  uint64_t base = reinterpret_cast<uint64_t>(li->ImageBase);
  seen.image_patched = li->ImageBase != image_before.ImageBase && address >= base && address < base + li->ImageSize;
  seen.load_options_set = li->LoadOptions && li->LoadOptions != image_before.LoadOptions && li->LoadOptionsSize > 0;
  seen.open_files = fake::open_file_handles();
  seen.override_installed = override_installed();
}

EFI_STATUS kernel_started() {
  if (current_way->kernel_returns) return EFI_LOAD_ERROR;
  sweep::leave(sweep::ending::kernel_entered);
}

EFI_STATUS kernel_entry(uint64_t address, EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  note_kernel_view(fw().loaded_image(), address);
  return kernel_started();
}

void boot_machine() {
  paths &p = device_paths();
  p = paths{};
  fake::gpt_layout layout;
  layout.partitions = {{ESP_TYPE, ESP_UUID, 64, 127}, {DATA_TYPE, DATA_UUID, 128, 191}};
  p.disk.pci(0, 3);
  EFI_HANDLE disk = fake::install_disk(fake::make_gpt_disk(layout), p.disk);
  p.esp.pci(0, 3).hard_drive(1, 64, 64, ESP_UUID);
  EFI_HANDLE esp = fake::install_partition(disk, p.esp, 64, 64);
  fake::install_volume({{u"loader\\random-seed", bytes(32, 0x5a)}}, esp, 0, writable());
  p.image.pci(0, 3).hard_drive(2, 128, 64, DATA_UUID);
  EFI_HANDLE part = fake::install_partition(disk, p.image, 128, 64);
  fake::file_tree image_files = image_volume_files();
  if (current_way->later_boot) {
    image_files[u"loader\\boot-secret-mixin"] = bytes(32, 0x4d);
    fw().put_variable(u"LoaderBootSecret", LOADER_VENDOR_GUID, 3, bytes(32, 0x91));
    publish_previous_initrd();
  }
  fake::install_volume(image_files, part, 0, writable());
  p.file.file(u"\\EFI\\Images\\image.efi");

  EFI_LOADED_IMAGE_PROTOCOL *li = fw().loaded_image();
  const bytes &memory = stub_memory();
  li->ImageBase = const_cast<uint8_t *>(memory.data());
  li->ImageSize = memory.size();
  li->DeviceHandle = part;
  li->FilePath = p.file.get();
  li->LoadOptions = load_options.data();
  li->LoadOptionsSize = UINT32((load_options.size() + 1) * sizeof(char16_t));
  image_before = *li;

  fake::install_tcg2();
  fw().install_rng();
  fake::install_gop({{800, 600}, {1024, 768}});
  fake::install_console_control(EfiConsoleControlScreenText);
  fake::install_memory_attribute();
  // The firmware's fixup wants more room than the copy has: the installation moves it.
  fake::install_dt_fixup()->needed = 3 * 4096 + 1;
  fake::install_device_path_to_text();
  fake::install_hii_database({fake::keyboard_layout_record({u"en-US English"})});
  fake::image_loader &loader = fake::install_image_loader();
  loader.on_start = [](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *li) {
    note_kernel_view(li, reinterpret_cast<uint64_t>(li->ImageBase));
    return kernel_started();
  };
  if (current_way->shim) {
    fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
    fw().put_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, 6, {0});
    fw().register_services({"ShimLock.Verify"});
    fw().install_protocol(nullptr, SHIM_LOCK_GUID, &shim_lock);
  }
  // The firmware's own verification refuses what is not in its database: under Secure
  // Boot only the override lets the kernel and the addons through.
  security = &fake::install_security(true, true, current_way->shim ? EFI_SECURITY_VIOLATION : EFI_SUCCESS);
  security_hooks = current_security_hooks();
  fake::smbios_structure system = fake::smbios_structure_of(1, 0x1B, {"ACME", "Frob 3", "F3-01", "Frob"});
  system.formatted[0x04] = 1;
  system.formatted[0x05] = 2;
  system.formatted[0x19] = 3;
  system.formatted[0x1A] = 4;
  fake::install_smbios3_table({fake::smbios_table_bytes(
      {system, fake::smbios_structure_of(2, 8, {"ACME Boards"}),
       fake::smbios_structure_of(11, 5, {"io.mirvane.stub.kernel-cmdline-extra=smbios=1", "other=2"})})});
  fw().put_variable(u"LoaderSystemToken", LOADER_VENDOR_GUID, 7, bytes(32, 0x3c));

  ST = nullptr;
  BS = nullptr;
  RT = nullptr;
  log_max_level = LOG_INFO;
  printed_message_count = 0;
  assert_in_progress = false;
  chid_smbios_cache = {};
  security_override = {};
  kernel_entry_host_hook = kernel_entry;
  seen = {};
}

EFI_STATUS run_stub() { return stub_entry(fw().image_handle(), fw().system_table()); }

// The snapshot of the machine after boot_machine, for the comparison after a failed boot.
struct machine_snapshot {
  std::vector<fake::Firmware::protocol_record> protocols;
  std::vector<EFI_CONFIGURATION_TABLE> tables;
};
machine_snapshot before_run;

using protocol_record = fake::Firmware::protocol_record;

bool same_record(const protocol_record &a, const protocol_record &b) {
  return a.handle == b.handle && efi_guid_equal(a.guid, b.guid) && a.iface == b.iface;
}
bool listed(const std::vector<protocol_record> &list, const protocol_record &r) {
  for (const protocol_record &l : list)
    if (same_record(l, r)) return true;
  return false;
}

// One half of the stub's initrd registration: what a withdrawal the firmware refused
// leaves behind.
bool initrd_registration_part(const protocol_record &r) {
  if (efi_guid_equal(r.guid, EFI_DEVICE_PATH_PROTOCOL_GUID)) return r.iface == &TOVAK_INITRD_MEDIA;
  return efi_guid_equal(r.guid, EFI_LOAD_FILE2_PROTOCOL_GUID) &&
         static_cast<const EFI_LOAD_FILE2_PROTOCOL *>(r.iface)->LoadFile == initrd_loadfile2_serve;
}

// The handle database after a failed boot is the one before it, but for a half of the
// initrd registration that the firmware refused to withdraw: never both halves, which is
// how the next kernel would find bytes that are freed now. Those leftovers' records go to
// *kept, as memory that stays.
void check_protocols(std::vector<std::string> &faults, std::vector<const void *> *kept) {
  std::vector<protocol_record> after = fw().protocols();
  for (const protocol_record &r : before_run.protocols) {
    // The registration evicts an earlier publisher of the path: its path goes for good.
    bool evicted = r.iface == &previous_path;
    if (!listed(after, r) && !evicted) faults.push_back("a protocol of the machine is gone");
  }
  std::vector<EFI_HANDLE> halves;
  for (const protocol_record &r : after) {
    if (listed(before_run.protocols, r)) continue;
    if (!initrd_registration_part(r)) {
      faults.push_back("a protocol was left installed");
      continue;
    }
    if (std::find(halves.begin(), halves.end(), r.handle) != halves.end())
      faults.push_back("a failed boot leaves the initrd registered");
    halves.push_back(r.handle);
    if (efi_guid_equal(r.guid, EFI_LOAD_FILE2_PROTOCOL_GUID)) kept->push_back(r.iface);
  }
}

// A table the stub installs for the kernel and never takes back: the random seed, and a
// device tree of an earlier installation that the clean-up put back.
bool kept_for_kernel(const EFI_GUID &guid) {
  return efi_guid_equal(guid, RANDOM_SEED_TABLE_GUID) || efi_guid_equal(guid, EFI_DTB_TABLE_GUID);
}

// The copy of a device tree an earlier installation made: it stays allocated even when a
// later one replaced it or the clean-up could not put the table back.
bool earlier_devicetree(const fake::allocation &a) {
  if (a.kind != fake::allocation::pages || a.memory_type != EfiACPIReclaimMemory) return false;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(a.address);
  return (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) == FDT_MAGIC;
}

bool inside(const fake::allocation &a, uint64_t address) {
  uint64_t bytes_long = a.kind == fake::allocation::pages ? a.size * 4096 : a.size;
  return address >= a.address && address < a.address + std::max<uint64_t>(bytes_long, 1);
}

void check_failed_boot(const sweep::outcome &result, std::vector<std::string> &faults) {
  if (!EFI_ERROR(result.status)) faults.push_back("a failed boot returned " + sweep::status_name(result.status));
  std::vector<EFI_CONFIGURATION_TABLE> tables = fw().configuration_tables();
  std::vector<fake::allocation> leaks = fw().leaks();
  for (const EFI_CONFIGURATION_TABLE &t : tables) {
    bool known = false;
    for (const EFI_CONFIGURATION_TABLE &b : before_run.tables) known |= efi_guid_equal(b.VendorGuid, t.VendorGuid);
    if (known) continue;
    if (!kept_for_kernel(t.VendorGuid))
      faults.push_back("a configuration table was left installed: " + sweep::guid_text(t.VendorGuid));
    bool live = false;
    for (const fake::allocation &a : leaks) live |= inside(a, reinterpret_cast<uint64_t>(t.VendorTable));
    if (!live) faults.push_back("a configuration table points at freed memory: " + sweep::guid_text(t.VendorGuid));
  }
  std::vector<const void *> kept_records;
  check_protocols(faults, &kept_records);
  for (const fake::allocation &a : leaks) {
    bool kept = earlier_devicetree(a);
    for (const EFI_CONFIGURATION_TABLE &t : tables)
      kept |= kept_for_kernel(t.VendorGuid) && inside(a, reinterpret_cast<uint64_t>(t.VendorTable));
    for (const void *record : kept_records) kept |= inside(a, reinterpret_cast<uint64_t>(record));
    if (!kept) faults.push_back("left allocated: " + sweep::allocation_text(a));
  }
  if (fake::open_file_handles() != 0) faults.push_back("files left open");
  if (override_installed()) faults.push_back("the security override stays installed");
  if (std::memcmp(fw().loaded_image(), &image_before, sizeof image_before) != 0)
    faults.push_back("the stub's loaded-image record was not restored");
}

void check_kernel_entry(std::vector<std::string> &faults) {
  if (!seen.initrd_registered || seen.initrd_size == 0) faults.push_back("the kernel was entered without the initrd");
  if (!seen.image_patched) faults.push_back("the kernel was entered without its own image record");
  if (!seen.load_options_set) faults.push_back("the kernel was entered without its command line");
  if (seen.open_files != 0) faults.push_back("the kernel was entered with files left open");
  if (seen.override_installed) faults.push_back("the kernel was entered with the security override installed");
}

void check_run(const sweep::fault_point &point, const sweep::outcome &result, std::vector<std::string> &faults) {
  switch (result.how) {
    case sweep::ending::returned:
      check_failed_boot(result, faults);
      if (seen.entered) check_kernel_entry(faults);
      break;
    case sweep::ending::kernel_entered:
      check_kernel_entry(faults);
      break;
    case sweep::ending::halted:
      if (point.service != "AllocatePool" && point.service != "AllocatePages")
        faults.push_back("halted after a failure that is not an allocation's");
      break;
    case sweep::ending::runaway:
      break;
  }
}

sweep::flow stub_flow() {
  return {
      .boot =
          [] {
            boot_machine();
            before_run = {fw().protocols(), fw().configuration_tables()};
          },
      .run = run_stub,
      .check = check_run,
  };
}

sweep::ending clean_ending() {
  return current_way->kernel_returns ? sweep::ending::returned : sweep::ending::kernel_entered;
}

// The clean boot of the current way, checked; the services it calls.
sweep::service_calls clean_calls() { return sweep::checked_clean_run(stub_flow(), clean_ending()); }

class MirvaneSweep : public ::testing::TestWithParam<const way *> {
 protected:
  void SetUp() override { current_way = GetParam(); }
};

TEST_P(MirvaneSweep, clean_boot_uses_the_whole_machine) {
  sweep::service_calls calls = clean_calls();
  // Every part of the fixture was reached: a sweep over a boot that skips them would
  // prove little.
  std::string out = fw().output_utf8();
  EXPECT_TRUE(seen.entered) << out;
  EXPECT_GT(fake::tcg2_events().size(), 20u);
  EXPECT_NE(fw().configuration_table(RANDOM_SEED_TABLE_GUID), nullptr);
  EXPECT_TRUE(fw().get_variable(u"LoaderBootSecret", LOADER_VENDOR_GUID).has_value());
  EXPECT_TRUE(fw().get_variable(u"LoaderKeyboardLayout", LOADER_VENDOR_GUID).has_value()) << out;
  EXPECT_GE(fw().calls("LoadImage"), current_way->shim ? 3u : 2u) << "both addons";
  EXPECT_GT(fw().calls("Gop.Blt"), 0u) << "the splash";
  EXPECT_GT(seen.initrd_size, 1000u) << "archives of every kind";
  std::printf("%s: %zu services:%s\n", current_way->name, calls.size(), sweep::calls_text(calls).c_str());
}

INSTANTIATE_TEST_SUITE_P(Ways, MirvaneSweep, ::testing::Values(&ways[0], &ways[1], &ways[2], &ways[3], &ways[4]),
                         sweep::way_test_name<way>);

// Each shard of each way is a test of its own, so that ctest runs them in parallel.
constexpr unsigned SHARDS = 4;
class MirvaneShard : public ::testing::TestWithParam<std::tuple<const way *, unsigned>> {};

TEST_P(MirvaneShard, every_call_of_every_service_fails) {
  auto [w, index] = GetParam();
  current_way = w;
  for (const std::string &f : sweep::sweep_shard(stub_flow(), clean_calls(), index, SHARDS, w->name))
    ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Ways, MirvaneShard,
                         ::testing::Combine(::testing::Values(&ways[0], &ways[1], &ways[2], &ways[3], &ways[4]),
                                            ::testing::Range(0u, SHARDS)),
                         sweep::shard_test_name<way>);

}  // namespace
