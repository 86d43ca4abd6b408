// Graphics output: the "video=efifb:" items, the mode each request picks, the mode list,
// the choice of GOP and the screen-information record the kernel reads.
#include <csetjmp>

#include "arch/host.h"
#include "cmdline.h"
#include "display-info.h"
#include "firmware/fake_gop.h"
#include "gop.h"
#include "main.h"
#include "stub_fixture.h"

namespace {

using fake::fw;
using fake::gop_mode;

// The members run red, green, blue, reserved. Here red sits in the highest of the three bytes and
// the reserved mask is empty, which makes the depth 24 instead of 32.
constexpr EFI_PIXEL_BITMASK MASKS_888 = {0xff0000, 0xff00, 0xff, 0};     // 24 bits
constexpr EFI_PIXEL_BITMASK MASKS_565 = {0xf800, 0x07e0, 0x001f, 0};     // 16 bits
// Red is in the lowest byte here, the reverse of MASKS_888, and the reserved mask adds the last 8
// bits of the depth.
constexpr EFI_PIXEL_BITMASK MASKS_8888 = {0xff, 0xff00, 0xff0000, 0xff000000};

// Entries give width, height and pixel format, then optionally the bit masks and a stride in
// pixels. The tables below tell modes apart by their index in the installed list, not by these
// names.
const gop_mode RGB_800 = {800, 600, PixelRedGreenBlueReserved8BitPerColor};
const gop_mode BGR_800 = {800, 600, PixelBlueGreenRedReserved8BitPerColor};
const gop_mode BGR_1024 = {1024, 768, PixelBlueGreenRedReserved8BitPerColor};
const gop_mode MASK24_1024 = {1024, 768, PixelBitMask, MASKS_888};
const gop_mode BGR_1280 = {1280, 1024, PixelBlueGreenRedReserved8BitPerColor};
const gop_mode MASK24_1280 = {1280, 1024, PixelBitMask, MASKS_888};
const gop_mode RGB_1920 = {1920, 1080, PixelRedGreenBlueReserved8BitPerColor};
const gop_mode BGR_1920 = {1920, 1080, PixelBlueGreenRedReserved8BitPerColor};
const gop_mode BLT_1920 = {1920, 1080, PixelBltOnly};

// Fields that an item does not set are compared as well, so a value left over from an earlier item
// in the same text counts. "800x600,mode=3" must still hold height 600.
bool same_option(const tovak::video_option &a, const tovak::video_option &b) {
  return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
         a.pixel_format == b.pixel_format && a.depth == b.depth;
}

class Gop : public StubTest {
 protected:
  // The parser writes into a global and leaves fields alone that an item does not mention. Without
  // the reset, one table row would inherit values from the row before it.
  void use(const char *option) {
    tovak::VideoOption = {};
    tovak::parse_video_option(option);
  }
};

// Items are split at commas and taken from left to right. A valid one replaces the kind, and an
// invalid one such as "junk" or "800x600-xyz" changes nothing, so an earlier valid item survives
// it. Even empty items between commas are harmless.
TEST_F(Gop, video_items_last_valid_one_wins) {
  struct row {
    const char *text;
    // The values are kind, mode number or width, height, pixel format and depth. Kind 0 is no
    // request, 1 a mode number, 2 a resolution, 3 auto and 4 list. With a resolution, format -1
    // and depth 0 mean that it does not matter.
    tovak::video_option want;
  };
  // Two rows show how values are stored. "mode=2,auto" ends as kind 3 but keeps the 2 of the first
  // item. "1024x768-280" gives depth 24, because the depth is held in 8 bits and 280 - 256 = 24.
  const row rows[] = {
      {"", {}},
      {"mode=2", {1, 2, 0, 0, 0}},
      {"mode=0x10", {1, 16, 0, 0, 0}},
      {"mode=2,auto", {3, 2, 0, 0, 0}},
      {"auto,mode=7", {1, 7, 0, 0, 0}},
      {"mode=5x", {}},
      {"mode=", {}},
      {"mode=3-", {}},
      {"list", {4, 0, 0, 0, 0}},
      {"autox,list,", {4, 0, 0, 0, 0}},
      {",,auto", {3, 0, 0, 0, 0}},
      {"1920x1080-bgr", {2, 1920, 1080, 1, 0}},
      {"1920x1080-rgb", {2, 1920, 1080, 0, 0}},
      {"1024x768-24", {2, 1024, 768, -1, 24}},
      {"1024x768-280", {2, 1024, 768, -1, 24}},
      {"800x600", {2, 800, 600, -1, 0}},
      {"800x600-xyz", {}},
      {"800x600-", {}},
      {"800x600x", {}},
      {"x600", {}},
      {"800x", {}},
      {"800x600-bgrx", {}},
      {"800x600-xyz,list", {4, 0, 0, 0, 0}},
      {"800x600,mode=3", {1, 3, 600, -1, 0}},
      {"800x600,junk,auto,1024x768-rgb", {2, 1024, 768, 0, 0}},
  };
  for (const row &r : rows) {
    use(r.text);
    const tovak::video_option &got = tovak::VideoOption;
    // The depth is cast because a byte-sized value would be printed as a character.
    EXPECT_TRUE(same_option(got, r.want)) << '"' << r.text << "\" gave kind " << got.kind << " " << got.mode_or_width
                                          << "x" << got.height << " format " << got.pixel_format << " depth "
                                          << int(got.depth);
  }
}

// Both halves use a value the parser accepts, so the outcome depends on the prefix alone. Words
// that lack it are passed over without an error, and the return value is still success.
TEST_F(Gop, video_option_reaches_the_parser_only_with_the_efifb_prefix) {
  EXPECT_EQ(tovak::parse_cmdline_options("video=efifb:auto quiet"), EFI_SUCCESS);
  EXPECT_EQ(tovak::VideoOption.kind, tovak::VIDEO_AUTO);
  // The first half left the kind at auto, which would hide a wrongly accepted word in the second.
  tovak::VideoOption = {};
  EXPECT_EQ(tovak::parse_cmdline_options("video=vesa:auto video=auto"), EFI_SUCCESS);
  EXPECT_EQ(tovak::VideoOption.kind, tovak::VIDEO_NONE);
}

// A mask is described by its lowest set bit and the distance up to its highest one, not by the
// number of set bits. 0x0a has bits 1 and 3 set, so its position is 1 and its size 3.
TEST_F(Gop, mask_spans_and_bits_per_pixel) {
  struct row {
    UINT32 mask;
    UINT8 position, size;
  };
  const row rows[] = {{0, 0, 0}, {0xff, 0, 8}, {0xff0000, 16, 8}, {0xf800, 11, 5}, {0x0a, 1, 3}, {0x80000000, 31, 1},
                      {0xffffffff, 0, 32}};
  for (const row &r : rows) {
    // The 99s are values no row expects, so an empty mask must really write its two zeros.
    UINT8 position = 99, size = 99;
    tovak::mask_bits(r.mask, &position, &size);
    EXPECT_EQ(position, r.position) << std::hex << r.mask;
    EXPECT_EQ(size, r.size) << std::hex << r.mask;
  }
  EXPECT_EQ(tovak::gop_bits_per_pixel(PixelBitMask, MASKS_888), 24);
  EXPECT_EQ(tovak::gop_bits_per_pixel(PixelBitMask, MASKS_565), 16);
  EXPECT_EQ(tovak::gop_bits_per_pixel(PixelBitMask, MASKS_8888), 32);
  // The depth is the sum of the four mask sizes. A lone mask at bits 8 to 11 gives 4, not the 12
  // that its highest bit would suggest.
  EXPECT_EQ(tovak::gop_bits_per_pixel(PixelBitMask, EFI_PIXEL_BITMASK{0, 0x0f00, 0, 0}), 4);
  EXPECT_EQ(tovak::gop_bits_per_pixel(PixelBitMask, EFI_PIXEL_BITMASK{}), 0);
  // For the fixed formats the masks are ignored: 5:6:5 masks are passed in, yet the answer stays
  // 32.
  EXPECT_EQ(tovak::gop_bits_per_pixel(PixelRedGreenBlueReserved8BitPerColor, MASKS_565), 32);
  EXPECT_EQ(tovak::gop_bits_per_pixel(PixelBltOnly, EFI_PIXEL_BITMASK{}), 32);
}

// A resolution request first looks at the current mode and keeps it if it fits, otherwise it takes
// the first fitting mode in the list. Auto ranks by area, then by depth, then by lower number,
// without favouring the current mode. That is why "current match stays" sets nothing, while the
// tie row leaves mode 2 for the equal mode 0.
TEST_F(Gop, each_request_picks_its_mode) {
  struct row {
    const char *name;
    const char *option;
    std::vector<gop_mode> modes;
    UINT32 current;
    // These are the mode numbers passed to SetMode, in order. An empty list means that the current
    // mode must be kept without setting it again.
    std::vector<UINT32> set_modes;
  };
  // In "auto: largest, then deepest", modes 1 and 2 both have 1280 * 1024 = 1310720 pixels against
  // 786432 for mode 0. The tie is settled by 32 bits over 24, which gives mode 2.
  const row rows[] = {
      {"nothing requested", "", {BGR_800, BGR_1024}, 0, {}},
      {"mode number", "mode=1", {BGR_800, BGR_1024}, 0, {1}},
      {"mode number already current", "mode=1", {BGR_800, BGR_1024}, 1, {}},
      {"bgr only matches bgr", "1920x1080-bgr", {RGB_1920, BGR_1920, BGR_800}, 2, {1}},
      {"rgb only matches rgb", "1920x1080-rgb", {BGR_1920, RGB_1920}, 0, {1}},
      {"no match keeps the current mode", "1920x1080-bgr", {RGB_1920, BGR_800}, 1, {}},
      {"depth 24 matches only a 24-bit mask", "1024x768-24", {BGR_1024, MASK24_1024}, 0, {1}},
      {"depth 32 skips the 24-bit mask", "1024x768-32", {MASK24_1024, BGR_800, BGR_1024}, 1, {2}},
      {"any format, first match", "1024x768", {BGR_800, MASK24_1024, BGR_1024}, 0, {1}},
      {"current match stays", "800x600", {RGB_800, BGR_800}, 1, {}},
      {"blt-only never matches", "1920x1080", {BGR_800, BLT_1920}, 0, {}},
      {"auto: largest, then deepest", "auto", {BGR_1024, MASK24_1280, BGR_1280}, 0, {2}},
      {"auto: 32-bit before 24-bit of one size", "auto", {BGR_1024, BGR_1280, MASK24_1280}, 0, {1}},
      {"auto: ties keep the lower number", "auto", {BGR_1280, BGR_1024, BGR_1280}, 2, {0}},
      {"auto: blt-only is not ranked", "auto", {BGR_800, BLT_1920}, 0, {}},
  };
  for (const row &r : rows) {
    // The firmware is started afresh for each row so that only this row's device exists and its
    // call log is empty. The global table pointer is then set again before stub code uses it.
    fw().reset();
    tovak::ST = st();
    fake::gop_device *d = fake::install_gop(r.modes, r.current);
    use(r.option);
    tovak::gop_apply_option(&d->proto);
    EXPECT_EQ(d->set_mode_calls, r.set_modes) << r.name;
    // Each mode query hands back a pool buffer that the caller must free, also for modes that were
    // looked at and rejected.
    EXPECT_EQ(fw().leaks().size(), 0u) << r.name << ": " << fake::describe(fw().leaks());
    // A resolution that matches nothing is not reported as an error, so the output has to be empty
    // in those rows too.
    EXPECT_EQ(out(), "") << r.name;
  }
}

// With two modes installed the valid numbers are 0 and 1, so "mode=2" is refused by its number
// alone. The other rows pass that check and fail while the mode's description is fetched, which is
// why they share one message.
TEST_F(Gop, refused_mode_numbers_keep_the_mode) {
  struct row {
    const char *option;
    const char *service_to_fail;
    const char *message;
  };
  const row rows[] = {
      {"mode=2", nullptr, "EFI stub: ERROR: Requested mode is invalid\n"},
      {"mode=1", "Gop.QueryMode", "EFI stub: ERROR: Couldn't get mode information\n"},
      {"mode=1", "AllocatePool", "EFI stub: ERROR: Couldn't get mode information\n"},
  };
  for (const row &r : rows) {
    fw().reset();
    tovak::ST = st();
    fake::gop_device *d = fake::install_gop({BGR_800, BGR_1024});
    // The number is the count of the call that fails: 1 makes the first call of this service
    // return the given status.
    if (r.service_to_fail) fw().fail_at(r.service_to_fail, 1, EFI_DEVICE_ERROR);
    use(r.option);
    tovak::gop_apply_option(&d->proto);
    EXPECT_EQ(out(), r.message) << r.option;
    EXPECT_TRUE(d->set_mode_calls.empty()) << r.option;
  }
  // This mode can be read, but its format has no linear framebuffer. The refusal comes after the
  // query succeeded, so the leak count checks that the description is freed on this path as well.
  fw().reset();
  tovak::ST = st();
  fake::gop_device *d = fake::install_gop({BGR_800, BLT_1920});
  use("mode=1");
  tovak::gop_apply_option(&d->proto);
  EXPECT_EQ(out(), "EFI stub: ERROR: Invalid PixelFormat\n");
  EXPECT_TRUE(d->set_mode_calls.empty());
  EXPECT_EQ(fw().leaks().size(), 0u);
}

// The scan asks for the modes in number order, so the second query belongs to mode 1. With the
// largest mode unreadable, auto settles for mode 2 at 1024x768 and ignores the gap.
TEST_F(Gop, failed_set_mode_is_reported_and_the_scan_skips_unreadable_modes) {
  fake::gop_device *d = fake::install_gop({BGR_800, BGR_1280, BGR_1024});
  use("auto");
  fw().fail_at("Gop.QueryMode", 2, EFI_DEVICE_ERROR);  // 1280x1024 cannot be read
  fw().fail_at("Gop.SetMode", 1, EFI_DEVICE_ERROR);
  tovak::gop_apply_option(&d->proto);
  // The attempt is recorded although it fails, and there is no second try with another mode. The
  // device stays in mode 0.
  EXPECT_EQ(d->set_mode_calls, std::vector<UINT32>{2});
  EXPECT_EQ(d->mode.Mode, 0u);
  EXPECT_EQ(out(), "EFI stub: ERROR: Failed to set requested mode\n");
}

// With no candidate left there must be no SetMode call. The current mode is 1, so a "best mode"
// that defaulted to 0 would show up here.
TEST_F(Gop, auto_keeps_the_mode_when_no_mode_can_be_read) {
  fake::gop_device *d = fake::install_gop({BGR_800, BGR_1024}, 1);
  use("auto");
  fw().fail_at("Gop.QueryMode", 1, EFI_DEVICE_ERROR);
  fw().fail_at("Gop.QueryMode", 2, EFI_DEVICE_ERROR);
  tovak::gop_apply_option(&d->proto);
  EXPECT_TRUE(d->set_mode_calls.empty());
}

class GopList : public Gop {
 protected:
  fake::gop_device *device = nullptr;
  void SetUp() override {
    Gop::SetUp();
    tovak::log_level = 3;  // the list prints at any level
    // 7 lies outside the pixel formats that UEFI defines. It stands for firmware with an unknown
    // format, which must be listed as "xxx" and marked unusable instead of ending the list.
    gop_mode odd = {640, 480, EFI_GRAPHICS_PIXEL_FORMAT(7)};
    // The five modes cover each suffix the list can print in this test. The bit-mask mode is shown
    // by its depth, 5 + 6 + 5 = 16, and mode 1 is current so that the star is not on the first
    // line.
    device = fake::install_gop({RGB_800, BGR_1024, {1280, 1024, PixelBitMask, MASKS_565}, BLT_1920, odd}, 1);
    use("list");
  }
  static constexpr const char *listing =
      "Available graphics modes are 0-4\n"
      "  * = current mode\n"
      "  - = unusable mode\n"
      "Mode   0   : Resolution 800x600-rgb\n"
      "Mode   1 * : Resolution 1024x768-bgr\n"
      "Mode   2   : Resolution 1280x1024-16\n"
      "Mode   3  -: Resolution 1920x1080-blt\n"
      "Mode   4  -: Resolution 640x480-xxx\n"
      "\nPress any key to continue (or wait 10 seconds)\n";
};

TEST_F(GopList, without_a_key_returns_after_ten_seconds) {
  expect_no_leaks();
  uint64_t start = fw().now_100ns();
  tovak::gop_apply_option(&device->proto);
  EXPECT_EQ(out(), listing);
  // The fake clock counts units of 100 ns, so ten seconds are 10 * 10000000 units. The wait uses a
  // timer event, and Stall must not add to it.
  EXPECT_EQ(fw().now_100ns() - start, 100000000u);
  EXPECT_TRUE(device->set_mode_calls.empty());
  EXPECT_EQ(fw().stalled_us(), 0u);
}

TEST_F(GopList, a_key_ends_the_wait_at_once) {
  expect_no_leaks();
  // The key is queued before the list is printed, so the wait finds it at once. It is read exactly
  // once, which keeps it from reaching a later reader.
  fw().push_key({0, u'x'});
  uint64_t start = fw().now_100ns();
  tovak::gop_apply_option(&device->proto);
  EXPECT_EQ(out(), listing);
  EXPECT_LT(fw().now_100ns() - start, 100000000u);
  EXPECT_EQ(fw().calls("ConIn.ReadKeyStroke"), 1u);
  EXPECT_TRUE(device->set_mode_calls.empty());
}

TEST_F(GopList, a_console_without_input_stalls_ten_seconds) {
  st()->ConIn = nullptr;
  // The error line depends on the log level while the list does not, so the level 3 of the fixture
  // is replaced before the line is expected.
  tovak::log_level = tovak::DEFAULT_LOG_LEVEL;
  tovak::gop_apply_option(&device->proto);
  EXPECT_EQ(out(), std::string(listing) + "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n");
  // Without an input device there is no event to wait for, so the pause is a single Stall, given
  // in microseconds.
  EXPECT_EQ(fw().stalls(), std::vector<UINTN>{10000000});
}

// The services fail in the order in which the wait uses them, so each round gets one step further
// than the last.
TEST_F(Gop, key_wait_failures_are_returned_and_the_timer_closed) {
  expect_no_leaks();
  EFI_INPUT_KEY key{};
  for (const char *service : {"CreateEvent", "SetTimer", "WaitForEvent"}) {
    fw().fail_at(service, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(tovak::await_key_or_timeout(1000, &key), EFI_OUT_OF_RESOURCES) << service;
  }
  fw().push_key({0, u'k'});
  EXPECT_EQ(tovak::await_key_or_timeout(1000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'k');
  // The call before took the only key, so this one runs into its timeout. That is a separate
  // status, which lets a caller tell it from a failure.
  EXPECT_EQ(tovak::await_key_or_timeout(1000, &key), EFI_TIMEOUT);
  // Five waits were made, but the one whose CreateEvent failed had nothing to close. The other two
  // failures, the key and the timeout each close their timer.
  EXPECT_EQ(fw().calls("CloseEvent"), 4u);
}

// The record as the kernel reads it: offsets into the 64 bytes.
struct record_view {
  // The record is read byte by byte, low byte first, because fields such as the 32-bit one at 0x3a
  // are not aligned to their size.
  const uint8_t *b;
  unsigned u8(unsigned off) const { return b[off]; }
  unsigned u16(unsigned off) const { return b[off] | b[off + 1] << 8; }
  uint32_t u32(unsigned off) const { return u16(off) | uint32_t(u16(off + 2)) << 16; }
};

// The line length is the stride in pixels times the bytes per pixel, not the width: 832 * 4 = 3328
// for the padded 800-pixel mode. Depths and colour positions come from the fixed format or from
// the masks.
TEST_F(Gop, screen_information_per_pixel_format) {
  struct row {
    const char *name;
    gop_mode mode;
    uint64_t base;
    // depth, line_length, r size/pos, g size/pos, b size/pos, x size/pos, capabilities
    unsigned depth, line;
    unsigned fields[8];
    // A base that does not fit into 32 bits adds 2 to the value. 0x1234567800000 is split into
    // 0x67800000 at 0x18 and 0x12345 at 0x3a, and gives 3.
    uint32_t capabilities;
  };
  const row rows[] = {
      {"rgb", {800, 600, PixelRedGreenBlueReserved8BitPerColor}, 0x80000000, 32, 3200, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"bgr with a wider stride", {800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 832}, 0x10000000, 32, 3328,
       {8, 16, 8, 8, 8, 0, 8, 24}, 1},
      {"bit mask 5:6:5", {1024, 768, PixelBitMask, MASKS_565}, 0x20000000, 16, 2048, {5, 11, 6, 5, 5, 0, 0, 0}, 1},
      {"bit mask 8:8:8:8", {640, 480, PixelBitMask, MASKS_8888, 640}, 0x20000000, 32, 2560,
       {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"framebuffer above 4 GiB", {800, 600, PixelBlueGreenRedReserved8BitPerColor}, 0x1234567800000, 32, 3200,
       {8, 16, 8, 8, 8, 0, 8, 24}, 3},
  };
  for (const row &r : rows) {
    fw().reset();
    tovak::ST = st();
    fake::gop_device *d = fake::install_gop({r.mode});
    // The base is changed before mode 0 is selected, so that the selected mode carries the new
    // address.
    d->framebuffer_base = r.base;
    fake::gop_select(d, 0);
    uint8_t raw[64];
    memset(raw, 0, sizeof raw);
    // The two outputs are independent, and a null pointer leaves one out. Here no EDID is wanted.
    ASSERT_EQ(tovak::gop_fill_display_info(reinterpret_cast<tovak::DisplayInfo *>(raw), nullptr), EFI_SUCCESS);
    record_view v{raw};
    EXPECT_EQ(v.u8(0x0f), 0x70u) << r.name;
    EXPECT_EQ(v.u16(0x12), r.mode.width) << r.name;
    EXPECT_EQ(v.u16(0x14), r.mode.height) << r.name;
    EXPECT_EQ(v.u16(0x16), r.depth) << r.name;
    EXPECT_EQ(v.u32(0x18), uint32_t(r.base)) << r.name;
    EXPECT_EQ(v.u32(0x3a), uint32_t(r.base >> 32)) << r.name;
    EXPECT_EQ(v.u32(0x1c), r.line * r.mode.height) << r.name;
    EXPECT_EQ(v.u16(0x24), r.line) << r.name;
    for (unsigned i = 0; i < 8; i++) EXPECT_EQ(v.u8(0x26 + i), r.fields[i]) << r.name << " field " << i;
    EXPECT_EQ(v.u16(0x32), 1u) << r.name;
    EXPECT_EQ(v.u32(0x36), r.capabilities) << r.name;
    // Bytes from the gaps between the checked fields are collected with OR. The buffer began as
    // zeros, so one stray write makes the result nonzero.
    uint8_t untouched = 0;
    for (unsigned off : {0x00u, 0x0eu, 0x10u, 0x11u, 0x20u, 0x23u, 0x2eu, 0x31u, 0x34u, 0x35u, 0x3eu, 0x3fu})
      untouched |= raw[off];
    EXPECT_EQ(untouched, 0) << r.name;
    EXPECT_EQ(fw().leaks().size(), 0u) << r.name;
  }
}

// A usable device that is also a console output wins wherever it stands in the list, and otherwise
// the first usable one is taken. Being a console does not help a blt-only device.
TEST_F(Gop, output_choice_prefers_a_usable_console_device) {
  struct row {
    const char *name;
    std::vector<std::pair<gop_mode, bool>> handles;  // mode, console-out
    int want;                                        // index, -1 none
  };
  const row rows[] = {
      {"first usable", {{BGR_800, false}, {BGR_1024, false}}, 0},
      {"console device second", {{BGR_800, false}, {BGR_1024, true}}, 1},
      {"blt-only console device skipped", {{BLT_1920, true}, {BGR_1024, false}}, 1},
      {"only blt-only", {{BLT_1920, true}, {BLT_1920, false}}, -1},
  };
  for (const row &r : rows) {
    fw().reset();
    tovak::ST = st();
    std::vector<EFI_HANDLE> handles;
    std::vector<fake::gop_device *> devices;
    // This handle is marked as a console but has no graphics protocol, so it must be skipped. It
    // is not in the device list, and the expected index therefore counts devices, not handles.
    handles.push_back(fw().install_protocol(nullptr, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr));  // no GOP
    for (auto &[mode, console] : r.handles) {
      devices.push_back(fake::install_gop({mode}, 0, console));
      handles.push_back(devices.back()->handle);
    }
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
    EFI_HANDLE chosen = tovak::gop_pick_output(handles.size(), handles.data(), &gop);
    if (r.want < 0) {
      EXPECT_EQ(chosen, nullptr) << r.name;
      EXPECT_EQ(gop, nullptr) << r.name;
      uint8_t raw[64] = {};
      // Devices that are present but unusable give the same status as having none. The handle list
      // was allocated by then and must be freed on this path too.
      EXPECT_EQ(tovak::gop_fill_display_info(reinterpret_cast<tovak::DisplayInfo *>(raw), nullptr), EFI_NOT_FOUND);
      EXPECT_EQ(fw().leaks().size(), 0u) << r.name;
      continue;
    }
    EXPECT_EQ(chosen, devices[r.want]->handle) << r.name;
    EXPECT_EQ(gop, &devices[r.want]->proto) << r.name;
  }
}

TEST_F(Gop, without_any_gop_the_locate_status_is_returned) {
  uint8_t raw[64] = {};
  EXPECT_EQ(tovak::gop_fill_display_info(reinterpret_cast<tovak::DisplayInfo *>(raw), nullptr), EFI_NOT_FOUND);
  // The record was not started: a caller that ignores the status still sees zeros.
  EXPECT_EQ(raw[0x0f], 0);
}

TEST_F(Gop, edid_from_active_then_discovered_else_zeros) {
  // The two blocks differ from their first byte, 1 against 0x80, so the result shows its source.
  // The active one is longer than the output, and only its first 128 bytes may be copied.
  std::vector<uint8_t> active(256), discovered(128);
  for (size_t i = 0; i < active.size(); i++) active[i] = uint8_t(i + 1);
  for (size_t i = 0; i < discovered.size(); i++) discovered[i] = uint8_t(0x80 + i);
  struct row {
    const char *name;
    bool with_active, with_discovered;
    // This overrides the size the protocol reports. 127 is one byte less than the output needs, so
    // the block is rejected as a whole and not copied in part.
    std::optional<UINT32> active_size;
    const std::vector<uint8_t> *want;  // nullptr: zeros
  };
  const row rows[] = {
      {"active first", true, true, std::nullopt, &active},
      {"discovered when no active", false, true, std::nullopt, &discovered},
      {"active too short", true, false, 127u, nullptr},
      {"none", false, false, std::nullopt, nullptr},
  };
  for (const row &r : rows) {
    fw().reset();
    tovak::ST = st();
    fake::gop_device *d = fake::install_gop({BGR_800});
    if (r.with_active) fake::install_edid(d->handle, EFI_EDID_ACTIVE_PROTOCOL_GUID, active, r.active_size);
    if (r.with_discovered) fake::install_edid(d->handle, EFI_EDID_DISCOVERED_PROTOCOL_GUID, discovered);
    uint8_t edid[128];
    // The fill value shows that a missing EDID is written as zeros and not just left alone.
    memset(edid, 0xee, sizeof edid);
    ASSERT_EQ(tovak::gop_fill_display_info(nullptr, edid), EFI_SUCCESS) << r.name;
    std::vector<uint8_t> got(edid, edid + 128);
    std::vector<uint8_t> want = r.want ? std::vector<uint8_t>(r.want->begin(), r.want->begin() + 128)
                                       : std::vector<uint8_t>(128, 0);
    EXPECT_EQ(got, want) << r.name;
  }
  fw().reset();
  tovak::ST = st();
  fake::gop_device *d = fake::install_gop({BGR_800});
  fake::install_edid(d->handle, EFI_EDID_ACTIVE_PROTOCOL_GUID, {}, 128u);  // a size but no bytes
  uint8_t edid[128];
  memset(edid, 0xee, sizeof edid);
  ASSERT_EQ(tovak::gop_fill_display_info(nullptr, edid), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(edid, edid + 128), std::vector<uint8_t>(128, 0));
}

// This has to live outside the fixture because the kernel-entry hook is a lambda without captures.
std::jmp_buf kernel_entered;

class GopMain : public StubTest {
 protected:
  char cmdline[1] = "";
  void SetUp() override {
    StubTest::SetUp();
    tovak::host_cpu = {};
    // Entering the kernel does not return, so the hook jumps back into boot(), whose frame is
    // still active while stub_main runs.
    tovak::host_cpu.on_enter_kernel = [] { std::longjmp(kernel_entered, 1); };
    tovak::StubOptions.noinitrd = 1;
  }
  // True means that the kernel was entered, and false that stub_main came back instead.
  bool boot() {
    if (setjmp(kernel_entered) == 0) {
      tovak::stub_main(fw().image_handle(), fw().loaded_image(), 0x40000000, cmdline);
      return false;
    }
    return true;
  }
  const uint8_t *display_table() {
    return static_cast<const uint8_t *>(fw().configuration_table(tovak::DISPLAY_INFO_TABLE_GUID));
  }
};

TEST_F(GopMain, kernel_finds_the_framebuffer_of_the_requested_mode) {
  fake::gop_device *d = fake::install_gop({BGR_800, BGR_1024}, 0, true);
  // The option is parsed ahead of the boot and stays in the global, as the command line handed to
  // stub_main is empty.
  ASSERT_EQ(tovak::parse_cmdline_options("video=efifb:1024x768"), EFI_SUCCESS);
  ASSERT_TRUE(boot());
  const uint8_t *t = display_table();
  ASSERT_NE(t, nullptr);
  record_view v{t};
  EXPECT_EQ(v.u16(0x12), 1024u);
  EXPECT_EQ(v.u16(0x14), 768u);
  EXPECT_EQ(v.u32(0x18), uint32_t(d->mode.FrameBufferBase));
  EXPECT_EQ(v.u32(0x3a), uint32_t(d->mode.FrameBufferBase >> 32));
  // The kernel reads the table after boot services have ended, so it must be in memory that is not
  // handed back at that point.
  EXPECT_EQ(fw().pool_type(t), EfiACPIReclaimMemory);
}

// Graphics output is optional: the boot must go on both with an unusable device and, after the
// reset, with none at all. In neither case may an empty table be published.
TEST_F(GopMain, no_usable_gop_leaves_no_table) {
  fake::install_gop({BLT_1920}, 0, true);
  ASSERT_TRUE(boot());
  EXPECT_EQ(display_table(), nullptr);
  fw().reset();
  tovak::ST = st();
  ASSERT_TRUE(boot());
  EXPECT_EQ(display_table(), nullptr);
}

}  // namespace
