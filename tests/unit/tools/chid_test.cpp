/*
 * Checks the SHA-1, CHID and GUID helpers against fixed expected values. Raw SMBIOS text is
 * decoded into fields, chid_compute hashes the fields that a CHID type selects, and guid_to_text
 * gives the text compared here. The hash, the GUID byte order and the string decoding also have
 * tests of their own, so a wrong CHID can be traced to the stage that broke.
 */
#include "chid.h"

#include <gtest/gtest.h>

#include "sha1.h"

using namespace tools;

namespace {

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  // Two hex digits and the NUL that snprintf adds.
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST(Sha1, MatchesPublishedDigests) {
  struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh hasher. The million-byte input is 142857 pieces of 7 bytes and a
    // last piece of 1.
    sha1 h;
    // Fed in uneven pieces, so block boundaries fall inside update calls.
    for (size_t off = 0; off < c.input.size(); off += 7) h.update(c.input.data() + off, std::min<size_t>(7, c.input.size() - off));
    sha1::digest d = h.finish();
    EXPECT_EQ(hex(d.data(), d.size()), c.digest) << c.input.size();
  }
}

chid_fields acme_fields() {
  chid_fields f;
  const char* values[] = {"ACME", "Frob", "Frob 3", "F3-01", "ACME Boards", "FB3"};
  // The index order is the order of the joined name, manufacturer first, so renumbering these
  // fields would change the expected CHIDs.
  for (unsigned k = 0; k < 6; k++) f.value[k] = chid_field_from_smbios(values[k]);
  f.value[CHID_FIELD_EDID_PANEL] = u"ABC0a1b";
  return f;
}

// Expected values from an independent computation of the version-5 UUIDs over the
// UTF-16LE names ("ACME&Frob&Frob 3&F3-01&ACME Boards&FB3" and so on).
TEST(Chid, ComputesVersion5UuidsOverTheJoinedFields) {
  struct {
    unsigned type;
    const char* chid;
  } cases[] = {
      {3, "6f5f4f18-7a36-58c8-8d4c-c112e0b40fe1"},  {4, "e4ca470d-c866-57f0-8c78-b258c51b2e7c"},
      {5, "604a9021-e02e-5138-ad0d-ca152f10c251"},  {14, "6ff95c9c-ae41-5f59-9d90-3ec1ea66091e"},
      {17, "6e306ba1-17d8-5116-a320-28585b5c52b5"}, {0, "00000000-0000-0000-0000-000000000000"},
      {12, "00000000-0000-0000-0000-000000000000"},
  };
  chid_fields f = acme_fields();
  for (const auto& c : cases) EXPECT_EQ(guid_to_text(chid_compute(f, c.type)), c.chid) << c.type;

  chid_fields empty;
  // The panel stays unassigned while the other six fields are set, which is why type 17 gives the
  // zero GUID below.
  for (unsigned k = 0; k < 6; k++) empty.value[k] = u"";
  EXPECT_EQ(guid_to_text(chid_compute(empty, 14)), "aa23ef6f-4371-51e3-9144-e55d27acd927");
  EXPECT_EQ(guid_to_text(chid_compute(empty, 3)), "ab1d1306-cebc-58ef-984f-be1b9fb092b9");
  EXPECT_EQ(guid_to_text(chid_compute(empty, 17)), "00000000-0000-0000-0000-000000000000");  // no panel
}

TEST(Chid, GuidsUseTheEfiByteLayout) {
  guid g;
  ASSERT_TRUE(guid_from_text("6f5f4f18-7a36-58c8-8d4c-c112e0b40fe1", &g));
  // The first three groups are stored little-endian, so 6f5f4f18 becomes 18 4f 5f 6f and 7a36
  // becomes 36 7a; the last eight bytes keep their text order.
  EXPECT_EQ(hex(g.data(), 16), "184f5f6f367ac8588d4cc112e0b40fe1");
  EXPECT_EQ(guid_to_text(g), "6f5f4f18-7a36-58c8-8d4c-c112e0b40fe1");
  for (const char* bad : {"6f5f4f18-7a36-58c8-8d4c-c112e0b40fe", "6f5f4f18x7a36-58c8-8d4c-c112e0b40fe1",
                          "6f5f4f18-7a36-58c8-8d4c-c112e0b40fg1", ""})
    EXPECT_FALSE(guid_from_text(bad, &g)) << bad;
}

// Leading spaces go first, then leading zeros, and spaces are not stripped again: "0 1" loses its
// zero but keeps the space. In the last case the literal is split because "\x80B" would read as
// one longer hex escape.
TEST(Chid, SmbiosStringsAreTrimmedAndDecodedLikeTheStubDoes) {
  struct {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"  00123 ", u"123"},
      {"0", u""},
      {"    ", u""},
      {"0 1", u" 1"},
      {" 000ACME  ", u"ACME"},
      {"Caf\xC3\xA9", u"Caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"a\xF0\x9F\x98\x80z", u"az"},  // above the BMP: dropped
      {"a\xED\xA0\x80z", u"az"},      // surrogate: dropped
      {"\xC3\x41\x42", u"B"},         // a bad continuation voids its sequence
      {"\x41\xC3", u"A"},             // an incomplete sequence ends the text
      {"\x80\x41", u"A"},             // stray continuation skipped
      {std::string("A\xC0\x80" "B", 4), u"A"},  // overlong NUL ends the text
  };
  for (const auto& c : cases) EXPECT_EQ(chid_field_from_smbios(c.in), c.want) << c.in;
}

}  // namespace
