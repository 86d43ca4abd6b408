// Secure Boot state, the first-stage loader's protocols and the security override.
#include "boot/secure-boot.h"

#include <vector>

#include "efi/device-path.h"
#include "efi/shim.h"
#include "firmware/fake_files.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;

// The firmware's own verification functions, recording how they were called.
struct firmware_hooks {
  // Zeroed again by SetUp before a test body runs, so a count covers the calls of one test.
  int calls = 0;
  const void *this_arg = nullptr;
  const void *path = nullptr;
  void *buffer = nullptr;
  UINTN size = 0;
  // Refusal is the default verdict, so a test that sees EFI_SUCCESS knows the answer came from the
  // validator and not from here.
  EFI_STATUS verdict = EFI_SECURITY_VIOLATION;
};
// EFI protocol functions are bare pointers with no user data, so the fakes have to record into
// globals. fw1 belongs to the state function and fw2 to the one that is given a buffer.
firmware_hooks fw1, fw2;

EFI_STATUS EFIAPI firmware_state_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32, const EFI_DEVICE_PATH_PROTOCOL *f) {
  fw1.calls++;
  fw1.this_arg = This;
  fw1.path = f;
  return fw1.verdict;
}
EFI_STATUS EFIAPI firmware_auth_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *p,
                                     void *buffer, UINTN size, BOOLEAN) {
  fw2.calls++;
  fw2.this_arg = This;
  fw2.path = p;
  fw2.buffer = buffer;
  fw2.size = size;
  return fw2.verdict;
}

struct validator_record {
  int calls = 0;
  const void *ctx = nullptr;
  const void *path = nullptr;
  const void *buffer = nullptr;
  size_t size = 0;
  // False by default, which sends a hook on to the firmware's function unless the test asks for
  // acceptance.
  bool accept = false;
};
validator_record validator_seen;

// Matches the validator type that security_override_install takes. Keeping ctx lets a test check
// that the pointer given at install time comes back unchanged on a later call.
bool recording_validator(const void *ctx, const EFI_DEVICE_PATH *path, const void *buffer, size_t size) {
  validator_seen.calls++;
  validator_seen.ctx = ctx;
  validator_seen.path = path;
  validator_seen.buffer = buffer;
  validator_seen.size = size;
  return validator_seen.accept;
}

struct shim_record {
  int calls = 0;
  const void *buffer = nullptr;
  UINT32 size = 0;
  EFI_STATUS verdict = EFI_SUCCESS;
};
shim_record shim_seen;

EFI_STATUS EFIAPI shim_verify(const void *buffer, UINT32 size) {
  shim_seen.calls++;
  shim_seen.buffer = buffer;
  shim_seen.size = size;
  return shim_seen.verdict;
}

// The protocol structures are members, and tests install their addresses in the fake firmware. The
// override swaps the function pointers inside these very structures, so a test can see hooking and
// unhooking by reading the member.
class SecureBootTest : public supporttest::SupportTest {
 protected:
  EFI_SECURITY_ARCH_PROTOCOL security = {firmware_state_hook};
  EFI_SECURITY2_ARCH_PROTOCOL security2 = {firmware_auth_hook};
  SHIM_LOCK shim_lock = {shim_verify, {}};
  // A lone end node: the length bytes {4, 0} are little-endian 4, the size of the header itself.
  // It is a well-formed path with no nodes before the end.
  EFI_DEVICE_PATH_PROTOCOL path = {END_DEVICE_PATH_TYPE, 0xff, {4, 0}};

  void SetUp() override {
    SupportTest::SetUp();
    fw1 = {};
    fw2 = {};
    validator_seen = {};
    shim_seen = {};
    // This global belongs to the code under test. It is cleared here because a test may finish
    // with the override still installed, as hook_without_its_protocol_halts does, and its saved
    // pointers refer to that test's fixture.
    security_override = {};
  }
};

// The first byte decides. {2, 0} counts as enabled, so a nonzero value other than 1 is enough,
// while {0, 1} does not, although read as a 16-bit little-endian number it would be 256.
TEST_F(SecureBootTest, secure_boot_variable) {
  struct {
    const char *name;
    bool present;
    std::vector<uint8_t> value;
    bool enabled;
  } cases[] = {
      {"absent", false, {}, false}, {"empty", true, {}, false},      {"zero", true, {0}, false},
      {"one", true, {1}, true},     {"two bytes", true, {2, 0}, true}, {"zero then one", true, {0, 1}, false},
  };
  for (auto &c : cases) {
    // The cases share one test body, so the fake firmware is reset by hand. Otherwise the variable
    // stored by one case would still be there for the next.
    fake::fw().reset();
    SetUp();
    if (c.present) fake::fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, c.value);
    EXPECT_EQ(secure_boot_is_enabled(), c.enabled) << c.name;
    EXPECT_TRUE(fake::fw().leaks().empty()) << c.name;
  }
}

// The answers must follow installs and removals made between calls. A result cached from the first
// query, when neither protocol exists, would fail the later checks.
TEST_F(SecureBootTest, shim_protocols_are_looked_up_each_time) {
  EXPECT_FALSE(shim_lock_present());
  EXPECT_FALSE(shim_loader_present());
  // An int can serve as the interface because the test only asks whether the protocol is present.
  int loader = 0;
  EFI_HANDLE h = fake::fw().install_protocol(nullptr, SHIM_LOCK_GUID, &shim_lock);
  EXPECT_TRUE(shim_lock_present());
  EXPECT_FALSE(shim_loader_present());
  fake::fw().install_protocol(h, SHIM_IMAGE_LOADER_GUID, &loader);
  EXPECT_TRUE(shim_loader_present());
  fake::fw().uninstall_protocol(h, SHIM_LOCK_GUID);
  EXPECT_FALSE(shim_lock_present());
}

TEST_F(SecureBootTest, override_asks_the_validator_first) {
  fake::fw().install_protocol(nullptr, EFI_SECURITY_ARCH_PROTOCOL_GUID, &security);
  fake::fw().install_protocol(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2);
  int ctx = 0;
  security_override_install(recording_validator, &ctx);
  // The hooks sit in the firmware's own structures, so callers that already hold a protocol
  // pointer reach them too. The calls below go through those pointers for that reason.
  ASSERT_EQ(security.FileAuthenticationState, security_hook);
  ASSERT_EQ(security2.FileAuthentication, security2_hook);

  // Accepted: the firmware's functions are not called.
  validator_seen.accept = true;
  uint8_t buffer[16] = {};
  EXPECT_EQ(security2.FileAuthentication(&security2, &path, buffer, sizeof buffer, false), EFI_SUCCESS);
  EXPECT_EQ(validator_seen.ctx, &ctx);
  EXPECT_EQ(validator_seen.buffer, buffer);
  EXPECT_EQ(validator_seen.size, sizeof buffer);
  EXPECT_EQ(security.FileAuthenticationState(&security, 0, &path), EFI_SUCCESS);
  EXPECT_EQ(validator_seen.buffer, nullptr);  // the path-only hook offers no bytes
  EXPECT_EQ(validator_seen.size, 0u);
  // With both firmware verdicts still at their refusing default, the two successes above can only
  // be the validator's.
  EXPECT_EQ(fw1.calls + fw2.calls, 0);

  // Refused: exactly the firmware's verdict, with the saved protocol as This.
  validator_seen.accept = false;
  // Made different from fw2's default EFI_SECURITY_VIOLATION, so the status returned shows which
  // firmware function gave it.
  fw1.verdict = EFI_ACCESS_DENIED;
  // A foreign This here, and a null one in the next call, show that the hook ignores its caller's
  // pointer and passes on the protocol saved at install.
  EFI_SECURITY_ARCH_PROTOCOL other = {};
  EXPECT_EQ(security.FileAuthenticationState(&other, 0, &path), EFI_ACCESS_DENIED);
  EXPECT_EQ(fw1.this_arg, &security);
  // Size 7 differs from the 16-byte array, so fw2.size proves that the caller's value is forwarded
  // as given.
  EXPECT_EQ(security2.FileAuthentication(nullptr, &path, buffer, 7, false), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(fw2.this_arg, &security2);
  EXPECT_EQ(fw2.buffer, buffer);
  EXPECT_EQ(fw2.size, 7u);

  security_override_uninstall();
  EXPECT_EQ(security.FileAuthenticationState, firmware_state_hook);
  EXPECT_EQ(security2.FileAuthentication, firmware_auth_hook);
  security_override_uninstall();  // harmless again
  EXPECT_EQ(security2.FileAuthentication, firmware_auth_hook);
}

TEST_F(SecureBootTest, override_hooks_only_what_exists) {
  fake::fw().install_protocol(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2);
  // With one protocol missing, install must still hook the other, and uninstall must cope with the
  // half that was never saved.
  security_override_install(recording_validator, nullptr);
  EXPECT_EQ(security_override.security, nullptr);
  EXPECT_EQ(security_override.original_hook, nullptr);
  EXPECT_EQ(security2.FileAuthentication, security2_hook);
  security_override_uninstall();
  EXPECT_EQ(security2.FileAuthentication, firmware_auth_hook);
  EXPECT_EQ(security.FileAuthenticationState, firmware_state_hook);  // never touched
}

TEST_F(SecureBootTest, hook_without_its_protocol_halts) {
  fake::fw().install_protocol(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2);
  security_override_install(recording_validator, nullptr);
  // Called directly, since no protocol structure points at security_hook here. With no saved
  // protocol there is no firmware function to fall back on, so it asserts rather than returning a
  // verdict.
  EXPECT_HALTS_WITH(security_hook(&security, 0, &path),
                    "@efi_assert: mirvane-boot: Assertion 'security_override.security' failed at "
                    "../src/boot/secure-boot:#@security_hook, halting.");
}

TEST_F(SecureBootTest, shim_verification) {
  uint8_t image[40] = {1, 2, 3};
  // Neither bytes nor path: refused without looking for anything.
  EXPECT_FALSE(shim_verify_validator(nullptr, nullptr, nullptr, 0));
  // Both counts are zero, so the refusal comes before the search for the lock protocol as well as
  // before any file lookup.
  EXPECT_EQ(fake::fw().calls("LocateProtocol") + fake::fw().calls("LocateDevicePath"), 0u);

  // No lock protocol: refused.
  EXPECT_FALSE(shim_verify_validator(nullptr, &path, image, sizeof image));

  fake::fw().install_protocol(nullptr, SHIM_LOCK_GUID, &shim_lock);
  EXPECT_TRUE(shim_verify_validator(nullptr, &path, image, sizeof image));
  EXPECT_EQ(shim_seen.buffer, image);
  EXPECT_EQ(shim_seen.size, sizeof image);
  EXPECT_EQ(fake::fw().calls("LocateDevicePath"), 0u);  // given bytes: no file is read

  // An error status from the protocol must turn into a plain false for the validator's caller.
  shim_seen.verdict = EFI_SECURITY_VIOLATION;
  EXPECT_FALSE(shim_verify_validator(nullptr, &path, image, sizeof image));
  EXPECT_TRUE(fake::fw().leaks().empty());
}

TEST_F(SecureBootTest, shim_verification_reads_the_file_when_given_only_a_path) {
  expect_no_leaks();
  std::vector<uint8_t> addon = {'M', 'Z', 1, 2, 3, 4};
  // The number 7 ties the volume to the path built below; both calls must use the same one for the
  // lookup to find this volume.
  fake::install_volume({{u"EFI\\Images\\a.addon.efi", addon}}, nullptr, 7);
  std::vector<uint8_t> dp = fake::volume_device_path(7);
  // An end node is 4 bytes. Left in place, it would end the path at the volume and the file node
  // after it would never be reached.
  dp.resize(dp.size() - 4);  // drop the end node, then the file's node
  std::vector<uint8_t> file = fake::file_path_node(u"\\EFI\\Images\\a.addon.efi");
  dp.insert(dp.end(), file.begin(), file.end());
  // Points into dp's storage, so dp must not grow or go away while the path is in use.
  auto *path_of_file = reinterpret_cast<const EFI_DEVICE_PATH *>(dp.data());

  fake::fw().install_protocol(nullptr, SHIM_LOCK_GUID, &shim_lock);
  EXPECT_TRUE(shim_verify_validator(nullptr, path_of_file, nullptr, 0));
  EXPECT_EQ(shim_seen.calls, 1);
  // The size alone is compared because the validator loads the file into a buffer of its own,
  // whose address the test does not know.
  EXPECT_EQ(shim_seen.size, addon.size());

  // A path that names no file: refused, nothing verified.
  std::vector<uint8_t> missing = fake::volume_device_path(7);
  missing.resize(missing.size() - 4);
  std::vector<uint8_t> node = fake::file_path_node(u"\\nothing.efi");
  missing.insert(missing.end(), node.begin(), node.end());
  EXPECT_FALSE(shim_verify_validator(nullptr, reinterpret_cast<const EFI_DEVICE_PATH *>(missing.data()), nullptr, 0));
  // Still 1 from the first file: the failed lookup never reached the protocol.
  EXPECT_EQ(shim_seen.calls, 1);
}

}  // namespace
