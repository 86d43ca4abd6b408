// The exit stage: source tree choice, exit with the final map (and its retry), the
// virtual address map, the PCI DMA stop and the hand-over to the kernel.
#include <libfdt.h>

#include <csetjmp>

#include "arch/host.h"
#include "exit.h"
#include "fdt-build.h"
#include "files.h"
#include "firmware/fake_files.h"
#include "firmware/fake_pci.h"
#include "stub_fixture.h"

namespace {

using fake::fw;

constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The tree is packed and the vector cut to the tree's own total size, so it can stand in for a
// file or a firmware table of exactly that length. The node name is the marker by which a test
// later tells which source the new tree was built from.
std::vector<uint8_t> tree_with_node(const char *node) {
  std::vector<uint8_t> buf(4096);
  fdt_create_empty_tree(buf.data(), 4096);
  fdt_add_subnode(buf.data(), 0, node);
  fdt_pack(buf.data());
  buf.resize(fdt_totalsize(buf.data()));
  return buf;
}

class Exit : public StubTest {
 protected:
  // SetupMode is 0 in both cases, so the value of SecureBoot alone decides the outcome.
  void secure_boot(bool on) {
    fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, BS_RT, {uint8_t(on)});
    fw().put_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, BS_RT, {0});
  }
  // Drives the whole exit stage. On success `fdt` holds the address of the new tree as an integer,
  // which the tests cast back to a pointer for libfdt.
  EFI_STATUS run(const char *cmdline, UINT64 *fdt) {
    return tovak::exit_boot_with_new_fdt(fw().image_handle(), fw().loaded_image(), fdt, cmdline);
  }
  // Gives null when no map is installed as a configuration table; the failure tests rely on that
  // to see whether the map was withdrawn.
  tovak::MemoryMapRecord *published_map() { return table<tovak::MemoryMapRecord>(tovak::MEMORY_MAP_TABLE_GUID); }
  // Steps by the record's `descriptor_size`, not by `sizeof(EFI_MEMORY_DESCRIPTOR)`: UEFI lets
  // firmware use larger descriptors, and plain array indexing would then read from the wrong
  // offsets.
  static EFI_MEMORY_DESCRIPTOR descriptor(tovak::MemoryMapRecord *m, size_t i) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, reinterpret_cast<uint8_t *>(m->descriptors()) + i * m->descriptor_size, sizeof(d));
    return d;
  }
  static size_t count(tovak::MemoryMapRecord *m) { return m->memory_map_size / m->descriptor_size; }
  // Device tree numbers are big-endian, hence the conversion. A missing property gives 0, so a
  // caller cannot tell it from a stored 0.
  static uint64_t chosen_u64(UINT64 fdt, const char *name) {
    const void *t = reinterpret_cast<const void *>(uintptr_t(fdt));
    const void *p = fdt_getprop(t, fdt_path_offset(t, "/chosen"), name, nullptr);
    return p ? fdt64_to_cpu(*static_cast<const fdt64_t *>(p)) : 0;
  }
};

TEST_F(Exit, with_virtual_map_the_published_map_carries_the_virtual_addresses) {
  UINT64 fdt = 0;
  ASSERT_EQ(run("console=ttyAMA0", &fdt), EFI_SUCCESS);
  EXPECT_TRUE(fw().boot_services_exited());
  EXPECT_TRUE(printed("Generating empty DTB\n"));
  EXPECT_TRUE(printed("Exiting boot services...\n"));
  tovak::MemoryMapRecord *m = published_map();
  ASSERT_NE(m, nullptr);
  // ExitBootServices accepts only the key of the current memory map, so equal keys show that the
  // published map is the final one and not an earlier reading.
  EXPECT_EQ(fw().exit_boot_services_key(), m->map_key);
  EXPECT_EQ(chosen_u64(fdt, "tovak,uefi-mmap-start"), uint64_t(uintptr_t(m->descriptors())));

  auto vmap = fw().virtual_address_map();
  ASSERT_TRUE(vmap);
  // `runtime` indexes the map handed to SetVirtualAddressMap, which holds runtime regions only,
  // while `i` walks the full published map. The two drift apart at each skipped descriptor.
  size_t runtime = 0;
  uint64_t base = tovak::RUNTIME_VIRTUAL_BASE;
  for (size_t i = 0; i < count(m); i++) {
    EFI_MEMORY_DESCRIPTOR d = descriptor(m, i);
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    // Must be fatal: the next lines index the vector with `runtime`.
    ASSERT_LT(runtime, vmap->descriptors.size());
    EXPECT_EQ(vmap->descriptors[runtime].PhysicalStart, d.PhysicalStart);
    EXPECT_EQ(vmap->descriptors[runtime].VirtualStart, d.VirtualStart);
    // `base` is the end of the previous region, so this checks both that addresses ascend and that
    // regions do not overlap.
    EXPECT_GE(d.VirtualStart, base);
    // The offset within 64 KiB must survive the mapping: a region at physical 0x12345000 needs a
    // virtual address ending in 0x5000. A kernel with 64 KiB pages could not map it otherwise.
    EXPECT_EQ(d.VirtualStart & 0xffff, d.PhysicalStart & 0xffff);
    base = d.VirtualStart + d.NumberOfPages * 4096;
    runtime++;
  }
  // Without a runtime region in the fake map the loop would check nothing and still pass.
  EXPECT_GT(runtime, 0u);
  EXPECT_EQ(vmap->descriptors.size(), runtime);
}

// SetVirtualAddressMap runs after boot services are gone, so its failure can't be turned into an
// error return. The stage still succeeds, and all ones in `VirtualStart` tells the kernel that the
// runtime regions have no usable mapping.
TEST_F(Exit, failed_virtual_map_marks_runtime_regions_invalid) {
  fw().fail_at("SetVirtualAddressMap", 1, EFI_UNSUPPORTED);
  UINT64 fdt = 0;
  ASSERT_EQ(run("", &fdt), EFI_SUCCESS);
  tovak::MemoryMapRecord *m = published_map();
  for (size_t i = 0; i < count(m); i++) {
    EFI_MEMORY_DESCRIPTOR d = descriptor(m, i);
    if (d.Attribute & EFI_MEMORY_RUNTIME) EXPECT_EQ(d.VirtualStart, ~0ull);
  }
}

TEST_F(Exit, novamap_keeps_the_identity_map) {
  tovak::StubOptions.novamap = 1;
  UINT64 fdt = 0;
  ASSERT_EQ(run("", &fdt), EFI_SUCCESS);
  // The firmware must not be called at all; `VirtualStart` is filled with the physical address in
  // the published record only.
  EXPECT_EQ(fw().calls("SetVirtualAddressMap"), 0u);
  tovak::MemoryMapRecord *m = published_map();
  for (size_t i = 0; i < count(m); i++) {
    EFI_MEMORY_DESCRIPTOR d = descriptor(m, i);
    if (d.Attribute & EFI_MEMORY_RUNTIME) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
  }
}

TEST_F(Exit, changed_map_is_read_again_once) {
  tovak::StubOptions.novamap = 1;
  // The first ExitBootServices call is refused, as real firmware does when the map changed after
  // it was read.
  fw().fail_next_exit_boot_services();
  UINT64 fdt = 0;
  ASSERT_EQ(run("", &fdt), EFI_SUCCESS);
  EXPECT_EQ(fw().calls("ExitBootServices"), 2u);
  // An allocation between the refusal and the second call could change the map again and make the
  // new key stale, so the second reading has to fit into the record already held.
  EXPECT_EQ(fw().calls("AllocatePool"), 1u) << "only the record; the retry allocates nothing";
  tovak::MemoryMapRecord *m = published_map();
  EXPECT_EQ(fw().exit_boot_services_key(), m->map_key);
  const void *t = reinterpret_cast<const void *>(uintptr_t(fdt));
  const void *size = fdt_getprop(t, fdt_path_offset(t, "/chosen"), "tovak,uefi-mmap-size", nullptr);
  // The size in the tree must match the second reading. A value left from the first one would make
  // the kernel walk a map of the wrong length.
  EXPECT_EQ(fdt32_to_cpu(*static_cast<const fdt32_t *>(size)), m->memory_map_size);
}

TEST_F(Exit, second_refusal_is_returned) {
  tovak::StubOptions.novamap = 1;
  // Calls are counted from 1, so these two lines refuse the first attempt and the retry.
  fw().fail_at("ExitBootServices", 1, EFI_INVALID_PARAMETER);
  fw().fail_at("ExitBootServices", 2, EFI_INVALID_PARAMETER);
  std::vector<uint8_t> tree(tovak::NEW_FDT_SIZE);
  // The function is called directly here, without the code that normally prepares the tree. The
  // callback writes the map into `/chosen`, so a tree with those properties has to exist first.
  ASSERT_EQ(tovak::build_fdt(nullptr, 0, tree.data(), ""), EFI_SUCCESS);
  tovak::ExitCallbackContext context = {};
  context.new_fdt = uintptr_t(tree.data());
  // At this level the firmware's own status comes back; the outer function used by `run` turns
  // such a failure into EFI_LOAD_ERROR.
  EXPECT_EQ(tovak::exit_boot_services_with_map(fw().image_handle(), &context, tovak::exit_boot_callback),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw().boot_services_exited());
}

// A failing callback stops the exit before the kernel depends on the map, so both the table entry
// and its pool block must go. That differs from a refused ExitBootServices, after which the map
// stays published.
TEST_F(Exit, callback_failure_withdraws_the_map) {
  tovak::ExitCallbackContext context = {};
  auto failing = [](tovak::MemoryMapRecord *, tovak::ExitCallbackContext *) -> EFI_STATUS { return EFI_ABORTED; };
  EXPECT_EQ(tovak::exit_boot_services_with_map(fw().image_handle(), &context, failing), EFI_ABORTED);
  EXPECT_EQ(published_map(), nullptr);
  EXPECT_EQ(fw().pool_blocks(), 0u);
}

TEST_F(Exit, dtb_file_when_secure_boot_is_off) {
  tovak::StubOptions.novamap = 1;
  // Both sources are present, with different node names, so the result shows that the file wins
  // over the configuration table.
  std::vector<uint8_t> from_file = tree_with_node("from-file");
  fw().loaded_image()->DeviceHandle = fake::install_volume({{u"x.dtb", from_file}});
  set_options(u"dtb=x.dtb");
  install_pool_table(tovak::EFI_DTB_TABLE_GUID, tree_with_node("from-firmware"));
  UINT64 fdt = 0;
  ASSERT_EQ(run("dtb=x.dtb", &fdt), EFI_SUCCESS);
  EXPECT_TRUE(printed("Using DTB from command line\n"));
  const void *t = reinterpret_cast<const void *>(uintptr_t(fdt));
  EXPECT_GE(fdt_path_offset(t, "/from-file"), 0);
  EXPECT_LT(fdt_path_offset(t, "/from-firmware"), 0);
}

TEST_F(Exit, dtb_word_is_ignored_under_secure_boot) {
  tovak::StubOptions.novamap = 1;
  secure_boot(true);
  fw().loaded_image()->DeviceHandle = fake::install_volume({{u"x.dtb", tree_with_node("from-file")}});
  set_options(u"dtb=x.dtb");
  install_pool_table(tovak::EFI_DTB_TABLE_GUID, tree_with_node("from-firmware"));
  UINT64 fdt = 0;
  ASSERT_EQ(run("dtb=x.dtb", &fdt), EFI_SUCCESS);
  EXPECT_TRUE(printed("ERROR: Ignoring DTB from command line.\n"));
  EXPECT_TRUE(printed("Using DTB from configuration table\n"));
  // The file must not even be opened under secure boot, rather than being loaded and then
  // discarded.
  EXPECT_EQ(fw().calls("File.Open"), 0u);
  const void *t = reinterpret_cast<const void *>(uintptr_t(fdt));
  EXPECT_GE(fdt_path_offset(t, "/from-firmware"), 0);
  const char *args = static_cast<const char *>(fdt_getprop(t, fdt_path_offset(t, "/chosen"), "bootargs", nullptr));
  // Only the stub ignores the word; the command line reaches the kernel unchanged.
  EXPECT_STREQ(args, "dtb=x.dtb");
}

TEST_F(Exit, failures_before_the_exit_release_what_was_taken) {
  struct failure {
    const char *service;
    // The number of the call to fail, counted from 1. AllocatePages fails on its second call, so
    // pages from an earlier one are already held and must be released.
    unsigned call;
    EFI_STATUS want;
    const char *message;
  };
  constexpr failure failures[] = {
      {"GetMemoryMap", 1, EFI_LOAD_ERROR, "ERROR: Unable to retrieve UEFI memory map.\n"},
      {"AllocatePages", 2, EFI_LOAD_ERROR, "ERROR: Unable to allocate memory for new device tree.\n"},
      {"ExitBootServices", 1, EFI_LOAD_ERROR, "ERROR: Exit boot services failed.\n"},
      {"File.Read", 1, EFI_LOAD_ERROR, "ERROR: Failed to load device tree!\n"},
  };
  for (const failure &f : failures) {
    // Each case needs fresh firmware. The reset also makes it necessary to set the system table
    // pointer again and to drop the remembered secure boot mode.
    fw().reset();
    tovak::ST = st();
    tovak::secure_boot_mode_reset();
    std::vector<uint8_t> file = tree_with_node("from-file");
    fw().loaded_image()->DeviceHandle = fake::install_volume({{u"x.dtb", file}});
    set_options(u"dtb=x.dtb");
    void *firmware_tree = install_pool_table(tovak::EFI_DTB_TABLE_GUID, tree_with_node("from-firmware"));
    // Taken after the setup, so blocks that the test itself installed are not counted against the
    // exit stage.
    size_t blocks = fw().pool_blocks();
    fw().fail_at(f.service, f.call, EFI_DEVICE_ERROR);
    UINT64 fdt = 0;
    // The command line is empty, yet the file is still read: the `dtb=` word is taken from the
    // loaded image's options, not from this argument.
    EXPECT_EQ(run("", &fdt), f.want) << f.service;
    EXPECT_TRUE(printed(f.message)) << f.service << ": " << out();
    EXPECT_FALSE(fw().boot_services_exited());
    EXPECT_EQ(table<void>(tovak::EFI_DTB_TABLE_GUID), firmware_tree) << f.service;
    // A refused ExitBootServices leaves the published map as it was: nothing is undone.
    bool refused_exit = std::string(f.service) == "ExitBootServices";
    EXPECT_EQ(published_map() != nullptr, refused_exit) << f.service;
    // `refused_exit` adds 1 as a number: the memory map record is the one block that may remain.
    EXPECT_EQ(fw().pool_blocks(), blocks + refused_exit) << f.service;
    // Pool blocks were counted above, so only page allocations, such as file or tree buffers, are
    // looked for here.
    for (const fake::allocation &a : fw().leaks())
      EXPECT_NE(a.kind, fake::allocation::pages) << f.service << fake::describe(fw().leaks());
  }
}

// ---- PCI DMA stop -----------------------------------------------------------------------------

TEST_F(Exit, pci_dma_stop_spares_displays_and_bus_zero) {
  // The arguments are bus, class and command register. Bit 2 of the command (0x4) is bus
  // mastering, so 0x7 has it on and 0x3 has it off.
  fake::pci_device *root_nic = fake::install_pci_device(0, 0x0200, 0x7);
  fake::pci_device *display = fake::install_pci_device(1, 0x0300, 0x7);
  fake::pci_device *nic = fake::install_pci_device(1, 0x0200, 0x7);
  fake::pci_device *bridge_on = fake::install_pci_device(0, 0x0604, 0x7);
  fake::pci_device *bridge_off = fake::install_pci_device(0, 0x0604, 0x3);
  tovak::pci_bridges_stop_dma();
  // Only the device behind a bridge that is not a display loses its driver. The network card on
  // bus 0 and the display keep both driver and command value.
  EXPECT_EQ(fake::disconnected_controllers(), (std::vector<EFI_HANDLE>{nic->handle}));
  EXPECT_EQ(root_nic->command, 0x7);
  EXPECT_EQ(display->command, 0x7);
  EXPECT_EQ(bridge_on->command, 0x3);
  // Bus mastering is already off here, so the register must not be written at all.
  EXPECT_EQ(bridge_off->command_writes, 0u);
  EXPECT_EQ(fw().pool_blocks(), 0u);
}

TEST_F(Exit, pci_dma_stop_reports_failures_and_goes_on) {
  // The comma operator runs the stop first and then looks at the output. No device is installed
  // yet, so locating the handles fails.
  EXPECT_EQ((tovak::pci_bridges_stop_dma(), printed("ERROR: Failed to locate PCI I/O handles\n")), true);
  fake::pci_device *first = fake::install_pci_device(0, 0x0604, 0x4);
  fake::pci_device *second = fake::install_pci_device(0, 0x0604, 0x4);
  // The failing bridge comes first, so the cleared command of the second proves that the loop goes
  // on after an error.
  first->fail_writes = true;
  tovak::pci_bridges_stop_dma();
  EXPECT_TRUE(printed("ERROR: Failed to disable PCI busmastering\n"));
  EXPECT_EQ(second->command, 0);
}

TEST_F(Exit, early_pci_dma_stop_only_when_asked) {
  tovak::StubOptions.novamap = 1;
  fake::pci_device *bridge = fake::install_pci_device(0, 0x0604, 0x4);
  tovak::StubOptions.disable_early_pci_dma = 1;
  UINT64 fdt = 0;
  ASSERT_EQ(run("", &fdt), EFI_SUCCESS);
  EXPECT_EQ(bridge->command, 0);
}

// ---- hand-over ---------------------------------------------------------------------------------

std::jmp_buf kernel_entered;

TEST_F(Exit, handoff_enters_the_kernel_with_the_new_tree) {
  tovak::StubOptions.novamap = 1;
  tovak::host_cpu = {};
  // Entering the kernel does not come back, so the fake entry jumps out to the `setjmp` below,
  // which then yields 1 and skips the branch. Falling through to FAIL means that the hand-over
  // returned.
  tovak::host_cpu.on_enter_kernel = [] { std::longjmp(kernel_entered, 1); };
  if (setjmp(kernel_entered) == 0) {
    tovak::handoff_to_kernel(fw().image_handle(), fw().loaded_image(), 0x40000000, "quiet");
    FAIL() << "handoff_to_kernel returned";
  }
  EXPECT_TRUE(tovak::host_cpu.entered);
  EXPECT_EQ(tovak::host_cpu.entry, 0x40000000u);
  const void *t = reinterpret_cast<const void *>(uintptr_t(tovak::host_cpu.fdt));
  ASSERT_EQ(fdt_check_header(t), 0);
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(t, fdt_path_offset(t, "/chosen"), "bootargs", nullptr)), "quiet");
}

TEST_F(Exit, handoff_failure_is_reported) {
  // The failure comes before boot services end, which is why the hand-over can still print a
  // message and return a status.
  fw().fail_at("GetMemoryMap", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(tovak::handoff_to_kernel(fw().image_handle(), fw().loaded_image(), 0x40000000, ""), EFI_LOAD_ERROR);
  EXPECT_TRUE(printed("ERROR: Failed to update FDT and exit boot services\n"));
}

}  // namespace
