// Splash: Windows bitmap (BMP) header checks, conversion to Graphics Output pixels over
// the background read back from the screen, and the centred blit.
#include "boot/splash.h"

#include "boot/console.h"
#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/util.h"
#include "efi/graphics-output.h"

namespace mirvane {

namespace {

// Offsets of the fields read, from the start of the file.
constexpr size_t BMP_SIGNATURE = 0;
constexpr size_t BMP_FILE_SIZE = 2;
constexpr size_t BMP_PIXEL_OFFSET = 10;
constexpr size_t BMP_HEADER_SIZE = 14;
constexpr size_t BMP_WIDTH = 18;
constexpr size_t BMP_HEIGHT = 22;
constexpr size_t BMP_BITS_PER_PIXEL = 28;
constexpr size_t BMP_COMPRESSION = 30;
constexpr size_t BMP_COLOURS_USED = 46;
constexpr size_t BMP_RED_MASK = 54;
constexpr size_t BMP_GREEN_MASK = 58;
constexpr size_t BMP_BLUE_MASK = 62;
constexpr size_t BMP_ALPHA_MASK = 66;

// The file header before the information header, and the smallest file accepted.
constexpr size_t BMP_FILE_HEADER_SIZE = 14;
constexpr size_t BMP_MIN_FILE_SIZE = 54;
constexpr uint32_t BMP_MIN_HEADER_SIZE = 40;
// Information headers that carry the colour masks, and the alpha mask as well.
constexpr uint32_t BMP_HEADER_SIZE_WITH_MASKS = 52;
constexpr uint32_t BMP_HEADER_SIZE_WITH_ALPHA = 56;

constexpr uint32_t BMP_COMPRESSION_NONE = 0;
constexpr uint32_t BMP_COMPRESSION_BITFIELDS = 3;
// A palette entry: blue, green, red, reserved.
constexpr size_t BMP_PALETTE_ENTRY_SIZE = 4;
constexpr uint16_t BMP_MAX_PALETTE_BITS = 8;
// width × height × bits per pixel stays within this many bits.
constexpr uint64_t BMP_MAX_PICTURE_BITS = uint64_t(1) << 26;

struct ChannelMasks {
  uint32_t red, green, blue, alpha;
};
// Masks of 16 and 32-bit pixels whose header does not carry any.
constexpr ChannelMasks MASKS_16_BIT = {0x7C00, 0x03E0, 0x001F, 0};
constexpr ChannelMasks MASKS_32_BIT = {0xFF0000, 0x00FF00, 0x0000FF, 0};

constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL BACKGROUND_BLACK = {0, 0, 0, 0};
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL BACKGROUND_APPLE = {0xC0, 0xC0, 0xC0, 0};

struct Bitmap {
  const uint8_t *bytes;
  uint32_t file_size;
  uint32_t pixel_offset;
  uint32_t header_size;
  uint32_t width;
  uint32_t height;
  uint16_t bits_per_pixel;
  uint32_t compression;
  uint32_t colours_used;
  uint64_t row_size;
};

// One channel of a 16 or 32-bit pixel: value = ((pixel & mask) >> shift) × scale.
struct Channel {
  uint32_t mask;
  uint32_t shift;
  uint32_t scale;
};

struct PixelChannels {
  Channel red, green, blue, alpha;
};

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void read_header(const uint8_t *content, Bitmap *bmp) {
  bmp->bytes = content;
  bmp->file_size = le32(content + BMP_FILE_SIZE);
  bmp->pixel_offset = le32(content + BMP_PIXEL_OFFSET);
  bmp->header_size = le32(content + BMP_HEADER_SIZE);
  bmp->width = le32(content + BMP_WIDTH);
  bmp->height = le32(content + BMP_HEIGHT);
  bmp->bits_per_pixel = le16(content + BMP_BITS_PER_PIXEL);
  bmp->compression = le32(content + BMP_COMPRESSION);
  bmp->colours_used = le32(content + BMP_COLOURS_USED);
}

bool depth_and_compression_supported(const Bitmap &bmp) {
  if (IN_SET(bmp.bits_per_pixel, 1, 4, 8, 24)) return bmp.compression == BMP_COMPRESSION_NONE;
  if (IN_SET(bmp.bits_per_pixel, 16, 32))
    return IN_SET(bmp.compression, BMP_COMPRESSION_NONE, BMP_COMPRESSION_BITFIELDS);
  return false;
}

bool within_size_bound(const Bitmap &bmp) {
  uint64_t n = BMP_MAX_PICTURE_BITS / bmp.bits_per_pixel;
  return bmp.width <= n && bmp.height <= n / bmp.width;
}

// The area between the information header and the pixels must be exactly the palette
// the header describes, and a paletted picture needs an entry for every pixel value.
bool palette_area_valid(const Bitmap &bmp) {
  uint64_t area = uint64_t(bmp.pixel_offset) - BMP_FILE_HEADER_SIZE - bmp.header_size;
  bool paletted = bmp.bits_per_pixel <= BMP_MAX_PALETTE_BITS;
  uint64_t full_palette = paletted ? (uint64_t(1) << bmp.bits_per_pixel) * BMP_PALETTE_ENTRY_SIZE : 0;
  if (area != 0 && bmp.colours_used != 0 && area != uint64_t(bmp.colours_used) * BMP_PALETTE_ENTRY_SIZE)
    return false;
  if (area != 0 && bmp.colours_used == 0 && (!paletted || area != full_palette)) return false;
  return !paletted || area >= full_palette;
}

EFI_STATUS check_header(const uint8_t *content, size_t size, Bitmap *bmp) {
  if (size < BMP_MIN_FILE_SIZE) return EFI_INVALID_PARAMETER;
  if (content[BMP_SIGNATURE] != 'B' || content[BMP_SIGNATURE + 1] != 'M') return EFI_INVALID_PARAMETER;
  read_header(content, bmp);
  if (bmp->file_size != size) return EFI_INVALID_PARAMETER;
  if (bmp->file_size < bmp->pixel_offset) return EFI_INVALID_PARAMETER;
  if (bmp->header_size < BMP_MIN_HEADER_SIZE) return EFI_UNSUPPORTED;
  if (!depth_and_compression_supported(*bmp)) return EFI_UNSUPPORTED;
  if (bmp->width == 0 || bmp->height == 0) return EFI_INVALID_PARAMETER;
  if (!within_size_bound(*bmp)) return EFI_INVALID_PARAMETER;
  bmp->row_size = (uint64_t(bmp->width) * bmp->bits_per_pixel + 31) / 32 * 4;
  if (bmp->file_size - bmp->pixel_offset < bmp->height * bmp->row_size) return EFI_INVALID_PARAMETER;
  if (BMP_FILE_HEADER_SIZE + uint64_t(bmp->header_size) > bmp->pixel_offset) return EFI_INVALID_PARAMETER;
  if (!palette_area_valid(*bmp)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

Channel channel_of(uint32_t mask) {
  if (mask == 0) return {};
  uint32_t bits = uint32_t(__builtin_popcount(mask));
  return {mask, uint32_t(__builtin_ctz(mask)), uint32_t(255 / ((uint64_t(1) << bits) - 1))};
}

uint8_t channel_value(uint32_t pixel, const Channel &c) { return uint8_t(((pixel & c.mask) >> c.shift) * c.scale); }

// The channels of 16 and 32-bit pixels: fixed ones for a header without masks, else the
// header's, whatever the compression field says.
EFI_STATUS setup_channels(const Bitmap &bmp, PixelChannels *out) {
  ChannelMasks m = bmp.bits_per_pixel == 16 ? MASKS_16_BIT : MASKS_32_BIT;
  if (bmp.header_size >= BMP_HEADER_SIZE_WITH_MASKS) {
    m.red = le32(bmp.bytes + BMP_RED_MASK);
    m.green = le32(bmp.bytes + BMP_GREEN_MASK);
    m.blue = le32(bmp.bytes + BMP_BLUE_MASK);
    const uint32_t colour_masks[] = {m.red, m.green, m.blue};
    for (uint32_t mask : colour_masks)
      if (mask == 0 || mask == UINT32_MAX) return EFI_INVALID_PARAMETER;
  }
  if (bmp.header_size >= BMP_HEADER_SIZE_WITH_ALPHA) {
    m.alpha = le32(bmp.bytes + BMP_ALPHA_MASK);
    if (m.alpha == UINT32_MAX) return EFI_INVALID_PARAMETER;
  }
  *out = {channel_of(m.red), channel_of(m.green), channel_of(m.blue), channel_of(m.alpha)};
  return EFI_SUCCESS;
}

uint8_t blend(uint8_t channel, uint8_t current, uint32_t alpha) {
  return uint8_t((channel * alpha + current * (255 - alpha)) >> 8);
}

void put_masked(uint32_t pixel, const PixelChannels &c, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
  uint32_t alpha = c.alpha.mask ? channel_value(pixel, c.alpha) : 255;
  out->Blue = blend(channel_value(pixel, c.blue), out->Blue, alpha);
  out->Green = blend(channel_value(pixel, c.green), out->Green, alpha);
  out->Red = blend(channel_value(pixel, c.red), out->Red, alpha);
}

void put_colour(const uint8_t *bgr, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
  out->Blue = bgr[0];
  out->Green = bgr[1];
  out->Red = bgr[2];
}

uint8_t palette_index(const uint8_t *row, uint32_t i, uint16_t bits) {
  if (bits == 1) return (row[i / 8] >> (7 - i % 8)) & 0x1;
  if (bits == 4) return i % 2 == 0 ? row[i / 2] >> 4 : row[i / 2] & 0xF;
  return row[i];
}

void convert_row(const Bitmap &bmp, const PixelChannels &channels, const uint8_t *row,
                 EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
  const uint8_t *palette = bmp.bytes + BMP_FILE_HEADER_SIZE + bmp.header_size;
  for (uint32_t i = 0; i < bmp.width; i++) {
    switch (bmp.bits_per_pixel) {
      case 16: put_masked(le16(row + 2 * size_t(i)), channels, &out[i]); break;
      case 24: put_colour(row + 3 * size_t(i), &out[i]); break;
      case 32: put_masked(le32(row + 4 * size_t(i)), channels, &out[i]); break;
      default:
        put_colour(palette + BMP_PALETTE_ENTRY_SIZE * palette_index(row, i, bmp.bits_per_pixel), &out[i]);
        break;
    }
  }
}

// Stored rows run from the bottom line of the picture up; the output runs top down.
void convert(const Bitmap &bmp, const PixelChannels &channels, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
  const uint8_t *rows = bmp.bytes + bmp.pixel_offset;
  for (uint32_t r = 0; r < bmp.height; r++)
    convert_row(bmp, channels, rows + r * bmp.row_size, out + size_t(bmp.height - 1 - r) * bmp.width);
}

EFI_GRAPHICS_OUTPUT_BLT_PIXEL background() {
  return strcasecmp16(ST->FirmwareVendor, u"Apple") == 0 ? BACKGROUND_APPLE : BACKGROUND_BLACK;
}

UINTN centred(UINT32 screen, uint32_t picture) { return screen > picture ? (screen - picture) / 2 : 0; }

// Steps after the screen is cleared: read back, convert, switch to graphics, draw.
EFI_STATUS draw(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, const Bitmap &bmp, UINTN x, UINTN y) {
  // The size bound keeps this within 256 MiB.
  size_t n_pixels = size_t(bmp.width) * bmp.height;
  pool_ptr<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(
      static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(xmalloc(n_pixels * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL))));
  EFI_STATUS status = gop->Blt(gop, buffer.get(), EfiBltVideoToBltBuffer, x, y, 0, 0, bmp.width, bmp.height, 0);
  if (EFI_ERROR(status)) return status;
  PixelChannels channels = {};
  if (IN_SET(bmp.bits_per_pixel, 16, 32)) {
    status = setup_channels(bmp, &channels);
    if (EFI_ERROR(status)) return status;
  }
  convert(bmp, channels, buffer.get());
  status = console_set_graphics_mode(true);
  if (EFI_ERROR(status)) return status;
  return gop->Blt(gop, buffer.get(), EfiBltBufferToVideo, 0, 0, x, y, bmp.width, bmp.height, 0);
}

}  // namespace

EFI_STATUS graphics_splash(const uint8_t *content, size_t size) {
  ASSERT(content);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel = background();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
  EFI_STATUS status = BS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&gop));
  if (EFI_ERROR(status)) return status;
  Bitmap bmp = {};
  status = check_header(content, size, &bmp);
  if (EFI_ERROR(status)) return status;

  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = gop->Mode->Info;
  UINTN x = centred(info->HorizontalResolution, bmp.width);
  UINTN y = centred(info->VerticalResolution, bmp.height);
  status = gop->Blt(gop, &pixel, EfiBltVideoFill, 0, 0, 0, 0, info->HorizontalResolution,
                    info->VerticalResolution, 0);
  if (EFI_ERROR(status)) return status;
  return draw(gop, bmp, x, y);
}

}  // namespace mirvane
