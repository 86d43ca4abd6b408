// Payload decompression with the zstd sources the image is built from, cache maintenance,
// the RNG wrapper, the memory primitives after ExitBootServices, and the entry's failures.
#include "zimg.h"

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "arch/host.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_memory_attribute.h"
#include "stub_fixture.h"
#include "globals.h"
#include "pages.h"
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDCtxSize
#include "zstd.h"
#include "zstd_errors.h"

namespace {

using bytes = std::vector<uint8_t>;

// One frame with content checksum and no content size, as the packer makes it.
bytes frame_of(const bytes &content) {
  // The frame header holds no content size, so a reader can't learn the decompressed size from it;
  // in these tests the trailer added by set_payload gives it. The output starts at
  // ZSTD_compressBound, which leaves room for incompressible content, and is cut to the real
  // length afterwards.
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  bytes out(ZSTD_compressBound(content.size()));
  size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A fixed pattern that tests can compare byte for byte. i * 7 alone repeats after 256 bytes; i >>
// 9 changes it every 512 bytes, so data copied to the wrong block shows up. Byte 0 is 0, byte 512
// is 1.
bytes kernel_image(size_t size) {
  bytes k(size);
  for (size_t i = 0; i < size; i++) k[i] = uint8_t((i * 7) ^ (i >> 9));
  return k;
}

class ZimgTest : public StubTest {
 protected:
  void SetUp() override {
    StubTest::SetUp();
    tovak::log_level = tovak::DEFAULT_LOG_LEVEL;
    // The simulated CPU is global: this clears the counters, and the payload pointer that the test
    // before left pointing into its own payload_.
    tovak::host_cpu = {};
  }
  // Links frame + trailer as the image's payload.
  void set_payload(bytes frame, uint32_t trailer, uint32_t code_size = 0x1000) {
    payload_ = std::move(frame);
    // The trailer is stored low byte first: 0x40000 becomes 00 00 04 00.
    for (int i = 0; i < 4; i++) payload_.push_back(uint8_t(trailer >> (8 * i)));
    // The pointer is taken after the last push_back, since growing the vector can move its bytes.
    // payload_ must stay unchanged while the stub uses it.
    tovak::host_cpu.payload = payload_.data();
    tovak::host_cpu.payload_size = payload_.size();
    tovak::host_cpu.kernel_code_size = code_size;
  }
  // Prepares and decompresses into fresh pages; the buffer's bytes on success.
  EFI_STATUS decompress(bytes *out) {
    UINT64 size = 0;
    EFI_STATUS s = tovak::zimg_prepare_payload(&size);
    // A failed prepare returns before any pages are allocated, so there is nothing to free here.
    if (EFI_ERROR(s)) return s;
    EFI_PHYSICAL_ADDRESS kernel = 0;
    EXPECT_EQ(tovak::pages_alloc(size, &kernel, ~UINT64(0)), EFI_SUCCESS);
    s = tovak::zimg_decompress_payload(kernel, size);
    // The bytes are copied out before the pages go back to the firmware.
    if (out) out->assign(reinterpret_cast<uint8_t *>(kernel), reinterpret_cast<uint8_t *>(kernel) + size);
    tovak::pages_free(size, kernel);
    return s;
  }

  bytes payload_;
};

// The frame holds 200000 bytes and the trailer asks for 0x40000 (262144). The caller gets the
// trailer's size, and only the first 200000 bytes are compared.
TEST_F(ZimgTest, DecompressesIntoTheTrailerSizedBuffer) {
  expect_no_leaks();
  bytes k = kernel_image(200000);
  set_payload(frame_of(k), 0x40000);
  bytes out;
  ASSERT_EQ(decompress(&out), EFI_SUCCESS);
  ASSERT_EQ(out.size(), 0x40000u);
  EXPECT_EQ(0, memcmp(out.data(), k.data(), k.size()));  // a shorter frame is accepted
  // The workspace has to satisfy both the stub's own constant and what the linked zstd says a
  // decompression context needs.
  EXPECT_GE(tovak::zstd_workspace_size, tovak::ZIMG_WORKSPACE_SIZE);
  EXPECT_GE(tovak::zstd_workspace_size, ZSTD_estimateDCtxSize());
  EXPECT_EQ(tovak::host_cpu.ic_ialluis_count, 1u);
}

// A zstd error must come back as EFI_LOAD_ERROR, with zstd's own error number in the message and
// no pages left allocated. The trailer 99999 is one byte short of the 100000-byte content, the
// smallest overflow.
TEST_F(ZimgTest, BadFramesFailWithTheZstdCode) {
  bytes k = kernel_image(100000);
  bytes good = frame_of(k);
  struct row {
    const char *name;
    bytes frame;
    uint32_t trailer;
    int code;
  };
  bytes corrupt = good, wrong_sum = good;
  corrupt[good.size() / 2] ^= 0x55;
  // The last byte of the frame belongs to the content checksum, so the data still decodes and only
  // the final comparison fails.
  wrong_sum[good.size() - 1] ^= 1;
  const row rows[] = {
      {"too large for the trailer", good, 99999, ZSTD_error_dstSize_tooSmall},
      {"checksum mismatch", wrong_sum, 0x20000, ZSTD_error_checksum_wrong},
      {"not a frame", bytes(64, 0x11), 0x20000, ZSTD_error_prefix_unknown},
  };
  for (const row &r : rows) {
    // Output from the row before would otherwise satisfy printed() for this one.
    fake::fw().clear_output();
    set_payload(r.frame, r.trailer);
    EXPECT_EQ(decompress(nullptr), EFI_LOAD_ERROR) << r.name;
    EXPECT_TRUE(printed("EFI stub: ERROR: ZSTD-decompression failed with status " + std::to_string(r.code) + "\n"))
        << r.name << ": " << fake::fw().output_utf8();
    EXPECT_TRUE(fake::fw().leaks().empty()) << r.name;
  }
  // Which error a flipped byte in the middle causes depends on the compressed data it hits, so the
  // message is checked without its number.
  set_payload(corrupt, 0x20000);
  EXPECT_EQ(decompress(nullptr), EFI_LOAD_ERROR);
  EXPECT_TRUE(printed("ZSTD-decompression failed with status "));
}

// Counts the data cache lines cleaned for different cache descriptions. The line size is 4 <<
// CTR_EL0[19:16] bytes: the field is 4 in ctr64, giving 64, and 2 in the last row, giving 16. So
// 1000 bytes of code make 15 whole lines, and 10 bytes still make one. IDC is CTR_EL0 bit 28; in
// CLIDR_EL1, LoUIS is bits 23:21, LoC 26:24 and LoUU 29:27.
TEST_F(ZimgTest, CacheCleaningFollowsCtrAndClidr) {
  struct row {
    const char *name;
    uint64_t ctr, clidr;
    uint32_t code_size;
    uint64_t lines;
  };
  const uint64_t ctr64 = 0x8444c004, clidr = 0x0a200023;
  const row rows[] = {
      {"64-byte lines, whole lines only", ctr64, clidr, 1000, 15},
      {"a short code part still cleans one line", ctr64, clidr, 10, 1},
      {"exact multiple", ctr64, clidr, 4096, 64},
      {"IDC set", ctr64 | (1u << 28), clidr, 4096, 0},
      {"LoC 0", ctr64, clidr & ~(7u << 24), 4096, 0},
      {"LoUIS and LoUU 0", ctr64, clidr & ~(7u << 21) & ~(7u << 27), 4096, 0},
      {"only LoUU set", ctr64, (clidr & ~(7u << 21)) | (1u << 27), 4096, 64},
      {"16-byte lines", (ctr64 & ~(0xfu << 16)) | (2u << 16), clidr, 64, 4},
  };
  for (const row &r : rows) {
    tovak::host_cpu = {};
    tovak::host_cpu.ctr_el0 = r.ctr;
    tovak::host_cpu.clidr_el1 = r.clidr;
    tovak::host_cpu.kernel_code_size = r.code_size;
    // The image size passed here is larger than every code_size in the table; the expected counts
    // follow the code size alone.
    tovak::flush_image_caches(0x40000000, 0x10000);
    EXPECT_EQ(tovak::host_cpu.dc_civac_count, r.lines) << r.name;
    if (r.lines) EXPECT_EQ(tovak::host_cpu.dc_civac_first, 0x40000000u) << r.name;
    // Instruction cache invalidation and both barriers happen once even when no data line needs
    // cleaning.
    EXPECT_EQ(tovak::host_cpu.ic_ialluis_count, 1u) << r.name;
    EXPECT_EQ(tovak::host_cpu.dsb_count, 1u) << r.name;
    EXPECT_EQ(tovak::host_cpu.isb_count, 1u) << r.name;
  }
}

// A missing protocol gives EFI_NOT_FOUND, and an error from the protocol itself reaches the caller
// unchanged.
TEST_F(ZimgTest, RandomBytes) {
  uint8_t buf[4] = {};
  EXPECT_EQ(tovak::efi_get_random_bytes(4, buf), EFI_NOT_FOUND);
  fake::fw().install_rng();
  fake::fw().set_rng_bytes({1, 2, 3, 4});
  EXPECT_EQ(tovak::efi_get_random_bytes(4, buf), EFI_SUCCESS);
  EXPECT_EQ(buf[3], 4);
  // The 1 counts from this call on: one GetRNG request has already succeeded.
  fake::fw().fail_at("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(tovak::efi_get_random_bytes(4, buf), EFI_DEVICE_ERROR);
}

// With boot services memmove goes through the firmware's CopyMem; without them the stub's own
// loops must handle overlap in both directions.
TEST_F(ZimgTest, MemoryPrimitivesWithAndWithoutBootServices) {
  char buf[8] = "abcdef";
  tovak::memmove(buf + 1, buf, 4);
  EXPECT_STREQ(buf, "aabcdf");
  EXPECT_EQ(fake::fw().calls("CopyMem"), 1u);

  // A copy of the table is changed, so the fake firmware's own table keeps its boot services.
  EFI_SYSTEM_TABLE after_exit = *st();
  after_exit.BootServices = nullptr;
  tovak::ST = &after_exit;
  strcpy(buf, "abcdef");
  // A forward copy would read bytes it had just written and give "aaaaaf".
  tovak::memmove(buf + 1, buf, 4);  // destination above the source: backwards
  EXPECT_STREQ(buf, "aabcdf");
  strcpy(buf, "abcdef");
  tovak::memmove(buf, buf + 1, 4);
  EXPECT_STREQ(buf, "bcdeef");
  // A length of zero must leave the buffer as it was.
  tovak::memmove(buf, buf + 3, 0);
  tovak::memset(buf, 'x', 0);
  EXPECT_STREQ(buf, "bcdeef");
  tovak::memset(buf + 2, 'z', 3);
  EXPECT_STREQ(buf, "bczzzf");
  // Still the one call from the first move, so nothing after the switch reached the firmware.
  EXPECT_EQ(fake::fw().calls("CopyMem"), 1u);
  EXPECT_EQ(fake::fw().calls("SetMem"), 0u);
}

// The handle that install_rng returns carries no loaded image protocol, so the entry fails at that
// lookup.
TEST_F(ZimgTest, EntryFailsWithoutALoadedImage) {
  EFI_HANDLE no_image = fake::fw().install_rng();
  EXPECT_EQ(tovak::zimg_entry(no_image, st()), EFI_UNSUPPORTED);
  EXPECT_TRUE(printed("ERROR: Failed to locate parent's loaded image protocol"));
}

// Covers two exits of the entry: the first fails while allocating the kernel's buffer, the second
// after that, while decompressing into it. With no RNG protocol installed, the entry also sets
// nokaslr.
TEST_F(ZimgTest, EntryReleasesEverythingWhenPlacementOrDecompressionFails) {
  expect_no_leaks();
  set_payload(frame_of(kernel_image(5000)), 0x7fff0000);  // more than the 1 GiB of RAM
  EXPECT_EQ(tovak::zimg_entry(fake::fw().image_handle(), st()), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(printed("EFI stub: ERROR: Failed to allocate memory\n"));
  EXPECT_FALSE(printed("EFI_RNG_PROTOCOL unavailable"));  // information stays hidden
  EXPECT_EQ(tovak::StubOptions.nokaslr, 1);

  fake::fw().reset();
  // After the reset, ST has to be set again to the firmware's current table.
  tovak::ST = st();
  bytes bad(64, 0x11);
  set_payload(bad, 0x10000);
  EXPECT_EQ(tovak::zimg_entry(fake::fw().image_handle(), st()), EFI_LOAD_ERROR);
  EXPECT_TRUE(printed("ZSTD-decompression failed"));
}

// A GetRNG error is printed with its status and turns KASLR off, but the entry goes on to
// decompression. The bad frame then makes it return instead of starting a kernel.
TEST_F(ZimgTest, RngFailureIsReportedAndDisablesKaslr) {
  set_payload(bytes(64, 0x11), 0x10000);
  fake::fw().install_rng();
  fake::fw().fail_at("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
  // At the default level the "Decompressing" line would not be printed.
  tovak::log_level = 10;
  EXPECT_EQ(tovak::zimg_entry(fake::fw().image_handle(), st()), EFI_LOAD_ERROR);
  EXPECT_TRUE(printed("EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\n"));
  EXPECT_TRUE(printed("EFI stub: Decompressing Tovak Kernel...\n"));
  EXPECT_EQ(tovak::StubOptions.nokaslr, 1);
}

}  // namespace

namespace {

// The kernel hook captures nothing, so the jump buffer has to be at namespace scope for it to be
// reached.
jmp_buf kernel_entered;

// Runs the whole entry up to the jump into the kernel. The option string and the expected image
// are members because the firmware's loaded image and the later checks use them after boot() has
// set them.
class ZimgBootTest : public ZimgTest {
 protected:
  // Runs the entry until the kernel is entered; false if it returned instead.
  bool boot(const std::u16string &options) {
    options_ = options;
    fake::fw().loaded_image()->LoadOptions = options_.data();
    // The size is in bytes and includes the terminating NUL: "nokaslr" gives (7 + 1) * 2 = 16.
    fake::fw().loaded_image()->LoadOptionsSize = UINT32((options_.size() + 1) * 2);
    kernel_ = kernel_image(100000);
    set_payload(frame_of(kernel_), 0x200000);
    // A real kernel would not return to the stub, so the hook leaves the entry by jumping back to
    // boot().
    tovak::host_cpu.on_enter_kernel = [] { longjmp(kernel_entered, 1); };
    // setjmp returns 0 when first called, and 1 when the hook jumps here.
    if (setjmp(kernel_entered)) return true;
    status_ = tovak::zimg_entry(fake::fw().image_handle(), st());
    return false;
  }
  std::u16string options_;
  bytes kernel_;
  EFI_STATUS status_ = EFI_SUCCESS;
};

TEST_F(ZimgBootTest, NokaslrPlacesTheKernelAtTheHighest2MiBSlot) {
  ASSERT_TRUE(boot(u"nokaslr")) << fake::fw().output_utf8();
  uint64_t entry = tovak::host_cpu.entry;
  EXPECT_EQ(entry % 0x200000, 0u);
  // The entry address is also the start of the decompressed image.
  EXPECT_EQ(0, memcmp(reinterpret_cast<void *>(entry), kernel_.data(), kernel_.size()));
  EXPECT_EQ(fake::fw().descriptor_at(entry)->Type, EfiLoaderCode);
}

TEST_F(ZimgBootTest, RandomSeedPlacesTheKernelAt64KiBSteps) {
  fake::fw().install_rng();
  // Read as a little-endian 32-bit number, the seed is 0x80000000, half of its range.
  fake::fw().set_rng_bytes({0x00, 0x00, 0x00, 0x80});
  ASSERT_TRUE(boot(u"")) << fake::fw().output_utf8();
  EXPECT_EQ(tovak::host_cpu.entry % 0x10000, 0u);
  EXPECT_EQ(tovak::StubOptions.nokaslr, 0);
  // The seed is requested as exactly four bytes.
  EXPECT_EQ(fake::fw().rng_requests().at(0), 4u);
}

}  // namespace


namespace {

// Uses an image of 16 pages of 4 KiB with code in the first three, and reads the result back from
// the fake attribute protocol.
class ProtectTest : public ZimgTest {
 protected:
  static constexpr uint64_t code = 0x3000, size = 0x10000;
  uint64_t kernel() {
    EFI_PHYSICAL_ADDRESS a = 0;
    EXPECT_EQ(tovak::pages_alloc(size, &a, ~UINT64(0)), EFI_SUCCESS);
    return a;
  }
};

TEST_F(ProtectTest, WithoutTheProtocolNothingHappens) {
  tovak::protect_image_wx(kernel(), size, code);
  EXPECT_EQ(fake::fw().output_utf8(), "");
}

// The last code byte and the first data byte are checked, so a boundary off by a page would show.
// Equality with EFI_MEMORY_RO also proves that XP is gone from the code.
TEST_F(ProtectTest, CodeBecomesReadOnlyAndExecutable) {
  fake::install_memory_attribute();
  uint64_t k = kernel();
  tovak::protect_image_wx(k, size, code);
  EXPECT_EQ(fake::page_attributes(k), EFI_MEMORY_RO);
  EXPECT_EQ(fake::page_attributes(k + code - 1), EFI_MEMORY_RO);
  EXPECT_EQ(fake::page_attributes(k + code), EFI_MEMORY_XP);
  EXPECT_EQ(fake::fw().output_utf8(), "");
}

TEST_F(ProtectTest, ExecutableDataIsMadeNonExecutable) {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *p = fake::install_memory_attribute();
  uint64_t k = kernel();
  // The whole image starts executable, so the data gets XP only if protect_image_wx sets it.
  ASSERT_EQ(p->ClearMemoryAttributes(p, k, size, EFI_MEMORY_XP), EFI_SUCCESS);
  tovak::protect_image_wx(k, size, code);
  EXPECT_EQ(fake::page_attributes(k), EFI_MEMORY_RO);
  EXPECT_EQ(fake::page_attributes(k + code), EFI_MEMORY_XP);
  EXPECT_EQ(fake::page_attributes(k + size - 1), EFI_MEMORY_XP);
}

// Each failing service must give its own warning. The whole output is compared, so a further
// warning after the first would fail the test.
TEST_F(ProtectTest, FailuresWarnAndStop) {
  struct row {
    const char *service;
    const char *warning;
  };
  const row rows[] = {
      {"MemoryAttribute.GetMemoryAttributes",
       "WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000007\n"},
      {"MemoryAttribute.SetMemoryAttributes", "WARNING: Failed to remap code region read-only\n"},
      {"MemoryAttribute.ClearMemoryAttributes", "WARNING: Failed to remap code region executable\n"},
  };
  for (const row &r : rows) {
    // Starting over removes the failure set for the row before; the protocol then has to be
    // installed again.
    fake::fw().reset();
    tovak::ST = st();
    fake::install_memory_attribute();
    fake::fw().fail_at(r.service, 1, EFI_DEVICE_ERROR);
    tovak::protect_image_wx(kernel(), size, code);
    EXPECT_EQ(out(), std::string("EFI stub: ") + r.warning) << r.service;
  }
  fake::fw().reset();
  tovak::ST = st();
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *p = fake::install_memory_attribute();
  uint64_t k = kernel();
  ASSERT_EQ(p->ClearMemoryAttributes(p, k, size, EFI_MEMORY_XP), EFI_SUCCESS);
  // The first SetMemoryAttributes call makes the code read-only, so the second is the one that
  // makes the data non-executable. It is needed here because XP was cleared beforehand.
  fake::fw().fail_at("MemoryAttribute.SetMemoryAttributes", 2, EFI_DEVICE_ERROR);
  tovak::protect_image_wx(k, size, code);
  EXPECT_EQ(out(), "EFI stub: WARNING: Failed to remap data region non-executable\n");
}

}  // namespace
