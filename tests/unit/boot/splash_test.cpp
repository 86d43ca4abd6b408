// The splash: bitmap header checks, pixel conversion per depth, row order and padding,
// centring over the background, and what a failing GOP or console switch leaves behind.
#include "boot/splash.h"

#include "boot/stub.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/fake_console_control.h"
#include "firmware/fake_gop.h"
#include "pe_image_builder.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;

using petest::put16;
using petest::put32;

// A bitmap file as the picture's fields describe it; pixels are the stored rows, bottom
// line first, padding included (empty: zero rows of the right size).
struct Bmp {
  uint16_t bpp = 24;
  uint32_t width = 2;
  uint32_t height = 2;
  uint32_t header_size = 40;
  uint32_t compression = 0;
  uint32_t colours_used = 0;
  // These are written over the header bytes that follow the first 40, so three masks need a
  // header_size of at least 52 and four need 56.
  std::vector<uint32_t> masks;    // red, green, blue[, alpha] from offset 54
  // Not necessarily a palette: some cases put masks or undescribed bytes here to test how the gap
  // before the pixels is judged.
  std::vector<uint8_t> palette;   // the bytes between the header and the pixels
  std::vector<uint8_t> pixels;

  // Rows are rounded up to whole 32-bit units: 2 pixels of 24 bits are 48 bits and take 8 bytes,
  // 10 pixels of 1 bit take 4.
  size_t row_size() const { return (size_t(width) * bpp + 31) / 32 * 4; }
  // Builds a file whose size and offset fields agree with its contents. Tests that need a
  // contradiction patch the returned bytes afterwards.
  std::vector<uint8_t> build() const {
    size_t pixel_offset = 14 + header_size + palette.size();
    std::vector<uint8_t> rows = pixels;
    if (rows.empty()) rows.assign(row_size() * height, 0);
    // The zero fill supplies the value of each header field not written below.
    std::vector<uint8_t> b(pixel_offset, 0);
    b.insert(b.end(), rows.begin(), rows.end());
    b[0] = 'B';
    b[1] = 'M';
    // The size field has to be written after the rows are appended, or it would leave them out.
    put32(b, 2, uint32_t(b.size()));
    put32(b, 10, uint32_t(pixel_offset));
    put32(b, 14, header_size);
    put32(b, 18, width);
    put32(b, 22, height);
    put16(b, 26, 1);
    put16(b, 28, bpp);
    put32(b, 30, compression);
    put32(b, 46, colours_used);
    for (size_t i = 0; i < masks.size(); i++) put32(b, 54 + 4 * i, masks[i]);
    std::copy(palette.begin(), palette.end(), b.begin() + 14 + header_size);
    return b;
  }
};

// A palette of 2^bits entries, entry i = {blue 3i+1, green 5i+2, red 7i+3, reserved 0x55}.
std::vector<uint8_t> palette_of(unsigned bits) {
  std::vector<uint8_t> p;
  for (unsigned i = 0; i < (1u << bits); i++)
    p.insert(p.end(), {uint8_t(3 * i + 1), uint8_t(5 * i + 2), uint8_t(7 * i + 3), 0x55});
  return p;
}
// The screen value of a GOP pixel: blue in the low byte, then green, red, reserved.
constexpr UINT32 rgb(uint8_t r, uint8_t g, uint8_t b) { return UINT32(b) | UINT32(g) << 8 | UINT32(r) << 16; }
// Repeats the formulas of palette_of, wrapping included, with the reserved byte 0. Entry 1 is
// rgb(10, 7, 4). The two must be changed together.
UINT32 entry(unsigned i) { return rgb(uint8_t(7 * i + 3), uint8_t(5 * i + 2), uint8_t(3 * i + 1)); }

constexpr UINT32 GREY = rgb(0xC0, 0xC0, 0xC0);
// Differs from both backgrounds, black and GREY, so a screen that was cleared cannot pass for one
// left alone.
constexpr UINT32 OLD_SCREEN = 0x5A5A5A5A;

class Splash : public supporttest::SupportTest {
 protected:
  // Both pointers refer to devices of the current fake firmware. screen() has to run before at()
  // or untouched(), which read through gop without a check.
  fake::gop_device *gop = nullptr;
  fake::console_control *control = nullptr;
  void SetUp() override {
    SupportTest::SetUp();
    expect_no_leaks();
  }
  // A fresh firmware with a screen of width × height showing OLD_SCREEN and a console in
  // text mode.
  void screen(UINT32 width, UINT32 height, const char16_t *vendor = u"EDK II") {
    // The reset comes first because the devices and the vendor string are set up on the fresh
    // firmware.
    reset_firmware();
    gop = fake::install_gop({{width, height}});
    std::fill(gop->pixels.begin(), gop->pixels.end(), OLD_SCREEN);
    control = fake::install_console_control(EfiConsoleControlScreenText);
    st()->FirmwareVendor = const_cast<char16_t *>(vendor);
  }
  EFI_STATUS show(const std::vector<uint8_t> &b) { return graphics_splash(b.data(), b.size()); }
  // Steps by the scan line length, which a GOP mode may make larger than the visible width.
  UINT32 at(UINT32 x, UINT32 y) const { return gop->pixels[size_t(y) * gop->info.PixelsPerScanLine + x]; }
  bool untouched() const {
    return std::all_of(gop->pixels.begin(), gop->pixels.end(), [](UINT32 p) { return p == OLD_SCREEN; });
  }
};

TEST_F(Splash, malformed_headers_are_refused_before_anything_is_drawn) {
  using patch_fn = std::function<void(std::vector<uint8_t> &)>;
  struct header_case {
    const char *name;
    // Runs before build(), so the file stays consistent with the changed fields. The patch below
    // runs on the finished bytes and makes one field disagree with the rest.
    std::function<void(Bmp &)> shape;
    patch_fn patch;
    EFI_STATUS want;
  };
  auto none = [](Bmp &) {};
  auto set = [](size_t off, uint32_t v) -> patch_fn { return [=](std::vector<uint8_t> &b) { put32(b, off, v); }; };
  // The entry count is separate from colours_used, so a case can make the field and the real area
  // differ.
  auto with_palette = [](uint16_t bpp, uint32_t colours_used, size_t entries) {
    return [=](Bmp &m) {
      m.bpp = bpp;
      m.colours_used = colours_used;
      m.palette.assign(entries * 4, 0);
    };
  };
  // The unpatched picture is 14 + 40 + 16 = 70 bytes. The limit cases sit just past 2^26 =
  // 67108864 bits: a width of 2796203 at 24 bits gives 67108872, and two columns by 1398102 rows
  // give 67108896. A palette must have the full 2^bpp entries, and colours used 0 stands for that
  // number, so 17 entries are too many at 4 bits.
  const header_case cases[] = {
      {"53 bytes", none,
       [](std::vector<uint8_t> &b) {
         // One byte below the 54 of both headers. Size and pixel offset are set to match, which
         // leaves the length as the fault.
         b.resize(53);
         put32(b, 2, 53);
         put32(b, 10, 53);
       },
       EFI_INVALID_PARAMETER},
      {"signature BN", none, [](std::vector<uint8_t> &b) { b[1] = 'N'; }, EFI_INVALID_PARAMETER},
      {"file size one below the section", none, [](std::vector<uint8_t> &b) { put32(b, 2, uint32_t(b.size() - 1)); },
       EFI_INVALID_PARAMETER},
      {"file size one above the section", none, [](std::vector<uint8_t> &b) { put32(b, 2, uint32_t(b.size() + 1)); },
       EFI_INVALID_PARAMETER},
      {"pixel offset past the end", none, [](std::vector<uint8_t> &b) { put32(b, 10, uint32_t(b.size() + 1)); },
       EFI_INVALID_PARAMETER},
      {"header size 39", none, set(14, 39), EFI_UNSUPPORTED},
      {"2 bits per pixel", [](Bmp &m) { m.bpp = 2; }, nullptr, EFI_UNSUPPORTED},
      {"24 bits with bit fields", [](Bmp &m) { m.compression = 3; }, nullptr, EFI_UNSUPPORTED},
      {"8 bits run-length coded", [](Bmp &m) { m.bpp = 8, m.compression = 1, m.palette = palette_of(8); }, nullptr,
       EFI_UNSUPPORTED},
      {"32 bits compression 2", [](Bmp &m) { m.bpp = 32, m.compression = 2; }, nullptr, EFI_UNSUPPORTED},
      {"width 0", none, set(18, 0), EFI_INVALID_PARAMETER},
      {"height 0", none, set(22, 0), EFI_INVALID_PARAMETER},
      {"top-down rows (height -2)", none, set(22, uint32_t(-2)), EFI_INVALID_PARAMETER},
      {"width beyond 2^26 bits", none, set(18, (1u << 26) / 24 + 1), EFI_INVALID_PARAMETER},
      {"area beyond 2^26 bits", none, set(22, (1u << 26) / 24 / 2 + 1), EFI_INVALID_PARAMETER},
      {"pixel rows one byte short", none,
       [](std::vector<uint8_t> &b) {
         // The size field follows the cut, so the size check passes and the 15 pixel bytes are
         // measured against the 16 that two rows need.
         b.pop_back();
         put32(b, 2, uint32_t(b.size()));
       },
       EFI_INVALID_PARAMETER},
      {"header runs into the pixels", none, set(14, 41), EFI_INVALID_PARAMETER},
      {"8 bits, 16 colours used", with_palette(8, 16, 16), nullptr, EFI_INVALID_PARAMETER},
      {"8 bits, no palette", with_palette(8, 0, 0), nullptr, EFI_INVALID_PARAMETER},
      {"8 bits, colours used 256 over a 255-entry area", with_palette(8, 256, 255), nullptr, EFI_INVALID_PARAMETER},
      {"4 bits, colours used 0 over 17 entries", with_palette(4, 0, 17), nullptr, EFI_INVALID_PARAMETER},
      {"24 bits, an undescribed area", with_palette(24, 0, 1), nullptr, EFI_INVALID_PARAMETER},
      {"32 bits, bit fields after a 40-byte header",
       [](Bmp &m) {
         // The gap holds three well-formed masks, but a 40-byte header with colours used 0 does
         // not account for those 12 bytes, so the file is refused.
         m.bpp = 32, m.compression = 3;
         m.palette = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};
       },
       nullptr, EFI_INVALID_PARAMETER},
  };
  for (const header_case &c : cases) {
    screen(16, 16);
    Bmp m;
    c.shape(m);
    std::vector<uint8_t> b = m.build();
    // A null patch means that the shape alone makes the file unacceptable.
    if (c.patch) c.patch(b);
    EXPECT_EQ(show(b), c.want) << c.name;
    // A refusal has to come before the first GOP call: the screen keeps its contents, the console
    // stays in text mode and nothing is printed.
    EXPECT_EQ(fw().calls("Gop.Blt"), 0u) << c.name;
    EXPECT_TRUE(untouched()) << c.name;
    EXPECT_EQ(control->mode, EfiConsoleControlScreenText) << c.name;
    EXPECT_TRUE(fw().output_utf8().empty()) << c.name;
  }
}

TEST_F(Splash, described_palettes_and_masks_are_accepted) {
  struct accepted_case {
    const char *name;
    std::function<void(Bmp &)> shape;
  };
  // The gap before the pixels must match what the header describes: 3 colours account for 12 bytes
  // even at 24 bits. An alpha mask of 0 is accepted, unlike a colour mask of 0.
  const accepted_case cases[] = {
      {"8 bits, colours used 0, 1024-byte palette", [](Bmp &m) { m.bpp = 8, m.palette = palette_of(8); }},
      {"8 bits, colours used 256", [](Bmp &m) { m.bpp = 8, m.colours_used = 256, m.palette = palette_of(8); }},
      {"1 bit, colours used 2", [](Bmp &m) { m.bpp = 1, m.colours_used = 2, m.palette = palette_of(1); }},
      {"24 bits, colours used 3 describing the area",
       [](Bmp &m) { m.colours_used = 3, m.palette.assign(12, 0); }},
      {"32 bits, 56-byte header with the masks",
       [](Bmp &m) { m.bpp = 32, m.compression = 3, m.header_size = 56, m.masks = {0xFF0000, 0xFF00, 0xFF, 0}; }},
      {"header larger than 40 bytes", [](Bmp &m) { m.header_size = 124; }},
  };
  for (const accepted_case &c : cases) {
    screen(4, 4);
    Bmp m;
    c.shape(m);
    EXPECT_EQ(show(m.build()), EFI_SUCCESS) << c.name;
    EXPECT_EQ(control->mode, EfiConsoleControlScreenGraphics) << c.name;
  }
}

// Every depth on a 2 × 2 screen, which the picture fills exactly. Stored rows are bottom
// line first; "want" is the screen top line first.
TEST_F(Splash, each_depth_gives_its_pixels_top_line_first) {
  struct depth_case {
    const char *name;
    Bmp bmp;
    std::vector<UINT32> want;
  };
  // The palette is sized from the depth, with colours_used left at 0.
  auto paletted = [](uint16_t bpp, std::vector<uint8_t> rows) {
    Bmp m;
    m.bpp = bpp, m.palette = palette_of(bpp), m.pixels = std::move(rows);
    return m;
  };
  // Compression stays 0 here, so the cases with a 52-byte header show that masks are taken from a
  // header long enough to hold them even without the bit-field setting.
  auto direct = [](uint16_t bpp, std::vector<uint8_t> rows, uint32_t header_size = 40,
                   std::vector<uint32_t> masks = {}) {
    Bmp m;
    m.bpp = bpp, m.pixels = std::move(rows), m.header_size = header_size, m.masks = std::move(masks);
    return m;
  };
  // Within a byte the high bits are the left pixel: 0x12 at 4 bits is entry 1, then entry 2.
  // Direct pixels are stored blue first, so 1, 2, 3 becomes rgb(3, 2, 1). At 32 bits each channel
  // is scaled by 255 / 256 rounded down: 0x80 gives 127 and 0x30 gives 0x2F. At 24 bits the bytes
  // arrive unchanged.
  const depth_case cases[] = {
      // Row bytes: bottom line 0b10, top line 0b01, each padded to 4 bytes.
      {"1 bit", paletted(1, {0x80, 0, 0, 0, 0x40, 0, 0, 0}), {entry(0), entry(1), entry(1), entry(0)}},
      {"4 bits", paletted(4, {0x12, 0, 0, 0, 0xEF, 0, 0, 0}), {entry(14), entry(15), entry(1), entry(2)}},
      {"8 bits", paletted(8, {0x00, 0x7F, 0, 0, 0x80, 0xFF, 0, 0}), {entry(0x80), entry(0xFF), entry(0), entry(0x7F)}},
      {"24 bits", direct(24, {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE}),
       {rgb(9, 8, 7), rgb(12, 11, 10), rgb(3, 2, 1), rgb(6, 5, 4)}},
      // 5-5-5 without masks in the header: 0x7FFF is white, 31 × 8 × 255 >> 8 = 247.
      {"16 bits, 5-5-5", direct(16, {0xFF, 0x7F, 0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00}),
       {rgb(0, 247, 0), rgb(0, 0, 247), rgb(247, 247, 247), rgb(247, 0, 0)}},
      // 5-6-5 from a 52-byte header: green's 6 bits scale by 4, 63 × 4 × 255 >> 8 = 251.
      {"16 bits, 5-6-5 masks", direct(16, {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF}, 52, {0xF800, 0x07E0, 0x001F}),
       {rgb(0, 0, 247), rgb(247, 251, 247), rgb(247, 0, 0), rgb(0, 251, 0)}},
      // Fixed 8-8-8 masks: 255 becomes 254.
      {"32 bits", direct(32, {0x10, 0x20, 0x30, 0, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0x80, 0x80, 0x80, 0}),
       {rgb(254, 0, 0), rgb(127, 127, 127), rgb(0x2F, 0x1F, 0x0F), rgb(0, 0, 254)}},
      // Masks in the header, in another order: red is the low byte.
      {"32 bits, header masks", direct(32, {0xFF, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0}, 52,
                                       {0xFF, 0xFF00, 0xFF0000}),
       {rgb(0, 0, 254), rgb(0, 0, 0), rgb(254, 0, 0), rgb(0, 254, 0)}},
  };
  for (const depth_case &c : cases) {
    screen(2, 2);
    EXPECT_EQ(show(c.bmp.build()), EFI_SUCCESS) << c.name;
    // Read top line first to match want, the reverse of the stored row order.
    std::vector<UINT32> got = {at(0, 0), at(1, 0), at(0, 1), at(1, 1)};
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Splash, one_bit_rows_of_ten_pixels_take_four_bytes) {
  screen(10, 2);
  Bmp m;
  m.bpp = 1, m.width = 10, m.palette = palette_of(1);
  // Bottom line 1000000001, top line 0111111110; the last two bytes of each row are padding
  // the reader must skip, so they hold set bits.
  m.pixels = {0x80, 0x40, 0xFF, 0xFF, 0x7F, 0x80, 0xFF, 0xFF};
  // File header, info header, two palette entries of 4 bytes and two rows of 4 bytes.
  ASSERT_EQ(m.build().size(), 14u + 40 + 8 + 8);
  EXPECT_EQ(show(m.build()), EFI_SUCCESS);
  for (UINT32 x = 0; x < 10; x++) {
    bool edge = x == 0 || x == 9;
    EXPECT_EQ(at(x, 0), entry(edge ? 0 : 1)) << "top line, x " << x;
    EXPECT_EQ(at(x, 1), entry(edge ? 1 : 0)) << "bottom line, x " << x;
  }
}

TEST_F(Splash, alpha_blends_over_the_background) {
  // The "Apple" vendor string selects the grey background. Over black, a blend that ignored the
  // background would give the same result.
  screen(2, 2, u"Apple");
  Bmp m;
  m.bpp = 32, m.compression = 3, m.header_size = 56, m.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  // Bottom line: red with alpha 0, white with alpha 128; top line: white and blue with
  // alpha 255. Each channel is (c × a + background × (255 − a)) >> 8, so alpha 0 keeps
  // 0xC0 × 255 >> 8 = 0xBF of the grey.
  m.pixels = {0, 0, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF};
  EXPECT_EQ(show(m.build()), EFI_SUCCESS);
  // (32640 + 24384) >> 8 = 222. Opaque white gives 65025 >> 8 = 254, not 255, because the shift
  // divides by 256.
  uint8_t half = uint8_t((255 * 128 + 0xC0 * 127) >> 8);
  std::vector<UINT32> got = {at(0, 0), at(1, 0), at(0, 1), at(1, 1)};
  EXPECT_EQ(got, (std::vector<UINT32>{rgb(254, 254, 254), rgb(0, 0, 254), rgb(0xBF, 0xBF, 0xBF), rgb(half, half, half)}));
}

TEST_F(Splash, picture_is_centred_on_a_cleared_screen) {
  struct vendor_case {
    const char16_t *vendor;
    UINT32 background;
  };
  // The vendor comparison ignores case but takes in the whole string, so "Apple Inc." gets black.
  const vendor_case cases[] = {{u"EDK II", 0}, {u"Apple", GREY}, {u"aPPLE", GREY}, {u"Apple Inc.", 0}};
  for (const vendor_case &c : cases) {
    screen(1024, 768, c.vendor);
    Bmp m;
    m.width = 100, m.height = 50;
    // A row is 100 × 24 = 2400 bits, exactly 300 bytes, so there is no padding at the end of a
    // line.
    m.pixels.assign(m.row_size() * m.height, 0x11);
    // Top-left pixel of the picture (first of the last stored row) and bottom-right one.
    std::vector<uint8_t> b = m.build();
    size_t pixels = b.size() - m.row_size() * m.height;
    // Row 49 is stored last and shown first. Its first byte is the blue of the top-left pixel.
    b[pixels + 49 * m.row_size()] = 0x22;
    // Byte 299 of the first stored row is the red of the bottom-right pixel.
    b[pixels + 99 * 3 + 2] = 0x33;
    EXPECT_EQ(show(b), EFI_SUCCESS);
    // (1024 − 100) / 2 = 462 and (768 − 50) / 2 = 359. The last column and row are 462 + 99 = 561
    // and 359 + 49 = 408.
    EXPECT_EQ(at(462, 359), rgb(0x11, 0x11, 0x22));
    EXPECT_EQ(at(561, 408), rgb(0x33, 0x11, 0x11));
    // The first four points lie one pixel outside these two corners, the last two in corners of
    // the screen.
    for (auto [x, y] : {std::pair{461u, 359u}, {462u, 358u}, {562u, 408u}, {561u, 409u}, {0u, 0u}, {1023u, 767u}})
      EXPECT_EQ(at(x, y), c.background) << "outside at " << x << "," << y;
    // One call each to fill the screen, read the background back and draw the picture.
    EXPECT_EQ(fw().calls("Gop.Blt"), 3u);
  }
}

TEST_F(Splash, picture_larger_than_the_screen_ends_after_the_clear) {
  // The width fits and the height does not, so one side being too large is enough for the refusal.
  screen(4, 1);
  Bmp m;
  m.width = 2, m.height = 2;
  EXPECT_EQ(show(m.build()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(at(0, 0), 0u);
  // The status arrives after the fill and the read-back, so an error from graphics_splash does not
  // imply an unchanged screen. The console has not been switched yet.
  EXPECT_EQ(fw().calls("Gop.Blt"), 2u);
  EXPECT_EQ(control->mode, EfiConsoleControlScreenText);
}

TEST_F(Splash, without_gop_its_lookup_status_comes_back) {
  // screen() is not used, as it would install a GOP. gop stays null here, so at() and untouched()
  // must not be called.
  reset_firmware();
  control = fake::install_console_control(EfiConsoleControlScreenText);
  EXPECT_EQ(show(Bmp{}.build()), EFI_NOT_FOUND);
  EXPECT_EQ(fw().calls("ConsoleControl.SetMode"), 0u);
  EXPECT_TRUE(fw().output_utf8().empty());
}

TEST_F(Splash, failing_steps_return_their_status_and_free_the_buffer) {
  struct failure_case {
    const char *name;
    const char *service;
    // Which call of the service fails, counted from 1. The three Blt numbers follow the order of
    // fill, read-back and draw.
    unsigned n;
    bool cleared;
    UINT32 console_mode;
  };
  // The console switch comes between read-back and draw. A failing draw therefore leaves the
  // console in graphics mode: it is not switched back.
  const failure_case cases[] = {
      {"fill", "Gop.Blt", 1, false, EfiConsoleControlScreenText},
      {"read-back", "Gop.Blt", 2, true, EfiConsoleControlScreenText},
      {"console switch", "ConsoleControl.SetMode", 1, true, EfiConsoleControlScreenText},
      {"draw", "Gop.Blt", 3, true, EfiConsoleControlScreenGraphics},
  };
  for (const failure_case &c : cases) {
    screen(4, 4);
    Bmp m;
    // White pixels, so any part of the picture that reached the screen would differ from the
    // cleared 0.
    m.pixels.assign(m.row_size() * m.height, 0xFF);
    // Has to follow screen(), which resets the firmware the failure is planned on.
    fw().fail_at(c.service, c.n, EFI_DEVICE_ERROR);
    EXPECT_EQ(show(m.build()), EFI_DEVICE_ERROR) << c.name;
    // A 2 × 2 picture on a 4 × 4 screen starts at (1, 1), so this is its top-left pixel.
    EXPECT_EQ(at(1, 1), c.cleared ? 0u : OLD_SCREEN) << c.name << ": picture never drawn";
    EXPECT_EQ(control->mode, c.console_mode) << c.name;
    // Checked in each case, so that a leaked buffer is reported with the step that failed.
    EXPECT_TRUE(fw().leaks().empty()) << c.name << fake::describe(fw().leaks());
  }
}

TEST_F(Splash, unusable_header_masks_leave_the_screen_cleared) {
  struct mask_case {
    const char *name;
    uint32_t header_size;
    std::vector<uint32_t> masks;
  };
  // A usable colour mask is neither 0 nor all ones. For alpha, all ones is refused as well, but 0
  // is not.
  const mask_case cases[] = {
      {"red mask 0", 52, {0, 0xFF00, 0xFF}},
      {"green mask all ones", 52, {0xFF0000, 0xFFFFFFFF, 0xFF}},
      {"blue mask 0", 56, {0xFF0000, 0xFF00, 0, 0}},
      {"alpha mask all ones", 56, {0xFF0000, 0xFF00, 0xFF, 0xFFFFFFFF}},
  };
  for (const mask_case &c : cases) {
    screen(2, 2);
    Bmp m;
    m.bpp = 32, m.header_size = c.header_size, m.masks = c.masks;
    m.pixels.assign(m.row_size() * m.height, 0xFF);
    EXPECT_EQ(show(m.build()), EFI_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(at(1, 1), 0u) << c.name;
    // Masks are judged later than the other header fields: by then the screen has been filled and
    // read back, but not switched to graphics or drawn on.
    EXPECT_EQ(fw().calls("Gop.Blt"), 2u) << c.name;
    EXPECT_EQ(control->mode, EfiConsoleControlScreenText) << c.name;
  }
}

TEST_F(Splash, content_null_is_an_assertion) {
  screen(2, 2);
  // A null pointer halts, while malformed content returns a status the caller can handle.
  EXPECT_HALTS_WITH((void)graphics_splash(nullptr, 0), "Assertion 'content' failed at ../src/boot/splash:#@graphics_splash");
}

// The main flow shows .splash after the measurements and goes on to the hand-off whatever
// the splash made of it; an empty section is not shown at all.
TEST_F(Splash, main_flow_shows_the_section_and_boots_on) {
  struct flow_case {
    const char *name;
    std::vector<uint8_t> splash;
    bool drawn;
  };
  Bmp picture;
  picture.pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  std::vector<uint8_t> refused = picture.build();
  // Breaks the "BM" signature, so the picture is refused before it touches the screen.
  refused[0] = 'X';
  const flow_case cases[] = {
      {"a bitmap", picture.build(), true},
      {"a refused bitmap", refused, false},
      {"an empty section", {}, false},
  };
  for (const flow_case &c : cases) {
    screen(2, 2);
    petest::image img;
    img.add_text(".text", std::string(64, 'x'));
    img.add(".splash", c.splash);
    // Two bytes are no complete PE image, so the hand-off fails and stub_entry returns here with a
    // status that can be checked.
    img.add_text(".tovak", "MZ");
    // ImageBase points into this vector, which has to live until stub_entry returns.
    std::vector<uint8_t> memory = img.memory();
    fw().loaded_image()->ImageBase = memory.data();
    fw().loaded_image()->ImageSize = memory.size();
    // The same status in all three cases shows that a refused or empty splash does not change how
    // the boot goes on.
    EXPECT_EQ(stub_entry(fw().image_handle(), st()), EFI_LOAD_ERROR) << c.name << ": ends in the hand-off";
    if (c.drawn)
      EXPECT_EQ(at(0, 0), rgb(9, 8, 7)) << c.name;
    else
      EXPECT_TRUE(untouched()) << c.name;
    // Zero calls for the empty section and for the refused bitmap alike: neither clears the
    // screen.
    EXPECT_EQ(fw().calls("Gop.Blt"), c.drawn ? 3u : 0u) << c.name;
  }
}

}  // namespace
