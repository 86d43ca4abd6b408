// ExitBootServices and SetVirtualAddressMap.
#include "firmware/fake_firmware.h"

#include <vector>

namespace {

using fake::fw;

// Follows the guest's way out of boot services: read the memory map, pass its key to
// ExitBootServices, then hand over virtual addresses. current_key does the usual two-step read,
// first for the size and then for the map, and keeps the bytes in map_, a host vector, because a
// fake pool allocation between the calls would change the map. The tests make keys stale, request
// failures, and check what remains reachable after a successful exit.
class Exit : public fake::FirmwareTest {
 protected:
  UINTN current_key() {
    UINTN size = 0, key = 0, dsize = 0;
    UINT32 ver = 0;
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &dsize, &ver), EFI_BUFFER_TOO_SMALL);
    map_.resize(size);
    EXPECT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map_.data()), &key, &dsize, &ver),
              EFI_SUCCESS);
    return key;
  }
  std::vector<uint8_t> map_;
};

TEST_F(Exit, stale_key_is_refused_and_fresh_key_exits) {
  // Kept because a successful exit clears the table's pointer, and the Stall at the end still
  // needs one.
  EFI_BOOT_SERVICES *boot = bs();
  UINTN key = current_key();
  void *p = nullptr;
  ASSERT_EQ(boot->AllocatePool(EfiLoaderData, 16, &p), EFI_SUCCESS); // changes the map
  EXPECT_EQ(boot->ExitBootServices(fw().image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw().boot_services_exited());
  // The allocation made the first key stale, so the map is read again with nothing allocated
  // before the exit.
  key = current_key();
  ASSERT_EQ(boot->ExitBootServices(fw().image_handle(), key), EFI_SUCCESS);
  EXPECT_TRUE(fw().boot_services_exited());
  EXPECT_EQ(fw().exit_boot_services_key(), key);
  EFI_SYSTEM_TABLE *t = st();
  EXPECT_EQ(t->BootServices, nullptr);
  EXPECT_EQ(t->ConOut, nullptr);
  EXPECT_EQ(t->ConIn, nullptr);
  EXPECT_EQ(t->ConsoleOutHandle, nullptr);
  EXPECT_NE(t->RuntimeServices, nullptr);

  EXPECT_EQ(boot->Stall(1), EFI_UNSUPPORTED) << "boot services are gone";
  EXPECT_EQ(fw().problems().size(), 1u);
  fw().clear_problems();
}

TEST_F(Exit, requested_first_failure_changes_the_key) {
  fw().fail_next_exit_boot_services();
  // Read after the request, so the key is current and the first refusal comes from the request
  // alone.
  UINTN key = current_key();
  EXPECT_EQ(bs()->ExitBootServices(fw().image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_NE(fw().map_key(), key);
  // The requested failure changed the map key, so the old one is now refused as stale. A guest
  // must read the map again before each retry.
  EXPECT_EQ(bs()->ExitBootServices(fw().image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->ExitBootServices(fw().image_handle(), current_key()), EFI_SUCCESS);
}

TEST_F(Exit, requested_failures_can_repeat) {
  fw().fail_next_exit_boot_services(2);
  // A fresh key for each attempt rules out staleness, leaving the two requested failures as the
  // only reason to refuse.
  EXPECT_EQ(bs()->ExitBootServices(fw().image_handle(), current_key()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->ExitBootServices(fw().image_handle(), current_key()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->ExitBootServices(fw().image_handle(), current_key()), EFI_SUCCESS);
}

TEST_F(Exit, exit_event_notifies_before_services_go) {
  static bool had_boot_services;
  had_boot_services = false;
  EFI_EVENT ev = nullptr;
  // The callback stores whether the BootServices pointer is non-null at that moment, which proves
  // that it runs before the tables are cleared.
  ASSERT_EQ(bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK,
                              [](EFI_EVENT, void *) { had_boot_services = fw().system_table()->BootServices; },
                              nullptr, &ev),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->ExitBootServices(fw().image_handle(), current_key()), EFI_SUCCESS);
  EXPECT_TRUE(had_boot_services);
}

TEST_F(Exit, virtual_map_must_cover_runtime_ranges_and_is_taken_once) {
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
  for (const EFI_MEMORY_DESCRIPTOR &d : fw().memory_map())
    if (d.Attribute & EFI_MEMORY_RUNTIME) runtime.push_back(d);
  ASSERT_EQ(runtime.size(), 3u) << "MMIO, runtime code, runtime data";
  // Adds a fixed offset to each range, so physical 0x1000 would map to 0xffff000000001000.
  for (EFI_MEMORY_DESCRIPTOR &d : runtime) d.VirtualStart = d.PhysicalStart + 0xffff000000000000ull;
  UINTN size = runtime.size() * sizeof runtime[0];

  EXPECT_EQ(rt()->SetVirtualAddressMap(size, sizeof runtime[0], 1, runtime.data()), EFI_UNSUPPORTED)
      << "only after ExitBootServices";
  ASSERT_EQ(bs()->ExitBootServices(fw().image_handle(), current_key()), EFI_SUCCESS);
  // Leaves out the last descriptor, so one runtime range has no mapping. This refusal, like the
  // wrong version below, does not use up the single allowed call.
  EXPECT_EQ(rt()->SetVirtualAddressMap(size - sizeof runtime[0], sizeof runtime[0], 1, runtime.data()),
            EFI_NO_MAPPING);
  EXPECT_EQ(rt()->SetVirtualAddressMap(size, sizeof runtime[0], 2, runtime.data()), EFI_INVALID_PARAMETER);
  ASSERT_EQ(rt()->SetVirtualAddressMap(size, sizeof runtime[0], 1, runtime.data()), EFI_SUCCESS);
  auto vm = fw().virtual_address_map();
  ASSERT_TRUE(vm);
  ASSERT_EQ(vm->descriptors.size(), 3u);
  EXPECT_EQ(vm->descriptors[2].VirtualStart, runtime[2].VirtualStart);
  // The same arguments succeeded just before; only the earlier success makes them fail now.
  EXPECT_EQ(rt()->SetVirtualAddressMap(size, sizeof runtime[0], 1, runtime.data()), EFI_UNSUPPORTED);
}

} // namespace
