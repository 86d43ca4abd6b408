// The initrd's LoadFile2 publication: what a reader of the path sees, the eviction of
// earlier publishers, the LoadFile statuses, and withdrawal.
#include <cstring>
#include <vector>

#include "boot/initrd.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;

class InitrdPublishTest : public supporttest::SupportTest {
 protected:
  // Owns the data that initrd() refers to. A registration serves these very bytes, so the vector
  // must not be resized while one exists. The size of 3000 is repeated in an expected log message.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(3000, 0);
  iovec initrd() { return {bytes.data(), bytes.size()}; }

  void SetUp() override {
    SupportTest::SetUp();
    // The pattern repeats only after 256 bytes, because 7 is odd, so data copied from a slightly
    // wrong offset does not compare equal.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7);
  }

  // A reader of the path as the kernel image is one: the handle, the remaining path and
  // the protocol, or nothing.
  struct reader {
    EFI_STATUS status;
    EFI_HANDLE handle = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
    EFI_LOAD_FILE2_PROTOCOL *proto = nullptr;
  };
  // LocateDevicePath moves remaining past the part of the path that it matched, so it starts at
  // the full path on each call. The const_cast only fits the parameter type: the pointer moves and
  // the path is not written.
  reader find() {
    reader r;
    r.remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<InitrdMediaDevicePath *>(&TOVAK_INITRD_MEDIA));
    r.status = bs()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &r.remaining, &r.handle);
    if (r.status == EFI_SUCCESS)
      EXPECT_EQ(bs()->HandleProtocol(r.handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void **>(&r.proto)),
                EFI_SUCCESS);
    return r;
  }

  // An earlier stage's publication: its own copy of the path and a LoadFile2 of its own.
  struct earlier {
    // The path is a copy so that its address differs from the one initrd_register installs.
    // LoadFile stays null, as these tests never read from an earlier publisher.
    InitrdMediaDevicePath path = TOVAK_INITRD_MEDIA;
    EFI_LOAD_FILE2_PROTOCOL proto = {};
    EFI_HANDLE handle = nullptr;
  };
  // The firmware keeps the addresses of both members, so the object must not move afterwards. The
  // tests with many publishers therefore size their vectors up front.
  void publish(earlier *e) {
    e->handle = fake::fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, &e->path);
    fake::fw().install_protocol(e->handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &e->proto);
  }
};

TEST_F(InitrdPublishTest, media_path_bytes) {
  const uint8_t want[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                            0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  // Compares raw memory, so field order, byte order and padding count as well as the values.
  EXPECT_EQ(0, std::memcmp(&TOVAK_INITRD_MEDIA, want, sizeof want));
}

TEST_F(InitrdPublishTest, reader_pulls_the_initrd_and_nothing_after_withdrawal) {
  expect_no_leaks();
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(initrd_register(initrd(), &handle), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);

  reader r = find();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.handle, handle);
  EXPECT_EQ(r.remaining->Type, END_DEVICE_PATH_TYPE);

  // Asks for the size with a null buffer, which is how a reader learns how much to allocate.
  UINTN size = 0;
  EXPECT_EQ(r.proto->LoadFile(r.proto, r.remaining, false, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, bytes.size());

  // The ten spare bytes hold a marker, so a copy that runs past the initrd changes out[3000].
  std::vector<uint8_t> out(bytes.size() + 10, 0xEE);
  // One byte too few must be refused like the size query, with the needed size written back.
  size = bytes.size() - 1;
  EXPECT_EQ(r.proto->LoadFile(r.proto, r.remaining, false, &size, out.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, bytes.size());

  size = out.size();  // more room than needed: exactly the initrd is copied
  EXPECT_EQ(r.proto->LoadFile(r.proto, r.remaining, false, &size, out.data()), EFI_SUCCESS);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(0, std::memcmp(out.data(), bytes.data(), bytes.size()));
  EXPECT_EQ(out[bytes.size()], 0xEE);

  initrd_unregister(handle);
  EXPECT_EQ(find().status, EFI_NOT_FOUND);
  // A handle disappears with its last protocol, so this shows that both protocols were removed.
  EXPECT_FALSE(fake::fw().handle_exists(handle));
}

TEST_F(InitrdPublishTest, load_file_statuses) {
  // Builds the records by hand instead of registering them, so serve can be called with
  // combinations that a registration would not produce.
  InitrdDevice device = {{initrd_loadfile2_serve}, bytes.data(), bytes.size()};
  InitrdDevice empty = {{initrd_loadfile2_serve}, bytes.data(), 0};
  InitrdDevice no_data = {{initrd_loadfile2_serve}, nullptr, 10};
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  std::vector<uint8_t> out(bytes.size());
  UINTN size = out.size();
  struct {
    const char *name;
    InitrdDevice *device;
    EFI_DEVICE_PATH_PROTOCOL *path;
    BOOLEAN boot_policy;
    UINTN *size;
    EFI_STATUS want;
  } cases[] = {
      {"no This", nullptr, &end, false, &size, EFI_INVALID_PARAMETER},
      {"no path", &device, nullptr, false, &size, EFI_INVALID_PARAMETER},
      {"no size", &device, &end, false, nullptr, EFI_INVALID_PARAMETER},
      {"boot policy", &device, &end, true, &size, EFI_UNSUPPORTED},
      {"empty initrd", &empty, &end, false, &size, EFI_NOT_FOUND},
      {"no data", &no_data, &end, false, &size, EFI_NOT_FOUND},
      {"served", &device, &end, false, &size, EFI_SUCCESS},
  };
  for (auto &c : cases) {
    // The table holds a pointer to this one variable and serve may write to it, so each case
    // starts from the full size again.
    size = out.size();
    // The protocol is a member of the record, so a missing device is passed as a plain null and
    // not as the address of a member. The buffer is always given, which makes every case a read
    // and not a size query.
    EXPECT_EQ(initrd_loadfile2_serve(c.device ? &c.device->load_file2 : nullptr, c.path, c.boot_policy, c.size,
                                     out.data()),
              c.want)
        << c.name;
  }
}

TEST_F(InitrdPublishTest, earlier_publisher_is_evicted_but_keeps_its_protocol) {
  log_max_level = LOG_DEBUG;
  earlier e;
  publish(&e);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(initrd_register(initrd(), &handle), EFI_SUCCESS);
  std::string out = fake::fw().output_utf8();
  EXPECT_NE(out.find("@initrd_register: Successfully unregistered previous TOVAK_INITRD_MEDIA device."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("../src/boot/initrd:"), std::string::npos);
  EXPECT_NE(out.find("@initrd_register: Installed new initrd of size 3000."), std::string::npos) << out;
  EXPECT_EQ(find().handle, handle);
  // Eviction takes only the device path from the old handle, which is enough to stop readers from
  // finding it. Its LoadFile2 protocol belongs to the earlier stage and stays installed.
  EXPECT_EQ(fake::fw().protocol_on(e.handle, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(fake::fw().protocol_on(e.handle, EFI_LOAD_FILE2_PROTOCOL_GUID), &e.proto);
  initrd_unregister(handle);
}

TEST_F(InitrdPublishTest, gives_up_after_sixteen_evictions) {
  log_max_level = LOG_DEBUG;
  // Fifteen publishers: the sixteenth attempt finds the path free.
  std::vector<earlier> few(15);
  // Attempts 1 to 15 each find and evict one publisher, and attempt 16 finds none, so the
  // registration succeeds within the limit.
  for (auto &e : few) publish(&e);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(initrd_register(initrd(), &handle), EFI_SUCCESS);
  initrd_unregister(handle);

  // Seventeen: after the sixteenth eviction the path still leads somewhere.
  std::vector<earlier> many(17);
  // One publisher is still on the path after sixteen evictions, so the call gives up and installs
  // nothing.
  for (auto &e : many) publish(&e);
  fake::fw().clear_output();
  handle = nullptr;
  EXPECT_EQ(initrd_register(initrd(), &handle), EFI_DEVICE_ERROR);
  EXPECT_EQ(handle, nullptr);
  // The counter runs through both halves: 15 evictions and one empty lookup in the first, 16
  // evictions in the second.
  EXPECT_EQ(fake::fw().calls("LocateDevicePath"), 16u + 16u);
  EXPECT_NE(fake::fw().output_utf8().find(
                "Unable to free TOVAK_INITRD_MEDIA device path after 16 attempts, giving up."),
            std::string::npos);
}

TEST_F(InitrdPublishTest, failing_firmware_calls_leave_nothing_behind) {
  earlier e;
  struct {
    const char *service;
    // HandleProtocol and the uninstall are reached only when there is a publisher to evict, so
    // those two rows need one.
    bool with_earlier;
    EFI_STATUS fail;
    const char *message;
  } cases[] = {
      {"LocateDevicePath", false, EFI_DEVICE_ERROR, "Failed to locate TOVAK_INITRD_MEDIA device: "},
      {"InstallMultipleProtocolInterfaces", false, EFI_OUT_OF_RESOURCES, "Failed to install new initrd device: "},
      {"HandleProtocol", true, EFI_UNSUPPORTED,
       "Failed to acquire DevicePath protocol on TOVAK_INITRD_MEDIA device: "},
      {"UninstallMultipleProtocolInterfaces", true, EFI_ACCESS_DENIED,
       "Unable to release DevicePath protocol from old handle: "},
  };
  for (auto &c : cases) {
    fake::fw().reset();
    // Run again by hand because the reset also wipes what the fixture had set up in the firmware.
    SetUp();
    log_max_level = LOG_DEBUG;
    if (c.with_earlier) publish(&e);
    fake::fw().fail_at(c.service, 1, c.fail);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(initrd_register(initrd(), &handle), c.fail) << c.service;
    EXPECT_EQ(handle, nullptr) << c.service;
    // Covers the record allocated for the new registration, which has to be freed when installing
    // it fails.
    EXPECT_TRUE(fake::fw().leaks().empty()) << c.service << fake::describe(fake::fw().leaks());
    EXPECT_NE(fake::fw().output_utf8().find(c.message), std::string::npos) << c.service;
  }
}

TEST_F(InitrdPublishTest, unregister_of_nothing_or_a_stuck_registration) {
  initrd_unregister(nullptr);
  EXPECT_EQ(fake::fw().calls("HandleProtocol"), 0u);

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(initrd_register(initrd(), &handle), EFI_SUCCESS);
  // The address of the protocol is also that of the pool block holding the record, which is why
  // the test can ask for its pool type and free it at the end.
  void *device = fake::fw().protocol_on(handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
  // The LoadFile2 protocol cannot be removed: the record stays, since the firmware can
  // still reach it, but it no longer serves the bytes its caller frees next.
  fake::fw().fail_at("UninstallMultipleProtocolInterfaces", 2, EFI_ACCESS_DENIED);
  // Removes the device path with its first uninstall and the LoadFile2 protocol with its second,
  // and it is the second that fails here.
  initrd_unregister(handle);
  EXPECT_EQ(fake::fw().protocol_on(handle, EFI_LOAD_FILE2_PROTOCOL_GUID), device);
  EXPECT_TRUE(fake::fw().pool_type(device).has_value());
  auto *proto = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(device);
  // Asks the record that stayed behind for its size. It must answer as if it had no initrd,
  // because the caller is free to release the bytes after unregistering.
  UINTN size = 0;
  EXPECT_EQ(proto->LoadFile(proto, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<InitrdMediaDevicePath *>(
                                       &TOVAK_INITRD_MEDIA)),
                            false, &size, nullptr),
            EFI_NOT_FOUND);
  // Does by hand what the failed removal left undone, and in this order: the firmware must let go
  // of the protocol before its memory is freed.
  fake::fw().uninstall_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
  mirvane::free(device);

  // Without its record nothing more can be removed, but the path no longer leads to it.
  ASSERT_EQ(initrd_register(initrd(), &(handle = nullptr)), EFI_SUCCESS);
  device = fake::fw().protocol_on(handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
  // Keeps unregister from getting at the record through the handle, so it can neither remove the
  // LoadFile2 protocol nor free the record.
  fake::fw().fail_at("HandleProtocol", 1, EFI_UNSUPPORTED);
  initrd_unregister(handle);
  EXPECT_EQ(find().status, EFI_NOT_FOUND);
  EXPECT_EQ(fake::fw().protocol_on(handle, EFI_LOAD_FILE2_PROTOCOL_GUID), device);
  fake::fw().uninstall_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
  mirvane::free(device);
}

}  // namespace
