/*
 * Tests the path from a text description of devices to the binary table of hardware ids, and the
 * firmware blob builder beside it. hwids_parse turns each [device] block into a device with its
 * CHIDs, given directly or computed from the fields, and hwids_serialize writes them as fixed-size
 * records followed by a string pool. The tests read the bytes back at literal offsets, so a change
 * of the record layout must be made here too.
 */
#include "hwids.h"

#include <gtest/gtest.h>

#include "efifw.h"

using namespace tools;

namespace {

// The first device has its CHIDs computed from fields, the second states one outright. The name
// holds a '#' that must survive, since a comment is recognised only at the start of a line, after
// optional spaces.
const char two_devices[] = R"(# two boards
[device]
name = ACME Frob #3
  # an indented comment
compatible = acme,frob3
manufacturer = ACME
family = Frob
product-name = Frob 3
sku = F3-01
baseboard-manufacturer = ACME Boards
baseboard-product = FB3
chid-types = 3 17
edid-panel = ABC0a1b

[device]
type = uefi-fw
fwid = acme-fw
chid = 01234567-89ab-cdef-0123-456789abcdef
)";

// Offsets in a record count from the start of the whole blob, not from the string pool. The memchr
// check makes sure the string ends inside the blob.
std::string string_at(const bytes& b, uint32_t off) {
  const char* p = reinterpret_cast<const char*>(b.data() + off);
  EXPECT_NE(std::memchr(p, 0, b.size() - off), nullptr);
  return p;
}

TEST(Hwids, WritesOneRecordPerChidThenAZeroRecordAndTheStringPool) {
  std::vector<hwid_device> devices;
  status st = hwids_parse(two_devices, "desc", &devices);
  ASSERT_TRUE(st.ok()) << st.message();
  bytes b = hwids_serialize(devices);

  ASSERT_GT(b.size(), 4u * HWID_RECORD_SIZE);
  const char* want_chids[] = {"6f5f4f18-7a36-58c8-8d4c-c112e0b40fe1", "6e306ba1-17d8-5116-a320-28585b5c52b5",
                              "01234567-89ab-cdef-0123-456789abcdef"};
  // Two records come from the first device, for chid-types 3 and 17, and one from the uefi-fw
  // device. The type sits in the top four bits above the record size, so the first word is
  // 0x1000001c for type 1 and 0x2000001c for type 2.
  const uint32_t want_types[] = {1, 1, 2};
  for (unsigned k = 0; k < 3; k++) {
    size_t off = k * HWID_RECORD_SIZE;
    EXPECT_EQ(get_le<uint32_t>(b, off), want_types[k] << 28 | 28) << k;
    guid g;
    std::copy(b.begin() + off + 4, b.begin() + off + 20, g.begin());
    EXPECT_EQ(guid_to_text(g), want_chids[k]) << k;
  }
  EXPECT_EQ(string_at(b, get_le<uint32_t>(b, 20)), "ACME Frob #3");
  EXPECT_EQ(string_at(b, get_le<uint32_t>(b, 24)), "acme,frob3");
  EXPECT_EQ(get_le<uint32_t>(b, 28 + 24), get_le<uint32_t>(b, 24));  // the pool holds each string once
  EXPECT_EQ(get_le<uint32_t>(b, 56 + 20), 0u);                       // no name
  EXPECT_EQ(string_at(b, get_le<uint32_t>(b, 56 + 24)), "acme-fw");
  // Three records of 28 bytes end at 84, so the terminating zero record fills bytes 84 to 111.
  EXPECT_EQ(bytes(b.begin() + 84, b.begin() + 112), bytes(28, 0));
}

// Without a chid-types line the parser tries the types itself and skips those with missing fields,
// whereas a type that is asked for by number and lacks fields is an error, as the refusal cases
// below show.
TEST(Hwids, ComputesEveryTriedTypeWhoseFieldsAreGiven) {
  std::vector<hwid_device> devices;
  ASSERT_TRUE(hwids_parse("[device]\ncompatible = x\nmanufacturer = ACME\nfamily = Frob\n", "d", &devices).ok());
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0].chids.size(), 1u);  // type 11 only: the others need more fields
  chid_fields f;
  f.value[CHID_FIELD_MANUFACTURER] = u"ACME";
  f.value[CHID_FIELD_FAMILY] = u"Frob";
  EXPECT_EQ(devices[0].chids[0], chid_compute(f, 11));
}

// Line numbers count from 1. A device without 'compatible' is reported at its [device] line, not
// where the block ends. The last case differs from the accepted panel id only in its upper-case
// hex digits.
TEST(Hwids, RefusesMalformedDescriptionsNamingTheLine) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "no device"},
      {"compatible = x\n", "d:1: 'key = value' before"},
      {"[device]\nbogus\n", "d:2: expected"},
      {"[device]\ncompatible = x\ncolour = red\nmanufacturer = A\n", "d:3: unknown key 'colour'"},
      {"[device]\nmanufacturer = A\nfamily = F\n", "d:1: device without 'compatible'"},
      {"[device]\ncompatible = x\n", "device without any CHID"},
      {"[device]\ntype = uefi-fw\ncompatible = x\nchid = 01234567-89ab-cdef-0123-456789abcdef\n", "belongs to"},
      {"[device]\ntype = gpu\n", "unknown device type"},
      {"[device]\ncompatible = x\nchid = nope\n", "d:3: 'nope' is not a GUID"},
      {"[device]\ncompatible = x\nmanufacturer = A\nchid-types = 18\n", "not a CHID type"},
      {"[device]\ncompatible = x\nmanufacturer = A\nchid-types = 3\n", "CHID type 3 needs fields"},
      {"[device]\ncompatible = x\nmanufacturer = A\nmanufacturer = B\n", "given twice"},
      {"[device]\ncompatible = x\nmanufacturer = A\nedid-panel = ABC0A1B\n", "edid-panel"},
  };
  for (const auto& c : cases) {
    std::vector<hwid_device> devices;
    status st = hwids_parse(c.text, "d", &devices);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.message().find(c.message), std::string::npos) << c.text << " -> " << st.message();
  }
}

TEST(Efifw, BlobHasHeaderIdAndPayload) {
  bytes blob;
  ASSERT_TRUE(efifw_build("acme-fw", bytes{9, 8, 7}, &blob).ok());
  // A 16-byte header, 8 bytes for "acme-fw" with its NUL, and 3 payload bytes make 27.
  ASSERT_EQ(blob.size(), 16u + 8 + 3);
  EXPECT_EQ(get_le<uint32_t>(blob, 0), 0xFEEDDEADu);
  EXPECT_EQ(get_le<uint32_t>(blob, 4), 16u);
  EXPECT_EQ(get_le<uint32_t>(blob, 8), 8u);  // with the NUL
  EXPECT_EQ(get_le<uint32_t>(blob, 12), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data() + 16)), "acme-fw");
  EXPECT_EQ(blob.back(), 7);
  EXPECT_FALSE(efifw_build("", {}, &blob).ok());
  // The explicit length 3 keeps the NUL inside the id; without it the string would stop at "a".
  EXPECT_FALSE(efifw_build(std::string("a\0b", 3), {}, &blob).ok());
}

}  // namespace
