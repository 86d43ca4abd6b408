// The failure sweep of tovak's main flow after decompression: a machine with an initrd
// behind LoadFile2, the firmware's device tree, a TPM with its event log, a screen, an
// entropy source with an earlier seed table and seed variable, PCI devices behind bridges
// and a processor that needs the virtual map, every service failed at every call number.
// A boot that returns reports an error before leaving boot services and keeps only the
// tables the kernel reads; a boot that enters the kernel has left boot services with the
// final map in /chosen and the virtual map set where it was due.
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <libfdt.h>

#include "arch/host.h"
#include "config.h"
#include "display-info.h"
#include "efi/load-file.h"
#include "eventlog.h"
#include "fdt-build.h"
#include "files.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_files.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_gop.h"
#include "firmware/fake_pci.h"
#include "firmware/fake_smbios.h"
#include "firmware/fake_tcg2.h"
#include "globals.h"
#include "gop.h"
#include "initrd.h"
#include "main.h"
#include "memmap.h"
#include "random-seed.h"
#include "sweep.h"

namespace {

using fake::fw;
using bytes = std::vector<uint8_t>;

constexpr EFI_GUID MEMRESERVE_TABLE_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr UINT64 KERNEL_BUFFER = 0x40000000;
constexpr UINT32 NV_BS_RT = 7;

// The ways the sweep covers: the initrd from an earlier stage through LoadFile2 and the
// firmware's device tree; or both from files the load options name, on the image's own
// volume, with the graphics modes listed first (which waits on a timer).
struct way {
  const char *name;
  bool files;
};
constexpr way ways[] = {{"loadfile2", false}, {"files", true}};
const way *current_way = &ways[0];

char cmdline[] = "console=ttyAMA0 quiet";
char files_cmdline[] = "initrd=\\boot\\initrd.img dtb=\\boot\\board.dtb quiet";
std::u16string files_options = u"initrd=\\boot\\initrd.img dtb=\\boot\\board.dtb quiet";

// The initrd an earlier stage serves; its LoadFile can be failed like a service.
const bytes &initrd_bytes() {
  static const bytes b(6000, 0x17);
  return b;
}
EFI_STATUS EFIAPI serve_initrd(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *size,
                               void *buffer) {
  if (EFI_STATUS s = fw().enter_boot("LoadFile2.LoadFile")) return s;
  const bytes &b = initrd_bytes();
  if (!buffer || *size < b.size()) {
    *size = b.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, b.data(), b.size());
  *size = b.size();
  return EFI_SUCCESS;
}
EFI_LOAD_FILE2_PROTOCOL initrd_load_file = {serve_initrd};
fake::device_path &initrd_path() {
  static fake::device_path p;
  return p;
}

// The firmware's device tree, with a memory reservation the new tree drops.
const bytes &firmware_tree() {
  static const bytes tree = [] {
    bytes b(4096);
    fdt_create(b.data(), int(b.size()));
    fdt_add_reservemap_entry(b.data(), 0x48000000, 0x1000);
    fdt_finish_reservemap(b.data());
    fdt_begin_node(b.data(), "");
    fdt_property_string(b.data(), "compatible", "acme,frob3");
    fdt_begin_node(b.data(), "chosen");
    fdt_property_string(b.data(), "stdout-path", "/uart");
    fdt_end_node(b.data());
    fdt_end_node(b.data());
    fdt_finish(b.data());
    return b;
  }();
  return tree;
}

void *pool_copy(const bytes &b, EFI_MEMORY_TYPE type) {
  void *p = nullptr;
  fw().boot_services()->AllocatePool(type, b.size(), &p);
  std::memcpy(p, b.data(), b.size());
  return p;
}

// What the kernel found when it was entered.
struct kernel_view {
  bool entered = false;
  bool exited = false;
  bool map_published = false;
  bool chosen_map_filled = false;
  bool given_tree = false;  // the kernel's tree is the one the machine holds, not an empty one
  bool secure_boot_off = false;
  bool novamap = false;
  bool virtual_map_set = false;
  bool runtime_ranges_unmapped = true;  // every runtime descriptor's VirtualStart all ones
};
kernel_view seen;

bool chosen_names_the_map(const void *tree, const tovak::MemoryMapRecord *record) {
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0 || !record) return false;
  int len = 0;
  const void *start = fdt_getprop(tree, chosen, "tovak,uefi-mmap-start", &len);
  const void *size = fdt_getprop(tree, chosen, "tovak,uefi-mmap-size", &len);
  if (!start || !size) return false;
  fdt64_t address_be;
  fdt32_t size_be;
  std::memcpy(&address_be, start, sizeof address_be);  // properties are only 4-byte aligned
  std::memcpy(&size_be, size, sizeof size_be);
  uint64_t address = fdt64_to_cpu(address_be);
  uint32_t map_size = fdt32_to_cpu(size_be);
  return address == reinterpret_cast<uint64_t>(const_cast<tovak::MemoryMapRecord *>(record)->descriptors()) &&
         map_size == record->memory_map_size;
}

// Looks around without calling the firmware, then leaves: the kernel never returns.
void kernel_entered() {
  seen.entered = true;
  seen.exited = fw().boot_services_exited();
  auto *record = static_cast<tovak::MemoryMapRecord *>(fw().configuration_table(tovak::MEMORY_MAP_TABLE_GUID));
  seen.map_published = record != nullptr;
  const void *tree = reinterpret_cast<const void *>(tovak::host_cpu.fdt);
  seen.chosen_map_filled = chosen_names_the_map(tree, record);
  const char *compatible = static_cast<const char *>(fdt_getprop(tree, 0, "compatible", nullptr));
  seen.given_tree = compatible && std::strcmp(compatible, "acme,frob3") == 0;
  // "dtb=" is heeded only with Secure Boot known to be off.
  int chosen = fdt_path_offset(tree, "/chosen");
  const void *mode = chosen < 0 ? nullptr : fdt_getprop(tree, chosen, "secure-boot-mode", nullptr);
  fdt32_t mode_be = 0;
  if (mode) std::memcpy(&mode_be, mode, sizeof mode_be);
  seen.secure_boot_off = fdt32_to_cpu(mode_be) == tovak::SECURE_BOOT_DISABLED;
  seen.novamap = tovak::StubOptions.novamap;
  seen.virtual_map_set = fw().virtual_address_map().has_value();
  if (record) {
    for (UINT64 off = 0; off < record->memory_map_size; off += record->descriptor_size) {
      auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(record->descriptors()) + off);
      if ((d->Attribute & EFI_MEMORY_RUNTIME) && d->VirtualStart != ~0ULL) seen.runtime_ranges_unmapped = false;
    }
  }
  sweep::leave(sweep::ending::kernel_entered);
}

// The initrd and the device tree as files on the image's volume, named by the options.
void install_files() {
  EFI_LOADED_IMAGE_PROTOCOL *li = fw().loaded_image();
  li->DeviceHandle =
      fake::install_volume({{u"boot\\initrd.img", initrd_bytes()}, {u"boot\\board.dtb", firmware_tree()}});
  li->LoadOptions = files_options.data();
  li->LoadOptionsSize = UINT32(files_options.size() * sizeof(char16_t));
}

void boot_machine() {
  fw().register_services({"LoadFile2.LoadFile"});
  if (current_way->files) {
    install_files();
  } else {
    initrd_path() = fake::device_path();
    initrd_path().vendor_media(tovak::TOVAK_EFI_INITRD_MEDIA_GUID);
    EFI_HANDLE h = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, initrd_path().get());
    fw().install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &initrd_load_file);
  }

  fake::install_tcg2();
  fake::tcg2_log_event(0, 8, {1, 2, 3});
  fw().install_rng();
  fake::install_gop({{800, 600}, {1024, 768}}, 0, true);
  fake::install_smbios({fake::smbios_processor(0, "eMAG 8180")});
  fake::install_pci_device(0, 0x0604, 0x0006);  // a bridge, bus master on
  fake::install_pci_device(1, 0x0200, 0x0006);  // a network controller behind it
  fake::install_pci_device(1, 0x0300, 0x0006);  // a display controller, kept running

  EFI_BOOT_SERVICES *bs = fw().boot_services();
  if (!current_way->files)
    bs->InstallConfigurationTable(&tovak::EFI_DTB_TABLE_GUID, const_cast<uint8_t *>(firmware_tree().data()));
  bytes seed_table = {32, 0, 0, 0};
  seed_table.resize(4 + 32, 0x7b);
  bs->InstallConfigurationTable(&tovak::RANDOM_SEED_TABLE_GUID, pool_copy(seed_table, EfiACPIReclaimMemory));
  fw().put_variable(u"RandomSeed", tovak::RANDOM_SEED_TABLE_GUID, NV_BS_RT, bytes(64, 0x91));
  fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {0});
  fw().put_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});

  tovak::ST = fw().system_table();
  tovak::StubOptions = {};
  tovak::StubOptions.disable_early_pci_dma = 1;
  tovak::VideoOption = {};
  if (current_way->files) tovak::parse_video_option("list");
  tovak::log_level = 5;
  tovak::secure_boot_mode_reset();
  tovak::files_reset();
  tovak::host_cpu = {};
  tovak::host_cpu.on_enter_kernel = kernel_entered;
  seen = {};
}

EFI_STATUS run_stub_main() {
  return tovak::stub_main(fw().image_handle(), fw().loaded_image(), KERNEL_BUFFER,
                          current_way->files ? files_cmdline : cmdline);
}

// The machine after boot_machine, for the comparison after a failed boot.
struct machine_snapshot {
  std::vector<fake::Firmware::protocol_record> protocols;
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  std::vector<fake::allocation> allocations;
};
machine_snapshot before_run;

bool same_allocation(const fake::allocation &a, const fake::allocation &b) {
  return a.kind == b.kind && a.address == b.address && a.size == b.size;
}
bool inside(const fake::allocation &a, uint64_t address) {
  uint64_t length = a.kind == fake::allocation::pages ? a.size * 4096 : a.size;
  return address >= a.address && address < a.address + std::max<uint64_t>(length, 1);
}

// A table the flow installs for the kernel and leaves installed when the hand-off fails
// (the memory map only once ExitBootServices was tried: nothing is freed after it).
bool kept_after_failure(const EFI_GUID &guid) {
  for (const EFI_GUID &g : {MEMRESERVE_TABLE_GUID, tovak::TOVAK_EFI_INITRD_MEDIA_GUID, tovak::RANDOM_SEED_TABLE_GUID,
                            tovak::EVENT_LOG_TABLE_GUID, tovak::EFI_DTB_TABLE_GUID})
    if (efi_guid_equal(g, guid)) return true;
  return efi_guid_equal(guid, tovak::MEMORY_MAP_TABLE_GUID) && fw().calls("ExitBootServices") > 0;
}

// The memory a table holds: the table itself, and for the initrd table its pages.
bool held_by_a_table(const fake::allocation &a, const std::vector<EFI_CONFIGURATION_TABLE> &tables) {
  for (const EFI_CONFIGURATION_TABLE &t : tables) {
    if (!kept_after_failure(t.VendorGuid)) continue;
    if (inside(a, reinterpret_cast<uint64_t>(t.VendorTable))) return true;
    if (efi_guid_equal(t.VendorGuid, tovak::TOVAK_EFI_INITRD_MEDIA_GUID) &&
        inside(a, static_cast<const tovak::InitrdTable *>(t.VendorTable)->base))
      return true;
  }
  return false;
}

bool live(uint64_t address, const std::vector<fake::allocation> &allocations) {
  for (const fake::allocation &a : allocations)
    if (a.kind != fake::allocation::event && inside(a, address)) return true;
  return false;
}

void check_tables(const std::vector<fake::allocation> &leaks, std::vector<std::string> &faults) {
  std::vector<EFI_CONFIGURATION_TABLE> tables = fw().configuration_tables();
  for (const EFI_CONFIGURATION_TABLE &b : before_run.tables) {
    bool still = false;
    for (const EFI_CONFIGURATION_TABLE &t : tables) still |= efi_guid_equal(t.VendorGuid, b.VendorGuid);
    if (!still) faults.push_back("a table of the firmware is gone");
  }
  for (const EFI_CONFIGURATION_TABLE &t : tables) {
    // The TPM's final-events table is the firmware's own, made once the log was asked for.
    if (efi_guid_equal(t.VendorGuid, EFI_TCG2_FINAL_EVENTS_TABLE_GUID)) continue;
    if (!kept_after_failure(t.VendorGuid))
      faults.push_back("a configuration table was left installed: " + sweep::guid_text(t.VendorGuid));
    bool firmware_memory =
        efi_guid_equal(t.VendorGuid, tovak::EFI_DTB_TABLE_GUID) && t.VendorTable == firmware_tree().data();
    if (!firmware_memory && !live(reinterpret_cast<uint64_t>(t.VendorTable), leaks))
      faults.push_back("a configuration table points at freed memory: " + sweep::guid_text(t.VendorGuid));
  }
}

void check_failed_boot(const sweep::outcome &result, std::vector<std::string> &faults) {
  if (!EFI_ERROR(result.status)) faults.push_back("a failed boot returned " + sweep::status_name(result.status));
  if (fw().boot_services_exited()) faults.push_back("returned after leaving boot services");
  std::vector<fake::allocation> leaks = fw().leaks();
  check_tables(leaks, faults);
  std::vector<EFI_CONFIGURATION_TABLE> tables = fw().configuration_tables();
  for (const fake::allocation &a : leaks) {
    bool known = false;
    for (const fake::allocation &b : before_run.allocations) known |= same_allocation(a, b);
    if (!known && !held_by_a_table(a, tables)) faults.push_back("left allocated: " + sweep::allocation_text(a));
  }
  std::vector<fake::Firmware::protocol_record> after = fw().protocols();
  bool same = after.size() == before_run.protocols.size();
  for (size_t i = 0; same && i < after.size(); i++)
    same = after[i].handle == before_run.protocols[i].handle &&
           efi_guid_equal(after[i].guid, before_run.protocols[i].guid);
  if (!same) faults.push_back("handles or protocols differ from before the boot");
  if (fake::open_file_handles() != 0) faults.push_back("files left open");
}

void check_kernel_entry(const sweep::fault_point &point, std::vector<std::string> &faults) {
  if (!seen.exited) faults.push_back("the kernel was entered before ExitBootServices succeeded");
  if (!seen.map_published) faults.push_back("the kernel was entered without the memory-map table");
  if (!seen.chosen_map_filled) faults.push_back("the kernel was entered with /chosen not naming the final map");
  // A "dtb=" file that cannot be loaded ends the boot; the firmware's table is always good.
  if (!seen.given_tree && (!current_way->files || seen.secure_boot_off))
    faults.push_back("the kernel was entered without the device tree it was given");
  if (!seen.novamap && fw().calls("SetVirtualAddressMap") == 0)
    faults.push_back("the kernel was entered without the virtual map it needs");
  if (point.service == "SetVirtualAddressMap" && !seen.runtime_ranges_unmapped)
    faults.push_back("a refused virtual map left virtual addresses in the published map");
}

void check_run(const sweep::fault_point &point, const sweep::outcome &result, std::vector<std::string> &faults) {
  switch (result.how) {
    case sweep::ending::returned:
      check_failed_boot(result, faults);
      break;
    case sweep::ending::kernel_entered:
      check_kernel_entry(point, faults);
      break;
    case sweep::ending::halted:
      faults.push_back("halted");
      break;
    case sweep::ending::runaway:
      break;
  }
}

sweep::flow stub_main_flow() {
  return {
      .boot =
          [] {
            boot_machine();
            before_run = {fw().protocols(), fw().configuration_tables(), fw().leaks()};
          },
      .run = run_stub_main,
      .check = check_run,
  };
}

sweep::service_calls clean_calls() {
  return sweep::checked_clean_run(stub_main_flow(), sweep::ending::kernel_entered);
}

class TovakSweep : public ::testing::TestWithParam<const way *> {
 protected:
  void SetUp() override { current_way = GetParam(); }
};

TEST_P(TovakSweep, clean_boot_uses_the_whole_machine) {
  sweep::service_calls calls = clean_calls();
  // Every part of the fixture was reached: a sweep over a boot that skips them would
  // prove little.
  std::string out = fw().output_utf8();
  EXPECT_TRUE(seen.entered);
  EXPECT_TRUE(seen.virtual_map_set) << "the processor needs the virtual map";
  auto *initrd = static_cast<tovak::InitrdTable *>(fw().configuration_table(tovak::TOVAK_EFI_INITRD_MEDIA_GUID));
  ASSERT_NE(initrd, nullptr);
  EXPECT_EQ(initrd->size, initrd_bytes().size());
  EXPECT_NE(fw().configuration_table(tovak::EVENT_LOG_TABLE_GUID), nullptr);
  EXPECT_NE(fw().configuration_table(tovak::DISPLAY_INFO_TABLE_GUID), nullptr);
  EXPECT_FALSE(fw().get_variable(u"RandomSeed", tovak::RANDOM_SEED_TABLE_GUID).has_value()) << "merged";
  EXPECT_EQ(static_cast<tovak::RandomSeedTable *>(fw().configuration_table(tovak::RANDOM_SEED_TABLE_GUID))->size,
            32u + 64 + 32);
  EXPECT_EQ(fake::disconnected_controllers().size(), 1u) << "the network controller";
  if (current_way->files) {
    EXPECT_GT(fw().calls("WaitForEvent"), 0u) << "the mode list waits";
    EXPECT_EQ(fw().calls("File.Open"), 2u) << "the initrd and the device tree";
  }
  std::printf("%s: %zu services:%s\n", current_way->name, calls.size(), sweep::calls_text(calls).c_str());
}

INSTANTIATE_TEST_SUITE_P(Ways, TovakSweep, ::testing::Values(&ways[0], &ways[1]), sweep::way_test_name<way>);

// Each shard of each way is a test of its own, so that ctest runs them in parallel.
constexpr unsigned SHARDS = 2;
class TovakShard : public ::testing::TestWithParam<std::tuple<const way *, unsigned>> {};

TEST_P(TovakShard, every_call_of_every_service_fails) {
  auto [w, index] = GetParam();
  current_way = w;
  for (const std::string &f : sweep::sweep_shard(stub_main_flow(), clean_calls(), index, SHARDS, w->name))
    ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Ways, TovakShard,
                         ::testing::Combine(::testing::Values(&ways[0], &ways[1]), ::testing::Range(0u, SHARDS)),
                         sweep::shard_test_name<way>);

}  // namespace
