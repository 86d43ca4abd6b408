// PCI I/O fake.
#include "fake_pci.h"

#include <cstring>
#include <memory>

#include "fake_firmware.h"

namespace fake {

namespace {

struct pci_state {
  // Held by pointer so that a growing vector does not move a device: callers and the installed
  // protocol keep raw pointers into it.
  std::vector<std::unique_ptr<pci_device>> devices;
  std::vector<EFI_HANDLE> disconnected;
};

pci_state *state() {
  static pci_state *s = nullptr;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    fw().register_services({"PciIo.GetLocation", "PciIo.Pci.Read", "PciIo.Pci.Write"});
    // Deleting the state frees the devices too, so pointers from before the reset must not be used
    // afterwards. The next state() call builds an empty one, while hooked stays true and nothing
    // is registered twice.
    fw().on_reset([] {
      delete s;
      s = nullptr;
    });
  }
  if (!s) s = new pci_state;
  return s;
}

// Valid only while protocol is the first member of pci_device, since the two then share an
// address.
pci_device *device_of(EFI_PCI_IO_PROTOCOL *p) { return reinterpret_cast<pci_device *>(p); }

EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL *p, UINTN *seg, UINTN *bus, UINTN *dev, UINTN *fn) {
  if (EFI_STATUS st = fw().enter("PciIo.GetLocation")) return st;
  *seg = 0;
  *bus = device_of(p)->bus;
  *dev = 0;
  *fn = 0;
  return EFI_SUCCESS;
}

// Maps a configuration offset to the field that backs it, or null when there is none, which
// pci_read turns into EFI_UNSUPPORTED.
uint16_t *reg(pci_device *d, UINT32 offset) {
  if (offset == 0) return &d->vendor_id;
  if (offset == 2) return &d->device_id;
  if (offset == PCI_CLASS_WORD_OFFSET) return &d->class_word;
  if (offset == PCI_COMMAND_OFFSET) return &d->command;
  return nullptr;
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL *p, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                           void *buffer) {
  if (EFI_STATUS st = fw().enter("PciIo.Pci.Read")) return st;
  if (width != EfiPciIoWidthUint16 || count == 0) return EFI_UNSUPPORTED;
  for (UINTN i = 0; i < count; i++) {
    // Each word is looked up on its own, so three words from offset 0 give vendor, device and
    // command. A fourth has no field, and the call fails with the first three already in the
    // buffer.
    uint16_t *r = reg(device_of(p), offset + UINT32(2 * i));
    if (!r) return EFI_UNSUPPORTED;
    memcpy(static_cast<uint8_t *>(buffer) + 2 * i, r, 2);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL *p, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                            void *buffer) {
  if (EFI_STATUS st = fw().enter("PciIo.Pci.Write")) return st;
  pci_device *d = device_of(p);
  // Tested before the arguments, so even an unsupported write reports EFI_DEVICE_ERROR here, and
  // neither command nor command_writes changes.
  if (d->fail_writes) return EFI_DEVICE_ERROR;
  if (width != EfiPciIoWidthUint16 || count != 1 || offset != PCI_COMMAND_OFFSET) return EFI_UNSUPPORTED;
  memcpy(&d->command, buffer, 2);
  d->command_writes++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI disconnect(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
  if (EFI_STATUS st = fw().enter("DisconnectController")) return st;
  // Reached only when enter lets the call through, so failed calls leave no entry.
  state()->disconnected.push_back(controller);
  return EFI_SUCCESS;
}

}  // namespace

pci_device *install_pci_device(UINTN bus, uint16_t class_word, uint16_t command) {
  pci_state *s = state();
  auto d = std::make_unique<pci_device>();
  memset(&d->protocol, 0, sizeof(d->protocol));
  d->protocol.GetLocation = get_location;
  d->protocol.Pci.Read = pci_read;
  d->protocol.Pci.Write = pci_write;
  d->bus = bus;
  d->class_word = class_word;
  d->command = command;
  d->command_writes = 0;
  d->fail_writes = false;
  d->vendor_id = 0xffff;
  d->device_id = 0xffff;
  d->handle = fw().install_protocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &d->protocol);
  // The boot service is replaced here rather than in state(), so disconnects are recorded only
  // once a device has been installed.
  fw().boot_services()->DisconnectController = disconnect;
  // Moves the owning pointer, not the device, so the protocol address installed above stays right.
  s->devices.push_back(std::move(d));
  return s->devices.back().get();
}

const std::vector<EFI_HANDLE> &disconnected_controllers() { return state()->disconnected; }

}  // namespace fake
