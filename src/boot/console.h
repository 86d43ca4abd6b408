// Console services of mirvane-stub: the automatic console= option for a VirtIO console
// and the switch between text and graphics mode through the console control protocol.
#pragma once

#include "efi/efi.h"

namespace mirvane {

// The PCI identity of a VirtIO console (transitional device id).
constexpr uint16_t VIRTIO_PCI_VENDOR_ID = 0x1AF4;
constexpr uint16_t VIRTIO_CONSOLE_PCI_DEVICE_ID = 0x1003;

// Appends "console=hvc0" (and "console=tty0" with a Graphics Output protocol) to
// *cmdline when exactly one VirtIO console PCI device exists and the line names no
// console yet. *cmdline (NULL allowed) is replaced by a new pool string and the old one
// freed. Never fails; every outcome is logged at debug level.
void cmdline_append_console(char16_t **cmdline);

// Switches the console to graphics (true) or text (false) mode, when the firmware has a
// console control protocol; the log pause runs before an actual change.
EFI_STATUS console_set_graphics_mode(bool graphics);

}  // namespace mirvane
