// SHA-256 and SHA-1: the FIPS 180 example messages, every split of a message giving the
// one-call digest, padding around the block boundaries, and the context rules.
#include <cstring>
#include <string>
#include <vector>

#include "firmware/fake_tcg2.h"
#include "fundamental/sha1.h"
#include "fundamental/sha256.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using supporttest::SupportTest;

class Sha : public SupportTest {};

std::string hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // The high nibble goes first, so byte 0xe3 becomes "e3".
  for (size_t i = 0; i < n; i++) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

// Feeds `data` to `update` in pieces of the given sizes (the last size repeats).
template <typename Update>
void feed(const uint8_t *data, size_t len, const std::vector<size_t> &pieces, Update update) {
  // For sizes {3, 61, 65} and 290 bytes the updates are 3, 61, 65, 65, 65 and 31. The list must
  // not be empty, and its last size must not be 0 or the offset would stop advancing. With len 0
  // there is no update at all.
  size_t off = 0;
  for (size_t i = 0; off < len; i++) {
    size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], len - off);
    update(data + off, n);
    off += n;
  }
}

// The default piece, SIZE_MAX, is cut down to the message length, giving a single update. An empty
// message gets none, so its digest comes from init and finalize alone.
std::string sha256_hex(const uint8_t *data, size_t len, std::vector<size_t> pieces = {SIZE_MAX}) {
  Sha256Context ctx;
  sha256_init(&ctx);
  feed(data, len, pieces, [&](const uint8_t *p, size_t n) { sha256_process_bytes(p, n, &ctx); });
  uint8_t out[SHA256_DIGEST_SIZE];
  // SHA-256's finalize also returns the output pointer, which is checked here for every digest
  // taken through this helper.
  EXPECT_EQ(sha256_finalize(&ctx, out), out);
  return hex(out, sizeof(out));
}

std::string sha1_hex(const uint8_t *data, size_t len, std::vector<size_t> pieces = {SIZE_MAX}) {
  Sha1Context ctx;
  sha1_init(&ctx);
  feed(data, len, pieces, [&](const uint8_t *p, size_t n) { sha1_process_bytes(p, n, &ctx); });
  uint8_t out[SHA1_DIGEST_SIZE];
  sha1_finalize(&ctx, out);
  return hex(out, sizeof(out));
}

// The pointer is valid only while the string lives, so pass a named string or one that outlasts
// the call.
const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

struct vector_case {
  const char *name;
  std::string message;
  const char *sha256;
  const char *sha1;
};

TEST_F(Sha, digests_match_the_standard_examples) {
  const vector_case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const vector_case &c : cases) {
    EXPECT_EQ(sha256_hex(u8(c.message), c.message.size()), c.sha256) << c.name;
    EXPECT_EQ(sha1_hex(u8(c.message), c.message.size()), c.sha1) << c.name;
  }
  // The million in uneven pieces at an odd address still gives the standard digest.
  std::vector<uint8_t> odd(1000001, 'a');
  // 1 and 63 together fill one block exactly. The 1000 that follows is 15 blocks and 40 bytes, and
  // the repeated 129 then moves the buffered remainder on by one byte each time.
  EXPECT_EQ(sha256_hex(odd.data() + 1, 1000000, {1, 63, 1000, 129}),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha1_hex(odd.data() + 1, 1000000, {1, 63, 1000, 129}), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Every length around the padding boundaries (55/56 and 119/120 bytes in the last
// blocks), against an independent implementation.
TEST_F(Sha, sha256_pads_every_length_around_block_boundaries) {
  alignas(8) uint8_t data[260];
  // The step of 7 is odd, so 256 consecutive bytes are all different and a lost or swapped byte
  // shows in the digest. Values wrap at 256: index 37 gives 262, stored as 6.
  for (size_t i = 0; i < sizeof(data); i++) data[i] = uint8_t(i * 7 + 3);
  // Padding needs one marker byte and an 8-byte length. At 55 bytes that makes exactly 64; at 56 a
  // second block is needed, and 119 and 120 repeat the turn one block later.
  for (size_t len = 0; len <= 256; len++) {
    fake::sha256_digest want = fake::sha256(data, len);
    EXPECT_EQ(sha256_hex(data, len), hex(want.data(), want.size())) << "length " << len;
  }
}

// The padding ends in the block of the last byte or spills into one more: the lengths
// either side of the 55-byte turn and of whole blocks.
TEST_F(Sha, sha1_pads_lengths_around_block_boundaries) {
  alignas(8) uint8_t data[128];
  for (size_t i = 0; i < sizeof(data); i++) data[i] = uint8_t(i * 7 + 3);
  // Fixed digests of the pattern above; changing the fill formula invalidates every entry except
  // the one for length 0. The longest length equals the array's size.
  const std::pair<size_t, const char *> cases[] = {
      {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},   {1, "9842926af7ca0a8cca12604f945414f07b01e13d"},
      {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},  {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
      {57, "11a02dcf95859677a62e75024067c22b165d890f"},  {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
      {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},  {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
      {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"}, {120, "82134b02fb3f702491be9bed581eeab59334acb2"},
      {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
  };
  for (const auto &[len, want] : cases) EXPECT_EQ(sha1_hex(data, len), want) << "length " << len;
}

// The splits are compared with the one-call digest of the same bytes, not with a known answer.
// That the one-call digest is itself right is left to the tests above.
TEST_F(Sha, any_split_at_any_alignment_gives_the_one_call_digest) {
  // Room for the worst case: offset 4 plus length 290 is 294.
  alignas(8) uint8_t storage[300];
  for (size_t i = 0; i < sizeof(storage); i++) storage[i] = uint8_t(i ^ 0x5a);
  // These cover byte by byte, filling a block exactly, whole blocks, crossing a boundary by one
  // byte either way, and an empty first update. The 0 in the last list is allowed because 200 is
  // the size that repeats.
  const std::vector<std::vector<size_t>> splits = {{1}, {63, 1}, {64, 64}, {127, 129}, {3, 61, 65}, {0, 200}};
  // The storage is 8-byte aligned, so these offsets give addresses aligned to at least 8, exactly
  // 1, exactly 2 and exactly 4 bytes.
  for (size_t offset : {0, 1, 2, 4}) {
    const uint8_t *data = storage + offset;
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 256, 290}) {
      std::string want256 = sha256_hex(data, len), want1 = sha1_hex(data, len);
      for (const auto &split : splits) {
        EXPECT_EQ(sha256_hex(data, len, split), want256) << "offset " << offset << " length " << len;
        EXPECT_EQ(sha1_hex(data, len, split), want1) << "offset " << offset << " length " << len;
      }
    }
  }
}

TEST_F(Sha, sha256_unaligned_input_ending_on_a_whole_block_leaves_nothing_buffered) {
  alignas(8) uint8_t storage[200] = {};
  Sha256Context ctx;
  sha256_init(&ctx);
  sha256_process_bytes(storage + 1, 128, &ctx);
  // The second block must be compressed at once, not held back as a full buffer until more input
  // arrives.
  EXPECT_EQ(ctx.buflen, 0u);
  EXPECT_EQ(ctx.total, 128u);
  sha256_process_bytes(storage + 3, 64 + 64 + 5, &ctx);
  EXPECT_EQ(ctx.buflen, 5u);
  // total counts bytes already compressed, not bytes received: 128 + 133 = 261 were fed, of which
  // 256 make four blocks and 5 wait in the buffer.
  EXPECT_EQ(ctx.total, 256u);
}

// Aligned SHA-256 input and SHA-1 input at any address are compressed where they lie;
// only unaligned SHA-256 input is copied, one block at a time.
TEST_F(Sha, whole_blocks_are_hashed_in_place) {
  alignas(8) static uint8_t data[4096 + 8];
  // Returns how many CopyMem calls the hash made, as a difference, because the fake firmware's
  // counter keeps running across calls.
  auto copies = [](auto hash) {
    unsigned before = fake::fw().calls("CopyMem");
    hash();
    return fake::fw().calls("CopyMem") - before;
  };
  Sha256Context c256;
  sha256_init(&c256);
  EXPECT_EQ(copies([&] { sha256_process_bytes(data, 4096, &c256); }), 0u);
  // The 4096 bytes before this left the buffer empty, so the input splits into 64 whole blocks
  // with one copy for each.
  EXPECT_EQ(copies([&] { sha256_process_bytes(data + 1, 4096, &c256); }), 4096u / 64);
  Sha1Context c1;
  sha1_init(&c1);
  // Leaves one byte buffered, outside the counted call. The next 4096 bytes then split into a
  // 63-byte head, 63 blocks hashed in place and a 1-byte tail, hence two copies.
  sha1_process_bytes(data, 1, &c1);
  EXPECT_EQ(copies([&] { sha1_process_bytes(data + 3, 4096, &c1); }), 2u) << "head and tail only";
}

TEST_F(Sha, sha256_empty_update_changes_nothing_and_null_halts) {
  Sha256Context ctx, before;
  // Gives the bytes that init may leave unset a known value, since the whole structure is compared
  // below.
  std::memset(&ctx, 0, sizeof(ctx));
  sha256_init(&ctx);
  uint8_t byte = 1;
  sha256_process_bytes(&byte, 1, &ctx);
  before = ctx;
  sha256_process_bytes(&byte, 0, &ctx);
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(ctx)), 0);

  // The null check applies even at length 0. SHA-1 differs: the next test passes it null with
  // length 0 and expects it to carry on.
  EXPECT_HALTS_WITH(sha256_process_bytes(nullptr, 0, &ctx),
                    "^../src/boot/efi-log:#@efi_assert: mirvane-boot: Assertion 'buffer' failed at "
                    "../src/fundamental/sha256:#@sha256_process_bytes, halting.\r\n$");
}

TEST_F(Sha, sha1_finalize_zeroes_the_context_and_a_context_is_reusable) {
  Sha1Context ctx;
  sha1_init(&ctx);
  sha1_process_bytes("abc", 3, &ctx);
  uint8_t out[SHA1_DIGEST_SIZE];
  sha1_finalize(&ctx, out);
  Sha1Context zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);

  // The wiped context must be initialised again before reuse, because SHA-1's starting state is
  // not all zeros.
  sha1_init(&ctx);
  sha1_process_bytes(nullptr, 0, &ctx);
  sha1_finalize(&ctx, out);
  EXPECT_EQ(hex(out, sizeof(out)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  Sha256Context c256;
  uint8_t out256[SHA256_DIGEST_SIZE];
  // The second round starts from whatever finalize left in c256, so init must reset the state,
  // count and buffer length fully for the digest to match again.
  for (int round = 0; round < 2; round++) {
    sha256_init(&c256);
    sha256_process_bytes("abc", 3, &c256);
    sha256_finalize(&c256, out256);
    EXPECT_EQ(hex(out256, sizeof(out256)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

}  // namespace
