// Graphics output of tovak: picks the firmware's GOP, carries out the "video=efifb:"
// request (a mode, a resolution, the largest mode, or a listing of all modes) and
// describes the resulting framebuffer in the screen-information record for the kernel.
#pragma once

#include "display-info.h"
#include "efi/efi.h"
#include "efi/graphics-output.h"

namespace tovak {

constexpr UINT32 VIDEO_NONE = 0;
constexpr UINT32 VIDEO_MODE = 1;        // mode_or_width is a mode number
constexpr UINT32 VIDEO_RESOLUTION = 2;  // width, height, pixel format and depth
constexpr UINT32 VIDEO_AUTO = 3;        // the largest, then deepest usable mode
constexpr UINT32 VIDEO_LIST = 4;        // print the modes and wait for a key

constexpr INT32 VIDEO_FORMAT_ANY = -1;  // pixel_format: 0 RGB, 1 BGR, or any
constexpr UINT64 VIDEO_LIST_WAIT_US = 10000000;

// What the "video=efifb:" option asks for (all zero at load: nothing).
struct video_option {
  UINT32 kind;
  UINT32 mode_or_width;
  UINT32 height;
  INT32 pixel_format;
  UINT8 depth;  // bits per pixel, 0 any
};
extern video_option VideoOption;

// Sets VideoOption from the comma-separated items after "efifb:"; the last valid item wins.
void parse_video_option(const char *text);
// One "<width>x<height>[-rgb|-bgr|-<depth>]" item ending at ',' (stepped over) or the end:
// stores it as a resolution request and sets *next behind it; false changes nothing.
bool gop_parse_resolution(const char *position, const char **next);

// Finds and configures the GOP and fills info (may be NULL); copies the display's first
// 128 EDID bytes into edid (may be NULL), zeros when there are none. EFI_NOT_FOUND when no
// GOP has a usable mode.
EFI_STATUS gop_fill_display_info(DisplayInfo *info, UINT8 *edid);

// The first handle with a usable GOP that is a console-out device, else the first with a
// usable GOP, else NULL; *out gets its GOP.
EFI_HANDLE gop_pick_output(UINTN count, const EFI_HANDLE *handles, EFI_GRAPHICS_OUTPUT_PROTOCOL **out);

// Carries out VideoOption on gop (errors are printed; the boot goes on in any mode).
void gop_apply_option(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop);

// Called for each mode in number order; true stops the scan at that mode.
typedef bool (*gop_mode_predicate)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode,
                                   UINTN context);
// The first mode the predicate accepts (modes whose QueryMode fails are skipped), else
// context taken as a mode number.
UINT32 gop_scan_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, gop_mode_predicate predicate, UINTN context);

// Predicates. Match: the requested resolution (context unused). Auto: context points at a
// gop_auto_rank, raised to each larger (or as large but deeper) usable mode. List: prints
// the mode, context is the current mode number. Auto and list never accept.
bool gop_match_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode, UINTN context);
bool gop_rank_auto(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode, UINTN context);
bool gop_list_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode, UINTN context);

struct gop_auto_rank {
  UINT32 mode;
  UINT32 area;
  UINT8 depth;
};

// A mode the kernel can draw into directly: any format but Blt-only.
bool gop_mode_usable(UINT32 pixel_format);
// 32 for the RGB and BGR formats; for PixelBitMask the span of the four masks together.
UINT8 gop_bits_per_pixel(UINT32 pixel_format, const EFI_PIXEL_BITMASK &masks);
// The lowest set bit of mask and the width of the span up to its highest; both 0 for 0.
void mask_bits(UINT32 mask, UINT8 *position, UINT8 *size);

bool starts_with(const char *text, const char *prefix);

// Waits for a key (read into *key) or the timeout: EFI_TIMEOUT when it ran out,
// EFI_UNSUPPORTED without console input.
EFI_STATUS await_key_or_timeout(UINT64 microseconds, EFI_INPUT_KEY *key);

}  // namespace tovak
