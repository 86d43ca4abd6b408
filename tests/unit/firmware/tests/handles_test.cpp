// The handle and protocol database.
#include "firmware/fake_firmware.h"

namespace {

using fake::fw;

// Tests the handle and protocol database through the boot services, with two made-up GUIDs and
// addresses of local integers as interfaces. Protocols are installed on handles, found by GUID, by
// handle or by device path, and removed again, and a handle lives only as long as it carries a
// protocol. The calls on several protocols must leave a handle untouched when one pair fails. The
// device path tests at the end build their paths with fake::device_path and install the raw
// pointers.
constexpr EFI_GUID guid_a = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID guid_b = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

class Handles : public fake::FirmwareTest {};

TEST_F(Handles, install_lookup_uninstall) {
  int a = 1, b = 2;
  EFI_HANDLE h = nullptr;
  // A null handle asks for a new one, which is written back to h; later calls add to that handle.
  ASSERT_EQ(bs()->InstallProtocolInterface(&h, &guid_a, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  // A handle holds one interface per GUID, so a second is refused even with a different pointer.
  EXPECT_EQ(bs()->InstallProtocolInterface(&h, &guid_a, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->InstallProtocolInterface(&h, &guid_b, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);

  void *got = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(h, &guid_b, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &b);
  ASSERT_EQ(bs()->OpenProtocol(h, &guid_a, &got, fw().image_handle(), nullptr,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(got, &a);
  // This attribute only asks whether the protocol is there, so no place for the interface is
  // needed.
  EXPECT_EQ(bs()->OpenProtocol(h, &guid_a, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->OpenProtocol(h, &guid_a, &got, fw().image_handle(), nullptr, 0), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->LocateProtocol(&guid_b, nullptr, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &b);

  // Removal needs the same interface pointer that was installed, not only the GUID.
  EXPECT_EQ(bs()->UninstallProtocolInterface(h, &guid_a, &b), EFI_NOT_FOUND) << "wrong interface";
  ASSERT_EQ(bs()->UninstallProtocolInterface(h, &guid_a, &a), EFI_SUCCESS);
  // The handle still exists through guid_b, so the error is EFI_UNSUPPORTED. Once the handle
  // itself is gone, the same kind of call returns EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs()->HandleProtocol(h, &guid_a, &got), EFI_UNSUPPORTED);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(bs()->UninstallProtocolInterface(h, &guid_b, &b), EFI_SUCCESS);
  EXPECT_FALSE(fw().handle_exists(h)) << "a handle goes with its last protocol";
  EXPECT_EQ(bs()->HandleProtocol(h, &guid_b, &got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->LocateProtocol(&guid_b, nullptr, &got), EFI_NOT_FOUND);
}

TEST_F(Handles, install_multiple_is_all_or_nothing) {
  int a = 1, b = 2;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &guid_a, &a, nullptr), EFI_SUCCESS);
  // guid_b would install, then guid_a collides: guid_b must be rolled back.
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &guid_b, &b, &guid_a, &a, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw().protocol_on(h, guid_b), nullptr);
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&h, &guid_b, &b, nullptr), EFI_SUCCESS);

  // Uninstall of a pair that is not there puts back what it already removed.
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(h, &guid_a, &a, &guid_b, &a, nullptr),
            EFI_INVALID_PARAMETER);
  // The guid_a pair was removed first and the guid_b pair then failed, because b and not a is
  // installed there.
  EXPECT_EQ(fw().protocol_on(h, guid_a), &a);
  ASSERT_EQ(bs()->UninstallMultipleProtocolInterfaces(h, &guid_a, &a, &guid_b, &b, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(fw().handle_exists(h));
}

TEST_F(Handles, locate_handle_buffer_is_pool_the_caller_frees) {
  expect_no_leaks();
  int x = 0;
  // Both handles carry the same interface, which is allowed; the lists below return them in
  // creation order.
  EFI_HANDLE h1 = fw().install_protocol(nullptr, guid_a, &x);
  EFI_HANDLE h2 = fw().install_protocol(nullptr, guid_a, &x);
  UINTN n = 0;
  EFI_HANDLE *list = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &guid_a, nullptr, &n, &list), EFI_SUCCESS);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(list[0], h1);
  EXPECT_EQ(list[1], h2);
  // The type shows that the list came from the fake pool, so the caller has to release it with
  // FreePool.
  EXPECT_EQ(fw().pool_type(list), EfiBootServicesData);
  EXPECT_EQ(bs()->FreePool(list), EFI_SUCCESS);
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &guid_b, nullptr, &n, &list), EFI_NOT_FOUND);
  ASSERT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &list), EFI_SUCCESS);
  EXPECT_EQ(n, 4u) << "image, console and the two new handles";
  EXPECT_EQ(bs()->FreePool(list), EFI_SUCCESS);

  // LocateHandle counts in bytes, not handles. The first call replaces 0 with the needed size, and
  // the second passes that value back.
  UINTN size = 0;
  EFI_HANDLE one[2];
  ASSERT_EQ(bs()->LocateHandle(ByProtocol, &guid_a, nullptr, &size, one), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  ASSERT_EQ(bs()->LocateHandle(ByProtocol, &guid_a, nullptr, &size, one), EFI_SUCCESS);
  EXPECT_EQ(one[1], h2);
}

TEST_F(Handles, image_handle_carries_loaded_image) {
  void *li = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(fw().image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li), EFI_SUCCESS);
  EXPECT_EQ(li, fw().loaded_image());
  EXPECT_EQ(bs()->ConnectController(fw().image_handle(), nullptr, nullptr, 1), EFI_NOT_FOUND) << "no drivers";
  EXPECT_EQ(bs()->DisconnectController(fw().image_handle(), nullptr, nullptr), EFI_SUCCESS);
}

} // namespace

#include "firmware/fake_device_path.h"

namespace {

constexpr EFI_GUID part = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};

TEST_F(Handles, locate_device_path_takes_the_longest_whole_node_prefix) {
  int x = 0;
  // The database is given raw pointers from get(), so these objects stay in scope for all the
  // lookups.
  fake::device_path bus, disk, other, vendor;
  bus.pci(0, 1);
  disk.pci(0, 1).hard_drive(1, 2048, 4096, part);
  other.pci(0, 2);
  vendor.vendor_hw(guid_b);
  EFI_HANDLE h_bus = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, bus.get());
  // A handle is a candidate only if it has both a device path and the protocol searched for, hence
  // guid_a next to the path.
  fw().install_protocol(h_bus, guid_a, &x);
  EFI_HANDLE h_disk = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, disk.get());
  fw().install_protocol(h_disk, guid_a, &x);
  fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, other.get()); // lacks guid_a
  // Its path is a single vendor node without data. The last case adds one data byte to that node,
  // so the whole-node comparison must fail although the GUID agrees.
  EFI_HANDLE h_vendor = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, vendor.get());
  fw().install_protocol(h_vendor, guid_a, &x);

  struct lookup {
    const char *name;
    fake::device_path path;
    EFI_HANDLE want;
    size_t rest; // bytes of the caller's path left after the match, end node included
  };
  // Extends a copy of the disk's path by a file node, as a boot loader would name a file on that
  // disk.
  fake::device_path file_on_disk = fake::device_path().append(disk).file(u"\\a");
  // Shares the PCI node with the disk but names partition 2, so only the bus path matches
  // completely.
  fake::device_path second_partition = fake::device_path().pci(0, 1).hard_drive(2, 0, 1, part);
  // The file node is a 4-byte header and 6 bytes of text, "\a" with its terminator in 2-byte
  // units; with the 4-byte end node 14 bytes remain. For the other partition the 42-byte hard
  // drive node and the end node remain, 46 in all. An exact match leaves just the end node.
  lookup cases[] = {
      {"file on the disk", file_on_disk, h_disk, 4 + 6 + 4},
      {"exact", disk, h_disk, 4},
      {"other partition falls back to the bus", second_partition, h_bus, 42 + 4},
      {"handle without the protocol", fake::device_path().pci(0, 2).file(u"\\a"), nullptr, 0},
      {"only the first instance counts", fake::device_path().pci(0, 3).end_instance().append(disk), nullptr, 0},
      {"a longer node is not a prefix", fake::device_path().vendor_hw(guid_b, {1}), nullptr, 0},
  };
  for (lookup &c : cases) {
    // LocateDevicePath moves p past the matched nodes, so start keeps the original position for
    // comparison.
    EFI_DEVICE_PATH_PROTOCOL *start = c.path.get(), *p = start;
    EFI_HANDLE h = nullptr;
    EFI_STATUS st = bs()->LocateDevicePath(&guid_a, &p, &h);
    if (!c.want) {
      EXPECT_EQ(st, EFI_NOT_FOUND) << c.name;
      // A failed lookup must leave the caller's pointer where it was.
      EXPECT_EQ(p, start) << c.name;
      continue;
    }
    ASSERT_EQ(st, EFI_SUCCESS) << c.name;
    EXPECT_EQ(h, c.want) << c.name;
    // The distance p moved is the matched prefix; taken from the total size, it gives the bytes
    // still unmatched.
    EXPECT_EQ(c.path.size() - size_t(reinterpret_cast<uint8_t *>(p) - reinterpret_cast<uint8_t *>(start)), c.rest)
        << c.name;
  }
}

TEST_F(Handles, install_multiple_refuses_a_second_handle_with_the_same_device_path) {
  fake::device_path a, b;
  a.pci(0, 1);
  b.pci(0, 1); // same bytes, other storage
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&h1, &EFI_DEVICE_PATH_PROTOCOL_GUID, a.get(), nullptr),
            EFI_SUCCESS);
  // The paths are compared by content, so the different address of b does not help.
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&h2, &EFI_DEVICE_PATH_PROTOCOL_GUID, b.get(), nullptr),
            EFI_ALREADY_STARTED);
  // The refusal comes without creating a handle, so h2 keeps its null.
  EXPECT_EQ(h2, nullptr);
}

} // namespace
