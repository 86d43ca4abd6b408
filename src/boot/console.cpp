// The automatic console= option and the console's text/graphics mode.
#include "boot/console.h"

#include "boot/cmdline.h"
#include "boot/efi-log.h"
#include "boot/util.h"
#include "efi/console-control.h"
#include "efi/graphics-output.h"
#include "efi/pci-io.h"

namespace mirvane {

namespace {

// Vendor and device id, the first two 16-bit words of the configuration space.
constexpr uint32_t PCI_VENDOR_ID_OFFSET = 0;
// Pci.Read counts in units of the access width, not in bytes: 2 units of 16 bits fetch 4 bytes.
constexpr UINTN PCI_ID_WORDS = 2;

// A second VirtIO console makes the choice ambiguous; the scan stops there.
constexpr size_t AMBIGUOUS_CONSOLE_COUNT = 2;

// NULL counts as naming no console. Two patterns are needed so that the option matches only at the
// start of the line or after a space: "quiet console=ttyS0" matches the second, "netconsole=eth0"
// matches neither.
bool names_console(const char16_t *cmdline) {
  return cmdline && (efi_fnmatch(u"console=*", cmdline) || efi_fnmatch(u"* console=*", cmdline));
}

// The vendor and device id of the handle's PCI function; false when its PCI I/O
// protocol cannot be opened or read.
bool read_pci_ids(EFI_HANDLE handle, uint16_t *ret_vendor, uint16_t *ret_device) {
  EFI_PCI_IO_PROTOCOL *pci_io = nullptr;
  EFI_STATUS status = BS->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&pci_io));
  if (EFI_ERROR(status)) return false;

  uint16_t ids[PCI_ID_WORDS] = {};
  // The results are written only after this read succeeds, so a failing device leaves the caller's
  // values alone.
  status = pci_io->Pci.Read(pci_io, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, PCI_ID_WORDS, ids);
  if (EFI_ERROR(status)) return false;
  *ret_vendor = ids[0];
  *ret_device = ids[1];
  return true;
}

bool has_virtio_console_pci_device() {
  EFI_HANDLE *handles = nullptr;
  UINTN n_handles = 0;
  EFI_STATUS status = BS->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &n_handles, &handles);
  // On success the firmware hands over a pool buffer; the owner frees it on each return below.
  // After an error the pointer is not relied on, so nothing is owned.
  pool_ptr<EFI_HANDLE> handles_owner(EFI_ERROR(status) ? nullptr : handles);
  if (EFI_ERROR(status)) {
    log_debug_status(status, "Failed to locate PCI I/O protocol handles, assuming no VirtIO console: %m");
    return false;
  }
  if (n_handles == 0) {
    log_debug("No PCI devices found, not scanning for VirtIO console.");
    return false;
  }

  log_debug("Found %zu PCI devices, scanning for VirtIO console...", n_handles);
  size_t n_consoles = 0;
  for (size_t i = 0; i < n_handles; i++) {
    uint16_t vendor = 0, device = 0;
    if (!read_pci_ids(handles[i], &vendor, &device)) continue;  // unreadable devices are passed over
    log_debug("PCI device %zu: vendor=%04x device=%04x", i, vendor, device);
    if (vendor != VIRTIO_PCI_VENDOR_ID || device != VIRTIO_CONSOLE_PCI_DEVICE_ID) continue;
    // Counted before the comparison: the first match gives 1 and the scan goes on, the second
    // gives 2 and ends it without reading the remaining devices.
    if (++n_consoles >= AMBIGUOUS_CONSOLE_COUNT) {
      log_debug("There is more than one VirtIO console PCI device, cannot determine which one is the console.");
      return false;
    }
  }
  if (n_consoles == 0) {
    log_debug("No VirtIO console PCI device found.");
    return false;
  }
  log_debug("Found exactly one VirtIO console PCI device.");
  return true;
}

// Only the protocol's presence matters; the interface pointer is not used.
bool has_graphics_output() {
  void *gop = nullptr;
  EFI_STATUS status = BS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &gop);
  if (EFI_ERROR(status)) {
    log_debug_status(status, "No EFI Graphics Output Protocol found: %m");
    return false;
  }
  log_debug("EFI Graphics Output Protocol found.");
  return true;
}

}  // namespace

void cmdline_append_console(char16_t **cmdline) {
  ASSERT(cmdline);
  // Tested before the PCI scan, so a console named on the line wins and no device is touched.
  if (names_console(*cmdline)) {
    log_debug("Kernel command line already contains console=, not adding one.");
    return;
  }
  if (!has_virtio_console_pci_device()) {
    log_debug("No serial or VirtIO console found, not adding console= to kernel command line.");
    return;
  }
  // Order matters: Linux makes the last console= its /dev/console, so tty0 takes that role when
  // there is graphics output. "quiet" then becomes "quiet console=hvc0 console=tty0", else "quiet
  // console=hvc0".
  const char16_t *values[] = {u"console=hvc0", u"console=tty0"};
  size_t n_values = has_graphics_output() ? 2 : 1;
  for (size_t i = 0; i < n_values; i++) {
    log_debug("Appending %ls to kernel command line.", values[i]);
    // cmdline_join takes ownership of the piece, hence a pool copy instead of the literal. The
    // second round extends the line made by the first.
    cmdline_join(cmdline, xstrdup16(values[i]));
  }
}

EFI_STATUS console_set_graphics_mode(bool graphics) {
  EFI_CONSOLE_CONTROL_PROTOCOL *control = nullptr;
  EFI_STATUS status =
      BS->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&control));
  // Without the protocol there is no mode to switch, which counts as success; other errors go to
  // the caller.
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;

  EFI_CONSOLE_CONTROL_SCREEN_MODE current = EfiConsoleControlScreenText;
  BOOLEAN gop_uga_exists = false, stdin_locked = false;
  status = control->GetMode(control, &current, &gop_uga_exists, &stdin_locked);
  if (EFI_ERROR(status)) return status;

  EFI_CONSOLE_CONTROL_SCREEN_MODE wanted = graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
  // Returning here also skips the log pause and leaves the cursor as it was.
  if (current == wanted) return EFI_SUCCESS;

  // What was printed since the last pause stays readable before the screen changes.
  pre_handover_log_pause();
  // This status is kept for the return value; the cursor is then turned off for either mode, even
  // if the switch failed, and that call's result is dropped.
  status = control->SetMode(control, wanted);
  (void)ST->ConOut->EnableCursor(ST->ConOut, false);
  return status;
}

}  // namespace mirvane
