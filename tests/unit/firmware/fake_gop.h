// EFI_GRAPHICS_OUTPUT_PROTOCOL devices and the EDID protocols on their handles.
//
// A device has a list of modes and a current one. A mode with a linear framebuffer keeps
// its pixels in host memory (4 bytes each, PixelsPerScanLine per line) whose address is
// FrameBufferBase, unless the test sets framebuffer_base; a Blt-only mode has none
// (FrameBufferBase 0). QueryMode hands out pool memory the caller frees; SetMode switches
// and clears the screen; Blt works on the pixels of any mode.
// Service names: "Gop.QueryMode", "Gop.SetMode", "Gop.Blt".
#pragma once

#include <efi/edid.h>
#include <efi/graphics-output.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace fake {

struct gop_mode {
  UINT32 width;
  UINT32 height;
  EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
  EFI_PIXEL_BITMASK masks = {};  // PixelBitMask only
  UINT32 stride = 0;             // PixelsPerScanLine; 0: the width
};

struct gop_device {
  EFI_GRAPHICS_OUTPUT_PROTOCOL proto{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};  // of the current mode
  EFI_HANDLE handle = nullptr;
  std::vector<gop_mode> modes;
  std::vector<UINT32> pixels;                    // the current mode's screen
  std::optional<uint64_t> framebuffer_base;      // reported instead of the pixels' address
  std::vector<UINT32> set_mode_calls;            // every SetMode argument, in order
};

// Installs a GOP on `handle` (nullptr: a new one) in mode `current`; with console_out the
// handle also carries EFI_CONSOLE_OUT_DEVICE_GUID.
gop_device *install_gop(std::vector<gop_mode> modes, UINT32 current = 0, bool console_out = false,
                        EFI_HANDLE handle = nullptr);
// Switches the device's current mode without a call being counted.
void gop_select(gop_device *device, UINT32 mode);

// EDID Active or Discovered (by guid) on a handle, holding `bytes`; size_of_edid overrides
// the size it reports, and with no bytes the Edid pointer is NULL.
void install_edid(EFI_HANDLE handle, const EFI_GUID &guid, std::vector<uint8_t> bytes,
                  std::optional<UINT32> size_of_edid = std::nullopt);

// A masks value for PixelBitMask from the bit positions and sizes of red, green, blue.
EFI_PIXEL_BITMASK bit_masks(unsigned red_pos, unsigned red_size, unsigned green_pos, unsigned green_size,
                            unsigned blue_pos, unsigned blue_size, UINT32 reserved = 0);

}  // namespace fake
