// Device-tree fixup fake.
#include "fake_dt_fixup.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "fake_firmware.h"

namespace fake {

namespace {

// Stands in for the device-tree fixup protocol with one record per reset that both steers the
// service and logs its calls. Tests set `needed`, `always_too_small` and `stamp` on the record
// that install_dt_fixup returns, and fixup() reads them at each call.
std::unique_ptr<dt_fixup> &instance() {
  static auto *fixup = new std::unique_ptr<dt_fixup>;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    fw().register_services({"DtFixup.Fixup"});
    fw().on_reset([] { instance().reset(); });
  }
  return *fixup;
}

EFI_STATUS EFIAPI fixup(EFI_DT_FIXUP_PROTOCOL *p, VOID *fdt, UINTN *buffer_size, UINT32 flags) {
  if (EFI_STATUS st = fw().enter_boot("DtFixup.Fixup")) return st;
  dt_fixup *f = reinterpret_cast<dt_fixup *>(p);
  if (!fdt || !buffer_size) return EFI_INVALID_PARAMETER;
  const uint8_t *bytes = static_cast<const uint8_t *>(fdt);
  // Logged before the size is judged, so refused calls appear too. At most the first 64 bytes are
  // copied.
  f->calls.push_back({fdt, *buffer_size, flags, {bytes, bytes + std::min<UINTN>(*buffer_size, 64)}});
  // With `needed` at 8192, a 4096-byte buffer is refused and the size set to 8192; a retry with
  // that size passes. Zero means no minimum.
  if (f->always_too_small || (f->needed != 0 && *buffer_size < f->needed)) {
    *buffer_size = f->needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The stamp fills the last four bytes of the buffer as passed in (from 4092 in 4096), so it must
  // be written before *buffer_size changes below.
  if (f->stamp != 0 && *buffer_size >= 4) std::memcpy(static_cast<uint8_t *>(fdt) + *buffer_size - 4, &f->stamp, 4);
  if (f->needed != 0) *buffer_size = f->needed;
  return EFI_SUCCESS;
}

}  // namespace

dt_fixup *install_dt_fixup() {
  std::unique_ptr<dt_fixup> &slot = instance();
  if (slot) fw().problem("DT fixup installed twice");
  slot = std::make_unique<dt_fixup>();
  slot->protocol.Revision = EFI_DT_FIXUP_PROTOCOL_REVISION;
  slot->protocol.Fixup = fixup;
  fw().install_protocol(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &slot->protocol);
  return slot.get();
}

}  // namespace fake
