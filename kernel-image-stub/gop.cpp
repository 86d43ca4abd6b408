// Graphics output: GOP choice, the "video=efifb:" request and the screen information.
#include "gop.h"

#include "cmdline.h"
#include "console.h"
#include "efi/edid.h"
#include "globals.h"
#include "memory.h"
#include "scope.h"

namespace tovak {

// Chooses one graphics output, switches its mode if the command line asked for that, and records
// the resulting framebuffer layout and EDID block. parse_video_option stores the request in
// VideoOption, which gop_apply_option later reads, so parsing has to come before
// gop_fill_display_info. Matching, ranking and listing modes are predicates run by gop_scan_modes,
// which owns the query and free of each mode description. The record is filled last, from the mode
// in force after any switch.
video_option VideoOption;

namespace {

constexpr UINT8 DIRECT_COLOUR_BITS = 32;
constexpr UINT8 DIRECT_COLOUR_FIELD = 8;
constexpr UINT16 DISPLAY_PAGES = 1;
constexpr UINT64 TIMER_UNITS_PER_US = 10;  // SetTimer counts 100 ns

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Stops at the first character that is no digit and leaves *p there. Callers check for a leading
// digit first, since no digits would also give 0.
UINT32 read_decimal(const char **p) {
  UINT32 v = 0;
  for (; is_digit(**p); (*p)++) v = v * 10 + UINT32(**p - '0');
  return v;
}

// Whether the item at text is exactly word (it ends at ',' or the end); *next behind it.
bool item_is(const char *text, const char *word, const char **next) {
  if (!starts_with(text, word)) return false;
  const char *end = text + strlen(word);
  if (*end && *end != ',') return false;
  *next = *end ? end + 1 : end;
  return true;
}

// "mode=<number>" ending at ',' or the end.
bool parse_mode_item(const char *text, const char **next) {
  constexpr char prefix[] = "mode=";
  if (!starts_with(text, prefix)) return false;
  const char *p = text + sizeof(prefix) - 1;
  int mode = 0;
  int read = parse_int_option(&p, &mode);
  // A result of 1 counts only if the text ended at the number, so trailing characters void the
  // item. After 2, parsing goes on wherever parse_int_option left p. VideoOption is changed only
  // once the item is accepted.
  if (!(read == 2 || (read == 1 && !*p))) return false;
  VideoOption.kind = VIDEO_MODE;
  // A negative number turns into a huge unsigned one, which apply_mode_number rejects against
  // MaxMode.
  VideoOption.mode_or_width = UINT32(mode);
  *next = p;
  return true;
}

// Returns the start of the next item, or the terminating NUL, which ends the loop of
// parse_video_option.
const char *skip_item(const char *text) {
  const char *comma = strchr(text, ',');
  return comma ? comma + 1 : text + strlen(text);
}

// "-rgb", "-bgr" or "-<depth>" behind a resolution; false for anything else after '-'.
bool parse_resolution_suffix(const char **p, INT32 *format, UINT8 *depth) {
  // No suffix is a success that keeps the caller's defaults. On failure *p stays put, and
  // gop_parse_resolution rejects the whole item.
  if (**p != '-') return true;
  const char *s = *p + 1;
  if (starts_with(s, "rgb") || starts_with(s, "bgr")) {
    *format = s[0] == 'r' ? PixelRedGreenBlueReserved8BitPerColor : PixelBlueGreenRedReserved8BitPerColor;
    *p = s + 3;
    return true;
  }
  if (!is_digit(*s)) return false;
  *depth = UINT8(read_decimal(&s));
  *p = s;
  return true;
}

const char *format_name(UINT32 pixel_format) {
  switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    // Empty because gop_list_mode prints the bit depth in place of a name for this format.
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
  }
}

EFI_STATUS handle_gop(EFI_HANDLE handle, EFI_GRAPHICS_OUTPUT_PROTOCOL **gop) {
  void *iface = nullptr;
  EFI_STATUS status = ST->BootServices->HandleProtocol(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface);
  if (EFI_ERROR(status)) return status;
  *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(iface);
  return EFI_SUCCESS;
}

bool current_mode_usable(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  // The selected output's Mode and Info are dereferenced without further checks later on, so an
  // output lacking either must be ruled out here.
  return gop && gop->Mode && gop->Mode->Info && gop_mode_usable(gop->Mode->Info->PixelFormat);
}

bool is_console_out(EFI_HANDLE handle) {
  void *iface = nullptr;
  // Only the presence of the protocol matters; the interface itself is not used.
  return !EFI_ERROR(ST->BootServices->HandleProtocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &iface));
}

void apply_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 *mode) {
  UINT32 requested = VideoOption.mode_or_width;
  // *mode already holds the current mode, so each early return leaves it there and
  // gop_apply_option makes no switch.
  if (requested == gop->Mode->Mode) return;
  if (requested >= gop->Mode->MaxMode) {
    stub_err("Requested mode is invalid\n");
    return;
  }
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  if (EFI_ERROR(gop->QueryMode(gop, requested, &size, &info))) {
    stub_err("Couldn't get mode information\n");
    return;
  }
  // QueryMode allocates the description for the caller, so the format has to be read before the
  // pool is freed.
  bool usable = gop_mode_usable(info->PixelFormat);
  ST->BootServices->FreePool(info);
  if (!usable) {
    stub_err("Invalid PixelFormat\n");
    return;
  }
  *mode = requested;
}

UINT32 choose_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 current) {
  // The current mode is tried first, so a fitting one is kept even if a lower-numbered mode fits
  // as well. If nothing fits, the scan hands back current.
  if (gop_match_resolution(gop->Mode->Info, current, current)) return current;
  return gop_scan_modes(gop, gop_match_resolution, current);
}

// The largest usable mode; the current one when no mode could be ranked (every usable mode
// raises the record above its all-zero start), so an unreadable list never switches to a
// mode nobody looked at.
UINT32 choose_auto(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 current) {
  gop_auto_rank rank = {0, 0, 0};
  // The context carries the address of rank, and the result is read from there. The scan's return
  // value is of no use: gop_rank_auto never accepts a mode.
  gop_scan_modes(gop, gop_rank_auto, UINTN(&rank));
  return rank.area || rank.depth ? rank.mode : current;
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 current) {
  stub_log("\001cAvailable graphics modes are 0-%u\n", gop->Mode->MaxMode - 1);
  console_puts("  * = current mode\n  - = unusable mode\n");
  gop_scan_modes(gop, gop_list_mode, current);
  console_puts("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  EFI_STATUS status = await_key_or_timeout(VIDEO_LIST_WAIT_US, &key);
  // A key press and the timeout both end the wait normally. Any other status, such as a missing
  // ConIn, falls back to a fixed delay so the list stays on screen for a while.
  if (status == EFI_SUCCESS || status == EFI_TIMEOUT) return;
  stub_err("Unable to read key, continuing in 10 seconds\n");
  ST->BootServices->Stall(VIDEO_LIST_WAIT_US);
}

void fill_colour_fields(DisplayInfo *info, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *mode) {
  if (mode->PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK &m = mode->PixelInformation;
    mask_bits(m.RedMask, &info->red_position, &info->red_size);
    mask_bits(m.GreenMask, &info->green_position, &info->green_size);
    mask_bits(m.BlueMask, &info->blue_position, &info->blue_size);
    mask_bits(m.ReservedMask, &info->reserved_position, &info->reserved_size);
    // Here the depth is the sum of the four field sizes. Masks of 5, 6 and 5 bits give 16, so 1024
    // pixels per scan line take 2048 bytes.
    UINT32 depth = UINT32(info->red_size) + info->green_size + info->blue_size + info->reserved_size;
    info->depth = UINT16(depth);
    info->line_length = UINT16(depth * mode->PixelsPerScanLine / 8);
    return;
  }
  bool rgb = mode->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
  info->depth = DIRECT_COLOUR_BITS;
  info->red_size = info->green_size = info->blue_size = info->reserved_size = DIRECT_COLOUR_FIELD;
  // Positions are bit offsets within a little-endian 32-bit pixel, so the colour named first in
  // the format lies in the lowest byte.
  info->red_position = rgb ? 0 : 16;
  info->green_position = 8;
  info->blue_position = rgb ? 16 : 0;
  info->reserved_position = 24;
  // The pitch comes from PixelsPerScanLine, not the visible width, since a scan line may hold
  // extra pixels at its end.
  info->line_length = UINT16(mode->PixelsPerScanLine * 4);
}

void fill_record(DisplayInfo *info, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *m = mode->Info;
  info->video_type = DISPLAY_VIDEO_TYPE_EFI;
  info->width = UINT16(m->HorizontalResolution);
  info->height = UINT16(m->VerticalResolution);
  // The 64-bit base is split over two fields, and the capability bit is set only if the upper half
  // is in use: 0x4000000000 gives low 0 and high 0x40.
  info->framebuffer_base_low = UINT32(mode->FrameBufferBase);
  info->framebuffer_base_high = UINT32(mode->FrameBufferBase >> 32);
  if (info->framebuffer_base_high) info->capabilities |= DISPLAY_CAP_64BIT_BASE;
  info->pages = DISPLAY_PAGES;
  fill_colour_fields(info, m);
  // Needs line_length, so it must follow fill_colour_fields. With 1080 lines of 7680 bytes the
  // size is 8294400.
  info->framebuffer_size = UINT32(info->height) * info->line_length;
  info->capabilities |= DISPLAY_CAP_FILLED;
}

// EDID Active, else EDID Discovered, on the GOP's handle.
void copy_edid(EFI_HANDLE handle, UINT8 *edid) {
  void *iface = nullptr;
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  // Discovered is asked only if Active is absent from the handle. Both protocols have the same
  // layout, a size and a pointer, so one type serves for either.
  if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_EDID_ACTIVE_PROTOCOL_GUID, &iface)) &&
      EFI_ERROR(bs->HandleProtocol(handle, &EFI_EDID_DISCOVERED_PROTOCOL_GUID, &iface)))
    iface = nullptr;
  auto *found = static_cast<const EFI_EDID_DISCOVERED_PROTOCOL *>(iface);
  // Only the first block is taken. If it is missing or too short, edid is zeroed, so the caller's
  // buffer is filled either way.
  if (found && found->SizeOfEdid >= EDID_BLOCK_SIZE && found->Edid)
    memcpy(edid, found->Edid, EDID_BLOCK_SIZE);
  else
    memset(edid, 0, EDID_BLOCK_SIZE);
}

}  // namespace

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Reads for example "1024x768-32,": width 1024, height 768, any pixel format, depth 32, with *next
// behind the comma. VideoOption is replaced as a whole only after the item has passed every check,
// so a malformed one leaves the earlier request intact.
bool gop_parse_resolution(const char *position, const char **next) {
  const char *p = position;
  if (!is_digit(*p)) return false;
  UINT32 width = read_decimal(&p);
  if (*p++ != 'x' || !is_digit(*p)) return false;
  UINT32 height = read_decimal(&p);
  INT32 format = VIDEO_FORMAT_ANY;
  UINT8 depth = 0;
  if (!parse_resolution_suffix(&p, &format, &depth)) return false;
  if (*p && *p != ',') return false;
  VideoOption = {VIDEO_RESOLUTION, width, height, format, depth};
  *next = *p ? p + 1 : p;
  return true;
}

// Unknown items are skipped, and of several valid ones the last decides the kind: "1024x768,auto"
// ends as auto. Each branch moves p forward, so the loop terminates.
void parse_video_option(const char *text) {
  const char *p = text;
  while (*p) {
    const char *next = nullptr;
    if (parse_mode_item(p, &next) || gop_parse_resolution(p, &next)) {
      p = next;
    } else if (item_is(p, "auto", &next)) {
      VideoOption.kind = VIDEO_AUTO;
      p = next;
    } else if (item_is(p, "list", &next)) {
      VideoOption.kind = VIDEO_LIST;
      p = next;
    } else {
      p = skip_item(p);
    }
  }
}

void mask_bits(UINT32 mask, UINT8 *position, UINT8 *size) {
  // The bit-scan builtins are undefined for 0, so an absent field must be answered before them.
  if (!mask) {
    *position = *size = 0;
    return;
  }
  // The size spans from the lowest to the highest set bit, gaps included. For 0x7E0 low is 5 and
  // high is 10, so the size is 6.
  UINT8 low = UINT8(__builtin_ctz(mask));
  UINT8 high = UINT8(31 - __builtin_clz(mask));
  *position = low;
  *size = UINT8(high - low + 1);
}

// Relies on the order of the UEFI enumeration: the two 8-bit colour layouts and the bit mask come
// before PixelBltOnly, which offers no linear framebuffer.
bool gop_mode_usable(UINT32 pixel_format) { return pixel_format <= PixelBitMask; }

UINT8 gop_bits_per_pixel(UINT32 pixel_format, const EFI_PIXEL_BITMASK &masks) {
  if (pixel_format != PixelBitMask) return DIRECT_COLOUR_BITS;
  UINT8 position, size;
  // Joining the masks first makes this the span of the whole pixel: 0xF800, 0x7E0 and 0x1F
  // together give 0xFFFF, hence 16.
  mask_bits(masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask, &position, &size);
  return size;
}

// Returns the first mode the predicate accepts. The context serves two purposes: it is passed to
// the predicate, and its low 32 bits are the result if no mode is accepted. Modes that cannot be
// queried are passed over.
UINT32 gop_scan_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, gop_mode_predicate predicate, UINTN context) {
  for (UINT32 mode = 0; mode < gop->Mode->MaxMode; mode++) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    if (EFI_ERROR(gop->QueryMode(gop, mode, &size, &info))) continue;
    bool accepted = predicate(info, mode, context);
    // The description is gone after this, so a predicate must copy what it wants to keep.
    ST->BootServices->FreePool(info);
    if (accepted) return mode;
  }
  return UINT32(context);
}

bool gop_match_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32, UINTN) {
  const video_option &want = VideoOption;
  if (!gop_mode_usable(info->PixelFormat)) return false;
  if (info->HorizontalResolution != want.mode_or_width || info->VerticalResolution != want.height) return false;
  if (want.pixel_format != VIDEO_FORMAT_ANY && info->PixelFormat != UINT32(want.pixel_format)) return false;
  // A wanted depth of 0 means that none was given, so any depth matches.
  return !want.depth || gop_bits_per_pixel(info->PixelFormat, info->PixelInformation) == want.depth;
}

bool gop_rank_auto(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode, UINTN context) {
  auto *rank = reinterpret_cast<gop_auto_rank *>(context);
  if (!gop_mode_usable(info->PixelFormat)) return false;
  UINT32 area = info->HorizontalResolution * info->VerticalResolution;
  UINT8 depth = gop_bits_per_pixel(info->PixelFormat, info->PixelInformation);
  // Area decides first and depth breaks a tie. The comparisons are strict, so among equals the
  // lowest mode number stays.
  if (area > rank->area || (area == rank->area && depth > rank->depth)) *rank = {mode, area, depth};
  // Refusing each mode makes gop_scan_modes go through the whole list.
  return false;
}

bool gop_list_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, UINT32 mode, UINTN context) {
  bool usable = gop_mode_usable(info->PixelFormat);
  // Depth stays 0 for formats that have a name, and the "%.0hhu" below prints nothing for 0, so a
  // line ends either in a name or in a number.
  UINT8 depth = info->PixelFormat == PixelBitMask ? gop_bits_per_pixel(PixelBitMask, info->PixelInformation) : 0;
  stub_log("\001cMode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == UINT32(context) ? '*' : ' ',
           usable ? ' ' : '-', info->HorizontalResolution, info->VerticalResolution, format_name(info->PixelFormat),
           depth);
  return false;
}

void gop_apply_option(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  UINT32 current = gop->Mode->Mode, mode = current;
  switch (VideoOption.kind) {
    case VIDEO_MODE: apply_mode_number(gop, &mode); break;
    case VIDEO_RESOLUTION: mode = choose_resolution(gop, current); break;
    case VIDEO_AUTO: mode = choose_auto(gop, current); break;
    case VIDEO_LIST: list_modes(gop, current); break;
    default: break;
  }
  // SetMode clears the screen, so it is called only for a real change. A failure is just reported,
  // and the display record is still filled from gop->Mode.
  if (mode != current && EFI_ERROR(gop->SetMode(gop, mode))) stub_err("Failed to set requested mode\n");
}

// Prefers the first usable output that is also a console output device, and otherwise takes the
// first usable one. If none is usable it returns null and leaves *out alone.
EFI_HANDLE gop_pick_output(UINTN count, const EFI_HANDLE *handles, EFI_GRAPHICS_OUTPUT_PROTOCOL **out) {
  EFI_HANDLE first = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *first_gop = nullptr;
  for (UINTN i = 0; i < count; i++) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
    if (EFI_ERROR(handle_gop(handles[i], &gop)) || !current_mode_usable(gop)) continue;
    if (is_console_out(handles[i])) {
      *out = gop;
      return handles[i];
    }
    if (!first) {
      first = handles[i];
      first_gop = gop;
    }
  }
  if (first) *out = first_gop;
  return first;
}

EFI_STATUS gop_fill_display_info(DisplayInfo *info, UINT8 *edid) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status =
      ST->BootServices->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  // Set up only after the lookup succeeded, because before that there is no buffer to free. It
  // covers both the EFI_NOT_FOUND return and the normal one.
  scope_exit free_handles([handles] { ST->BootServices->FreePool(handles); });

  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
  EFI_HANDLE handle = gop_pick_output(count, handles, &gop);
  if (!handle) return EFI_NOT_FOUND;
  // Must come before fill_record, which reads the mode in force. It runs even if info and edid are
  // both null, so the requested switch does not depend on them.
  gop_apply_option(gop);
  if (info) fill_record(info, gop->Mode);
  if (edid) copy_edid(handle, edid);
  return EFI_SUCCESS;
}

EFI_STATUS await_key_or_timeout(UINT64 microseconds, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = ST->ConIn;
  if (!in) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (EFI_ERROR(status)) return status;
  // The guard closes the event on each later return, including a failed SetTimer.
  scope_exit close_timer([timer] { ST->BootServices->CloseEvent(timer); });
  status = bs->SetTimer(timer, TimerRelative, microseconds * TIMER_UNITS_PER_US);
  if (EFI_ERROR(status)) return status;

  EFI_EVENT events[2] = {in->WaitForKey, timer};
  UINTN index = 0;
  // The position in events gives index its meaning: 0 is the key, 1 the timer. WaitForEvent may
  // only be called at TPL_APPLICATION.
  status = bs->WaitForEvent(2, events, &index);
  if (EFI_ERROR(status)) return status;
  // An error from ReadKeyStroke goes to the caller unchanged, so EFI_TIMEOUT is not the only
  // result without a key.
  return index == 0 ? in->ReadKeyStroke(in, key) : EFI_TIMEOUT;
}

}  // namespace tovak
