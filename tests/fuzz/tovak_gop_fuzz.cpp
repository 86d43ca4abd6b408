// The screen tovak describes for the kernel: the "video=efifb:" request carried out over
// the firmware's graphics modes (a mode number, a resolution, the largest mode, the mode
// list with its wait for a key), the framebuffer record filled from the chosen mode, and
// the display's EDID copied from the Active or Discovered protocol.
// Input: the text after "efifb:" up to a NUL (at most 256 bytes), a flags byte (bit 0: the
// GOP handle is the console-out device; bit 1: another GOP, Blt-only, comes first; bit 2:
// EDID Active; bit 3: EDID Discovered; bit 4: no console input; bit 5: a key is pressed;
// bit 6: QueryMode fails for odd modes; bit 7: SetMode fails), the mode count (at least
// 1), the current mode (modulo the count), the 64-bit framebuffer address, the modes'
// information records (36 bytes each, zeros where the input ends early), then the EDID.
// -max_len=65536
#include <algorithm>
#include <cstring>
#include <vector>

#include "efi/edid.h"
#include "firmware/fake_gop.h"
#include "gop.h"
#include "tovak-machine.h"

namespace {

constexpr size_t OPTION_MAX = 256;
constexpr size_t EDID_SIZE = 128;
constexpr EFI_INPUT_KEY ENTER = {0, u'\r'};

// A GOP over the modes the input describes; QueryMode hands out pool as firmware does.
struct fuzz_gop {
  EFI_GRAPHICS_OUTPUT_PROTOCOL proto{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> infos;
  bool odd_queries_fail = false, set_mode_fails = false;
} gop, blt_only;

fuzz_gop *of(EFI_GRAPHICS_OUTPUT_PROTOCOL *p) { return p == &gop.proto ? &gop : &blt_only; }

EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, UINT32 number, UINTN *size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  fuzz_gop *g = of(p);
  if (number >= g->infos.size() || (g->odd_queries_fail && number % 2)) return EFI_DEVICE_ERROR;
  void *pool = nullptr;
  if (fake::fw().boot_services()->AllocatePool(EfiBootServicesData, sizeof **info, &pool) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  memcpy(pool, &g->infos[number], sizeof **info);
  *size = sizeof **info;
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(pool);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, UINT32 number) {
  fuzz_gop *g = of(p);
  if (number >= g->infos.size()) __builtin_trap();  // the product sets only modes it was offered
  if (g->set_mode_fails) return EFI_DEVICE_ERROR;
  g->mode.Mode = number;
  g->mode.Info = &g->infos[number];
  return EFI_SUCCESS;
}

void install(fuzz_gop &g, std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> infos, UINT32 current,
             UINT64 framebuffer, bool console_out) {
  g.infos = std::move(infos);
  g.proto.QueryMode = query_mode;
  g.proto.SetMode = set_mode;
  g.proto.Mode = &g.mode;
  g.mode = {UINT32(g.infos.size()), current, &g.infos[current], sizeof(g.infos[0]), framebuffer, 0};
  EFI_HANDLE handle = fake::fw().install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g.proto);
  if (console_out) fake::fw().install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tovak;
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, std::min(size, OPTION_MAX + 1)));
  if (!nul) return 0;
  std::string option(reinterpret_cast<const char *>(data), size_t(nul - data));
  size -= size_t(nul + 1 - data), data = nul + 1;
  if (size < 11) return 0;
  fuzz::boot_tovak();
  uint8_t flags = data[0];
  size_t count = std::max<size_t>(data[1], 1);
  UINT32 current = data[2] % count;
  UINT64 framebuffer = 0;
  memcpy(&framebuffer, data + 3, sizeof framebuffer);
  data += 11, size -= 11;
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> infos(count);
  size_t records = std::min(size, count * sizeof infos[0]);
  memcpy(infos.data(), data, records);
  std::vector<uint8_t> edid(data + records, data + size);

  parse_video_option(option.c_str());
  if (flags & 2) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION blt{};
    blt.HorizontalResolution = 640, blt.VerticalResolution = 480, blt.PixelFormat = PixelBltOnly;
    install(blt_only, {blt}, 0, 0, false);
  }
  gop.odd_queries_fail = flags & 64;
  gop.set_mode_fails = flags & 128;
  install(gop, std::move(infos), current, framebuffer, flags & 1);
  EFI_HANDLE handle = fake::fw().handles_with(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID).back();
  if (flags & 4) fake::install_edid(handle, EFI_EDID_ACTIVE_PROTOCOL_GUID, edid);
  if (flags & 8) fake::install_edid(handle, EFI_EDID_DISCOVERED_PROTOCOL_GUID, edid);
  if (flags & 16) fake::fw().system_table()->ConIn = nullptr;
  if (flags & 32) fake::fw().push_key(ENTER);

  DisplayInfo info{};
  UINT8 edid_copy[EDID_SIZE];
  if (gop_fill_display_info(&info, edid_copy) == EFI_SUCCESS &&
      (info.video_type != DISPLAY_VIDEO_TYPE_EFI || !(info.capabilities & DISPLAY_CAP_FILLED)))
    __builtin_trap();
  fuzz::expect_clean_firmware();
  return 0;
}
