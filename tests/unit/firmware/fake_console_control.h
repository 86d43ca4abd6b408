// EFI_CONSOLE_CONTROL_PROTOCOL for the fake firmware: a screen mode that GetMode reports
// and SetMode changes ("ConsoleControl.GetMode", "ConsoleControl.SetMode").
#pragma once

#include <efi/console-control.h>

namespace fake {

struct console_control {
  EFI_CONSOLE_CONTROL_PROTOCOL protocol;  // first, so the protocol pointer finds the record
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
};

// Installs the protocol on a new handle in `mode`; the record stays valid until the reset.
console_control *install_console_control(EFI_CONSOLE_CONTROL_SCREEN_MODE mode);

}  // namespace fake
