// Graphics output devices with modes, pixels and Blt, and EDID protocols.
#include "fake_gop.h"

#include <cstring>
#include <memory>

#include "fake_firmware.h"

namespace fake {

namespace {

// The installed interface is proto, whose Edid pointer leads into bytes. Both therefore share one
// heap record, and bytes must not be resized after installation.
struct edid_record {
  EFI_EDID_DISCOVERED_PROTOCOL proto{};
  std::vector<uint8_t> bytes;
};

// Held through unique_ptr so that a growing vector never moves a device or record whose address
// was already handed out as an interface.
struct gop_state {
  std::vector<std::unique_ptr<gop_device>> devices;
  std::vector<std::unique_ptr<edid_record>> edids;
};

// The first call registers the service names and the reset hook, once, because hooks survive
// reset(). Each reset then destroys the devices and EDID records, so pointers from install_gop()
// must not be kept across it.
gop_state *state() {
  static gop_state *s = nullptr;
  if (!s) {
    s = new gop_state;
    fw().register_services({"Gop.QueryMode", "Gop.SetMode", "Gop.Blt"});
    fw().on_reset([] { *state() = gop_state{}; });
  }
  return s;
}

// Matches by the address of the embedded proto, so an interface that install_gop() did not create
// yields nullptr.
gop_device *device_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *proto) {
  for (auto &d : state()->devices)
    if (&d->proto == proto) return d.get();
  return nullptr;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(const gop_mode &m) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = m.format;
  info.PixelInformation = m.masks;
  // A stride of 0 means no padding: width 800 gives 800 pixels per scan line.
  info.PixelsPerScanLine = m.stride ? m.stride : m.width;
  return info;
}

// Here number must already be a valid index into modes; set_mode() and install_gop() check it
// first.
void switch_mode(gop_device *d, UINT32 number) {
  d->info = info_of(d->modes[number]);
  // Clears the screen and may move the pixel storage, so the frame buffer address has to be taken
  // after this. The size includes padding: stride 1024 by 768 rows is 786432 pixels, or 3145728
  // bytes.
  d->pixels.assign(size_t(d->info.PixelsPerScanLine) * d->info.VerticalResolution, 0);
  d->mode.Mode = number;
  d->mode.SizeOfInfo = sizeof(d->info);
  bool linear = d->info.PixelFormat != PixelBltOnly;
  // A framebuffer_base set by the test changes only the reported address; Blt still draws into
  // pixels. Blt-only modes report address and size 0.
  d->mode.FrameBufferBase = !linear ? 0 : d->framebuffer_base ? *d->framebuffer_base : uint64_t(uintptr_t(d->pixels.data()));
  d->mode.FrameBufferSize = linear ? d->pixels.size() * sizeof(UINT32) : 0;
}

EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  if (EFI_STATUS s = fw().enter_boot("Gop.QueryMode")) return s;
  gop_device *d = device_of(self);
  if (!d || !size || !info || number >= d->modes.size()) return EFI_INVALID_PARAMETER;
  void *pool = nullptr;
  // Goes through the services table, so this allocation is counted, can be made to fail, and shows
  // up in leaks() until the caller frees it.
  if (EFI_STATUS s = fw().boot_services()->AllocatePool(EfiBootServicesData, sizeof(**info), &pool)) return s;
  auto *out = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(pool);
  *out = info_of(d->modes[number]);
  *size = sizeof(*out);
  *info = out;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number) {
  gop_device *d = device_of(self);
  // Recorded before the fault check, so set_mode_calls also holds attempts that fail or name an
  // unknown mode.
  if (d) d->set_mode_calls.push_back(number);
  if (EFI_STATUS s = fw().enter_boot("Gop.SetMode")) return s;
  if (!d || number >= d->modes.size()) return EFI_UNSUPPORTED;
  switch_mode(d, number);
  return EFI_SUCCESS;
}

// A rectangle copy between two pixel planes with their strides (in pixels).
void copy_rect(UINT32 *dst, UINTN dst_stride, UINTN dx, UINTN dy, const UINT32 *src, UINTN src_stride, UINTN sx,
               UINTN sy, UINTN width, UINTN height) {
  for (UINTN row = 0; row < height; row++)
    memmove(dst + (dy + row) * dst_stride + dx, src + (sy + row) * src_stride + sx, width * sizeof(UINT32));
}

EFI_STATUS EFIAPI blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN width,
                      UINTN height, UINTN delta) {
  if (EFI_STATUS s = fw().enter_boot("Gop.Blt")) return s;
  gop_device *d = device_of(self);
  if (!d || op >= EfiGraphicsOutputBltOperationMax || width == 0 || height == 0) return EFI_INVALID_PARAMETER;
  UINTN screen_w = d->info.HorizontalResolution, screen_h = d->info.VerticalResolution;
  UINTN stride = d->info.PixelsPerScanLine;
  bool reads_screen = op == EfiBltVideoToBltBuffer || op == EfiBltVideoToVideo;
  // A fill counts as a write only, so its source coordinates are not checked.
  bool writes_screen = op != EfiBltVideoToBltBuffer;
  if (reads_screen && (sx + width > screen_w || sy + height > screen_h)) return EFI_INVALID_PARAMETER;
  if (writes_screen && (dx + width > screen_w || dy + height > screen_h)) return EFI_INVALID_PARAMETER;
  if (op != EfiBltVideoToVideo && !buffer) return EFI_INVALID_PARAMETER;
  auto *plane = reinterpret_cast<UINT32 *>(buffer);
  // delta is in bytes, the stride in pixels: 256 becomes 64. With delta 0 rows are taken as
  // tightly packed, so width 10 gives 10.
  UINTN buffer_stride = (delta ? delta : width * sizeof(UINT32)) / sizeof(UINT32);
  UINT32 *screen = d->pixels.data();
  switch (op) {
    // Only the first pixel of the buffer is read, as the fill colour.
    case EfiBltVideoFill:
      for (UINTN row = 0; row < height; row++)
        for (UINTN col = 0; col < width; col++) screen[(dy + row) * stride + dx + col] = plane[0];
      break;
    case EfiBltBufferToVideo: copy_rect(screen, stride, dx, dy, plane, buffer_stride, sx, sy, width, height); break;
    case EfiBltVideoToBltBuffer: copy_rect(plane, buffer_stride, dx, dy, screen, stride, sx, sy, width, height); break;
    // Video to video, the one operation that needs no buffer.
    default: copy_rect(screen, stride, dx, dy, screen, stride, sx, sy, width, height); break;
  }
  return EFI_SUCCESS;
}

}  // namespace

gop_device *install_gop(std::vector<gop_mode> modes, UINT32 current, bool console_out, EFI_HANDLE handle) {
  auto d = std::make_unique<gop_device>();
  d->modes = std::move(modes);
  d->proto = {query_mode, set_mode, blt, &d->mode};
  d->mode.MaxMode = UINT32(d->modes.size());
  d->mode.Info = &d->info;
  // With two modes and current = 2 no mode is set, and the device keeps its initial info and
  // pixels.
  if (current < d->modes.size()) switch_mode(d.get(), current);
  d->handle = fw().install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &d->proto);
  // The interface is null, so protocol_on() cannot tell this marker from an absent one;
  // handles_with() can.
  if (console_out) fw().install_protocol(d->handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  state()->devices.push_back(std::move(d));
  return state()->devices.back().get();
}

// Bypasses the protocol: no call is counted, no armed failure fires and set_mode_calls stays
// unchanged.
void gop_select(gop_device *device, UINT32 mode) { switch_mode(device, mode); }

void install_edid(EFI_HANDLE handle, const EFI_GUID &guid, std::vector<uint8_t> bytes,
                  std::optional<UINT32> size_of_edid) {
  auto e = std::make_unique<edid_record>();
  e->bytes = std::move(bytes);
  // The override lets the reported size differ from the bytes really held, such as 0 for a
  // 128-byte block.
  e->proto.SizeOfEdid = size_of_edid ? *size_of_edid : UINT32(e->bytes.size());
  e->proto.Edid = e->bytes.empty() ? nullptr : e->bytes.data();
  fw().install_protocol(handle, guid, &e->proto);
  state()->edids.push_back(std::move(e));
}

EFI_PIXEL_BITMASK bit_masks(unsigned red_pos, unsigned red_size, unsigned green_pos, unsigned green_size,
                            unsigned blue_pos, unsigned blue_size, UINT32 reserved) {
  // Shifting in 64 bits keeps a 32-bit wide field defined. Position 16 with size 8 gives 0xff0000,
  // and size 0 gives an empty mask.
  auto field = [](unsigned pos, unsigned size) { return UINT32(((uint64_t(1) << size) - 1) << pos); };
  return {field(red_pos, red_size), field(green_pos, green_size), field(blue_pos, blue_size), reserved};
}

}  // namespace fake
