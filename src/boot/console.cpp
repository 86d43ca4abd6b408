// The automatic console= option and the console's text/graphics mode.
#include "boot/console.h"

#include "boot/efi-log.h"
#include "boot/util.h"
#include "efi/console-control.h"
#include "efi/graphics-output.h"
#include "efi/pci-io.h"

namespace mirvane {

namespace {

// Vendor and device id, the first two 16-bit words of the configuration space.
constexpr uint32_t PCI_VENDOR_ID_OFFSET = 0;
constexpr UINTN PCI_ID_WORDS = 2;

// A second VirtIO console makes the choice ambiguous; the scan stops there.
constexpr size_t AMBIGUOUS_CONSOLE_COUNT = 2;

bool names_console(const char16_t *cmdline) {
  return cmdline && (efi_fnmatch(u"console=*", cmdline) || efi_fnmatch(u"* console=*", cmdline));
}

// True when the handle's PCI I/O protocol reads as a VirtIO console; a handle whose
// protocol cannot be opened or read is passed over.
bool is_virtio_console(EFI_HANDLE handle, size_t index) {
  EFI_PCI_IO_PROTOCOL *pci_io = nullptr;
  EFI_STATUS status = BS->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&pci_io));
  if (EFI_ERROR(status)) return false;

  uint16_t ids[PCI_ID_WORDS] = {};
  status = pci_io->Pci.Read(pci_io, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, PCI_ID_WORDS, ids);
  if (EFI_ERROR(status)) return false;

  log_debug("PCI device %zu: vendor=%04x device=%04x", index, ids[0], ids[1]);
  return ids[0] == VIRTIO_PCI_VENDOR_ID && ids[1] == VIRTIO_CONSOLE_PCI_DEVICE_ID;
}

bool has_virtio_console_pci_device() {
  EFI_HANDLE *handles = nullptr;
  UINTN n_handles = 0;
  EFI_STATUS status = BS->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &n_handles, &handles);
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
    if (!is_virtio_console(handles[i], i)) continue;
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

void append_value(char16_t **cmdline, const char16_t *value) {
  log_debug("Appending %ls to kernel command line.", value);
  if (!*cmdline || (*cmdline)[0] == u'\0') {
    free(*cmdline);
    *cmdline = xstrdup16(value);
    return;
  }
  char16_t *joined = format_alloc("%ls %ls", *cmdline, value);
  free(*cmdline);
  *cmdline = joined;
}

}  // namespace

void cmdline_append_console(char16_t **cmdline) {
  ASSERT(cmdline);
  if (names_console(*cmdline)) {
    log_debug("Kernel command line already contains console=, not adding one.");
    return;
  }
  if (!has_virtio_console_pci_device()) {
    log_debug("No serial or VirtIO console found, not adding console= to kernel command line.");
    return;
  }
  bool graphics = has_graphics_output();
  append_value(cmdline, u"console=hvc0");
  if (graphics) append_value(cmdline, u"console=tty0");
}

EFI_STATUS console_set_graphics_mode(bool graphics) {
  EFI_CONSOLE_CONTROL_PROTOCOL *control = nullptr;
  EFI_STATUS status =
      BS->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&control));
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;

  EFI_CONSOLE_CONTROL_SCREEN_MODE current = EfiConsoleControlScreenText;
  BOOLEAN gop_uga_exists = false, stdin_locked = false;
  status = control->GetMode(control, &current, &gop_uga_exists, &stdin_locked);
  if (EFI_ERROR(status)) return status;

  EFI_CONSOLE_CONTROL_SCREEN_MODE wanted = graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
  if (current == wanted) return EFI_SUCCESS;

  // What was printed since the last pause stays readable before the screen changes.
  pre_handover_log_pause();
  status = control->SetMode(control, wanted);
  (void)ST->ConOut->EnableCursor(ST->ConOut, false);
  return status;
}

}  // namespace mirvane
