// Console control fake.
#include "fake_console_control.h"

#include <memory>

#include "fake_firmware.h"

namespace fake {

namespace {

// Serves a console control protocol from a single heap record that lives until the firmware reset.
// The first call of instance() registers the service names and the reset hook;
// install_console_control then fills the slot, and get_mode and set_mode find the record again
// from the protocol pointer they are given.
std::unique_ptr<console_control> &instance() {
  static auto *control = new std::unique_ptr<console_control>;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    fw().register_services({"ConsoleControl.GetMode", "ConsoleControl.SetMode"});
    // Frees the record but not the slot, so a test can install the protocol again after a reset
    // without a second hook.
    fw().on_reset([] { instance().reset(); });
  }
  return *control;
}

console_control *control_of(EFI_CONSOLE_CONTROL_PROTOCOL *p) { return reinterpret_cast<console_control *>(p); }

EFI_STATUS EFIAPI get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *p, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                           BOOLEAN *gop_uga_exists, BOOLEAN *stdin_locked) {
  if (EFI_STATUS st = fw().enter_boot("ConsoleControl.GetMode")) return st;
  if (!mode) return EFI_INVALID_PARAMETER;
  *mode = control_of(p)->mode;
  // Only `mode` is required; these two outputs may be null and get fixed answers.
  if (gop_uga_exists) *gop_uga_exists = true;
  if (stdin_locked) *stdin_locked = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *p, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  if (EFI_STATUS st = fw().enter_boot("ConsoleControl.SetMode")) return st;
  // A value outside the enumeration is refused and the stored mode stays as it was.
  if (mode >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
  control_of(p)->mode = mode;
  return EFI_SUCCESS;
}

}  // namespace

console_control *install_console_control(EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  std::unique_ptr<console_control> &slot = instance();
  // One record per reset is the rule; a second install is reported as a problem of the test.
  if (slot) fw().problem("console control installed twice");
  slot = std::make_unique<console_control>();
  slot->protocol = {};
  slot->protocol.GetMode = get_mode;
  slot->protocol.SetMode = set_mode;
  slot->mode = mode;
  fw().install_protocol(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &slot->protocol);
  return slot.get();
}

}  // namespace fake
