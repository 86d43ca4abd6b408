// The main flow: the tables published before the hand-over and the SetVirtualAddressMap
// decision.
#include <csetjmp>

#include "arch/host.h"
#include "config.h"
#include "eventlog.h"
#include "firmware/fake_device_path.h"
#include "firmware/fake_smbios.h"
#include "firmware/fake_tcg2.h"
#include "initrd.h"
#include "efi/load-file.h"
#include "main.h"
#include "memmap.h"
#include "random-seed.h"
#include "stub_fixture.h"

namespace {

using fake::fw;

constexpr EFI_GUID MEMRESERVE_TABLE_GUID = {0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// Filled by setjmp in boot() and used by the hook that SetUp installs. The jump is valid only
// while boot() is still on the stack, so a test that expects to reach the kernel must go through
// boot().
std::jmp_buf kernel_entered;

// Answers the usual two-call pattern: a null or too small buffer gets the needed size, 5, and
// EFI_BUFFER_TOO_SMALL; a large enough one gets the bytes. The 5 comes back as the size in the
// published InitrdTable.
EFI_STATUS EFIAPI serve_initrd(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *size,
                               void *buffer) {
  static const uint8_t initrd[5] = {'c', 'p', 'i', 'o', '!'};
  if (!buffer || *size < sizeof(initrd)) {
    *size = sizeof(initrd);
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, initrd, sizeof(initrd));
  return EFI_SUCCESS;
}

class Main : public StubTest {
 protected:
  EFI_LOAD_FILE2_PROTOCOL load_file = {serve_initrd};
  fake::device_path initrd_path;
  char cmdline[8] = "quiet";

  void SetUp() override {
    StubTest::SetUp();
    tovak::host_cpu = {};
    // Control leaves stub_main here and lands in boot(), so nothing after the kernel entry runs
    // and the test can inspect what was published up to then.
    tovak::host_cpu.on_enter_kernel = [] { std::longjmp(kernel_entered, 1); };
  }
  // Both protocols must sit on one handle: the null handle makes the firmware create one, and the
  // second install reuses it, so a search by device path leads to the load-file protocol.
  void serve_an_initrd() {
    initrd_path.vendor_media(tovak::TOVAK_EFI_INITRD_MEDIA_GUID);
    EFI_HANDLE h = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, initrd_path.get());
    fw().install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);
  }
  // Runs stub_main; true when it entered the kernel.
  bool boot() {
    // setjmp gives 0 on the direct call and 1 when the hook jumps back, so a plain return from
    // stub_main means the hand-over failed.
    if (setjmp(kernel_entered) == 0) {
      tovak::stub_main(fw().image_handle(), fw().loaded_image(), 0x40000000, cmdline);
      return false;
    }
    return true;
  }
};

TEST_F(Main, publishes_every_table_and_enters_the_kernel) {
  fake::install_tcg2();
  fake::tcg2_log_event(0, 8, {1, 2, 3});  // a firmware event
  fw().install_rng();
  serve_an_initrd();
  ASSERT_TRUE(boot()) << out();
  EXPECT_TRUE(tovak::StubOptions.novamap) << "no SMBIOS processor record";
  EXPECT_EQ(fw().calls("SetVirtualAddressMap"), 0u);

  auto *reserve = table<uint8_t>(MEMRESERVE_TABLE_GUID);
  ASSERT_NE(reserve, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(reserve, reserve + 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(table<tovak::RandomSeedTable>(tovak::RANDOM_SEED_TABLE_GUID)->size, 32u);
  EXPECT_EQ(table<tovak::InitrdTable>(tovak::TOVAK_EFI_INITRD_MEDIA_GUID)->size, 5u);
  EXPECT_NE(table<void>(tovak::MEMORY_MAP_TABLE_GUID), nullptr);

  // The log is copied before the initrd is measured: that event is a final event.
  auto *log = table<tovak::EventLogTable>(tovak::EVENT_LOG_TABLE_GUID);
  ASSERT_NE(log, nullptr);
  // With one 32-byte digest, the firmware's event takes 12 bytes of header, 2 + 32 of digest, 4 of
  // size and 3 of data, which makes 53.
  EXPECT_EQ(log->size, 65u + 53) << "the Spec ID event and the firmware's event";
  ASSERT_EQ(fake::tcg2_events().size(), 1u);
  EXPECT_EQ(fake::tcg2_final_events()->NumberOfEvents, 1u);
  EXPECT_TRUE(fw().boot_services_exited());
}

TEST_F(Main, runtime_properties_can_rule_out_the_virtual_map) {
  struct case_ {
    const char *name;
    bool table;
    uint32_t supported;
    bool want_virtual_map;
  };
  // The two table rows differ in bit 7: 0x80 has just that bit, 0x7f has the seven below it. A
  // missing table counts as support.
  constexpr case_ cases[] = {
      {"no_table", false, 0, true},
      {"set_virtual_address_map_supported", true, 0x80, true},
      {"not_supported", true, 0x7f, false},
  };
  for (const case_ &c : cases) {
    fw().reset();
    tovak::ST = st();
    // Options outlive a boot, and a novamap set in one round would decide the next.
    tovak::StubOptions = {};
    // This processor version makes the quirk check leave novamap off, so the properties table
    // alone decides each case.
    fake::install_smbios({fake::smbios_processor(0, "eMAG 8180")});
    if (c.table) {
      tovak::EFI_RT_PROPERTIES_TABLE props = {1, 8, c.supported};
      std::vector<uint8_t> bytes(8);
      memcpy(bytes.data(), &props, 8);
      install_pool_table(tovak::EFI_RT_PROPERTIES_TABLE_GUID, bytes);
    }
    ASSERT_TRUE(boot()) << c.name;
    EXPECT_EQ(fw().virtual_address_map().has_value(), c.want_virtual_map) << c.name;
  }
}

TEST_F(Main, memreserve_failures_only_print) {
  struct failure {
    const char *service;
    unsigned call;
    const char *message;
  };
  // Without a GOP the screen-information record is allocated, installed and withdrawn
  // first.
  constexpr failure failures[] = {
      {"AllocatePool", 2, "ERROR: Failed to allocate memreserve entry!\n"},
      {"InstallConfigurationTable", 3, "ERROR: Failed to install memreserve config table!\n"},
  };
  for (const failure &f : failures) {
    fw().reset();
    tovak::ST = st();
    tovak::StubOptions = {};
    tovak::StubOptions.noinitrd = 1;
    // Without RNG, TCG2 or initrd the memreserve entry is the flow's next allocation and
    // table.
    fw().fail_at(f.service, f.call, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(boot()) << f.service;
    EXPECT_TRUE(printed(f.message)) << f.service << ": " << out();
    EXPECT_EQ(table<void>(MEMRESERVE_TABLE_GUID), nullptr);
  }
}

// Unlike the memreserve failures, a failing memory map stops the boot: stub_main returns and the
// kernel is not entered.
TEST_F(Main, failed_handoff_returns_its_status) {
  fw().fail_at("GetMemoryMap", 1, EFI_DEVICE_ERROR);
  tovak::StubOptions.noinitrd = 1;
  EXPECT_FALSE(boot());
  EXPECT_TRUE(printed("ERROR: Failed to update FDT and exit boot services\n"));
}

}  // namespace
