// Configuration tables and EFI variables.
#include "firmware/fake_state.h"

#include <cstring>

namespace {

using fake::fw;

// Checks the fake firmware's configuration table list and its variable services, both the statuses
// returned and the state left behind. Table tests install through bs() and read back from the
// system table, including its checksum. Variable tests mix two routes: rt() is the interface under
// test, while fw() plants, inspects or protects variables directly. A variable is found by name
// and GUID together, so the same name under the other GUID is a different variable.
constexpr EFI_GUID guid_a = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID guid_b = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr UINT32 bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 nv_bs_rt = EFI_VARIABLE_NON_VOLATILE | bs_rt;

class Tables : public fake::FirmwareTest {
 protected:
  // The header checksum is computed with its own CRC32 field zeroed; a copy is used so that the
  // live table stays unchanged.
  bool crc_matches() {
    EFI_SYSTEM_TABLE copy = *st();
    copy.Hdr.CRC32 = 0;
    UINT32 crc = 0;
    EXPECT_EQ(bs()->CalculateCrc32(&copy, sizeof copy, &crc), EFI_SUCCESS);
    return crc == st()->Hdr.CRC32;
  }
};
class Variables : public fake::FirmwareTest {};

TEST_F(Tables, install_replace_remove_show_in_system_table) {
  int t1 = 0, t2 = 0, t3 = 0;
  ASSERT_EQ(bs()->InstallConfigurationTable(&guid_a, &t1), EFI_SUCCESS);
  ASSERT_EQ(bs()->InstallConfigurationTable(&guid_b, &t2), EFI_SUCCESS);
  // guid_a is installed again, so its entry is replaced in place: the count stays 2 and index 0
  // now points at t3.
  ASSERT_EQ(bs()->InstallConfigurationTable(&guid_a, &t3), EFI_SUCCESS);
  ASSERT_EQ(st()->NumberOfTableEntries, 2u);
  EXPECT_TRUE(crc_matches());
  EXPECT_EQ(st()->ConfigurationTable[0].VendorTable, &t3);
  EXPECT_EQ(fw().configuration_table(guid_b), &t2);
  ASSERT_EQ(bs()->InstallConfigurationTable(&guid_a, nullptr), EFI_SUCCESS);
  ASSERT_EQ(st()->NumberOfTableEntries, 1u);
  EXPECT_TRUE(efi_guid_equal(st()->ConfigurationTable[0].VendorGuid, guid_b));
  EXPECT_EQ(bs()->InstallConfigurationTable(&guid_a, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->InstallConfigurationTable(nullptr, &t1), EFI_INVALID_PARAMETER);
}

TEST_F(Variables, get_reports_size_attributes_and_absence) {
  ASSERT_EQ(rt()->SetVariable(u"Foo", &guid_a, nv_bs_rt, 3, "abc"), EFI_SUCCESS);
  UINT32 attr = 0;
  UINTN size = 1;
  char buf[8] = {};
  ASSERT_EQ(rt()->GetVariable(u"Foo", &guid_a, &attr, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(attr, nv_bs_rt);
  // size was set to 3 by the refused call, so the retry fits. The three stored bytes have no
  // terminator; the zeroed buf supplies it.
  ASSERT_EQ(rt()->GetVariable(u"Foo", &guid_a, &attr, &size, buf), EFI_SUCCESS);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(rt()->GetVariable(u"Foo", &guid_b, &attr, &size, buf), EFI_NOT_FOUND);
  EXPECT_EQ(rt()->GetVariable(u"Foo", &guid_a, nullptr, nullptr, buf), EFI_INVALID_PARAMETER);
}

TEST_F(Variables, set_rules) {
  struct set_case {
    const char *name;
    UINT32 attributes;
    UINTN size;
    EFI_STATUS want;
    const char *after; // contents afterwards, nullptr = gone
  };
  // Each case starts from Foo = "abc" with nv_bs_rt.
  const set_case cases[] = {
      {"replace", nv_bs_rt, 2, EFI_SUCCESS, "xy"},
      {"append", nv_bs_rt | EFI_VARIABLE_APPEND_WRITE, 2, EFI_SUCCESS, "abcxy"},
      {"append nothing", nv_bs_rt | EFI_VARIABLE_APPEND_WRITE, 0, EFI_SUCCESS, "abc"},
      {"delete by size 0", nv_bs_rt, 0, EFI_SUCCESS, nullptr},
      {"delete by no access", 0, 2, EFI_SUCCESS, nullptr},
      {"other attributes", bs_rt, 2, EFI_INVALID_PARAMETER, "abc"},
      {"runtime without boot access", EFI_VARIABLE_RUNTIME_ACCESS, 2, EFI_INVALID_PARAMETER, "abc"},
      {"authenticated", nv_bs_rt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 2, EFI_UNSUPPORTED,
       "abc"},
  };
  for (const set_case &c : cases) {
    // Restores the starting value, since earlier rows replace, extend or delete it. With size 2
    // the data is xy, so appending gives abcxy; size 0 deletes unless the append flag is set.
    fw().put_variable(u"Foo", guid_a, nv_bs_rt, {'a', 'b', 'c'});
    EXPECT_EQ(rt()->SetVariable(u"Foo", &guid_a, c.attributes, c.size, "xy"), c.want) << c.name;
    auto v = fw().get_variable(u"Foo", guid_a);
    if (!c.after) {
      EXPECT_FALSE(v) << c.name;
      continue;
    }
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(std::string(v->data.begin(), v->data.end()), c.after) << c.name;
    // The append flag is a request, not a stored attribute, and a refused write must leave the old
    // attributes.
    EXPECT_EQ(v->attributes, nv_bs_rt) << c.name;
  }
  EXPECT_EQ(rt()->SetVariable(u"Gone", &guid_a, nv_bs_rt, 0, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(rt()->SetVariable(u"", &guid_a, nv_bs_rt, 1, "x"), EFI_INVALID_PARAMETER);
  fw().protect_variable(u"Foo", guid_a);
  // The attributes match the stored ones, so protection is the only reason left to refuse.
  EXPECT_EQ(rt()->SetVariable(u"Foo", &guid_a, nv_bs_rt, 1, "x"), EFI_WRITE_PROTECTED);
}

TEST_F(Variables, enumeration_walks_all_and_asks_for_room) {
  fw().put_variable(u"A", guid_a, bs_rt, {1});
  fw().put_variable(u"LongerName", guid_b, bs_rt, {2});
  CHAR16 name[16] = {};
  EFI_GUID vendor{};
  UINTN size = sizeof name;
  ASSERT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"A");
  // Four bytes hold A and its terminator, but LongerName needs 11 characters of 2 bytes, 22 in
  // all. The refusal must leave name and vendor alone, because the retry continues from them.
  size = 4;
  ASSERT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"LongerName"));
  ASSERT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"LongerName");
  EXPECT_TRUE(efi_guid_equal(vendor, guid_b));
  size = sizeof name;
  EXPECT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_NOT_FOUND);
  std::memcpy(name, u"Nope", sizeof u"Nope");
  EXPECT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_INVALID_PARAMETER);
}

TEST_F(Variables, boot_only_variables_vanish_after_exit) {
  fw().put_variable(u"Boot", guid_a, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  fw().put_variable(u"Run", guid_a, bs_rt, {2});
  // Sets the state directly instead of calling ExitBootServices; from here on a variable needs
  // runtime access to be found or created.
  fw().state().exited = true;
  UINTN size = 8;
  uint8_t buf[8];
  EXPECT_EQ(rt()->GetVariable(u"Boot", &guid_a, nullptr, &size, buf), EFI_NOT_FOUND);
  EXPECT_EQ(rt()->GetVariable(u"Run", &guid_a, nullptr, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(rt()->SetVariable(u"New", &guid_a, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, buf), EFI_INVALID_PARAMETER);
}

} // namespace
