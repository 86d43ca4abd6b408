// PCI I/O devices for the fake firmware (Pci.Read serves the vendor, device, command and
// class words, one or several consecutive 16-bit words per call) ("PciIo.GetLocation", "PciIo.Pci.Read",
// "PciIo.Pci.Write"), and DisconnectController recording which handles it was given.
#pragma once

#include <efi/pci-io.h>

#include <cstdint>
#include <vector>

namespace fake {

struct pci_device {
  EFI_PCI_IO_PROTOCOL protocol;  // first, so the protocol pointer finds the device
  EFI_HANDLE handle;
  UINTN bus;
  uint16_t class_word;           // base class << 8 | subclass
  uint16_t command;
  unsigned command_writes;
  bool fail_writes;
  uint16_t vendor_id;            // configuration offset 0 (0xffff unless set)
  uint16_t device_id;            // configuration offset 2
};

// Installs a device on a new handle; the returned record stays valid until the reset.
pci_device *install_pci_device(UINTN bus, uint16_t class_word, uint16_t command);

// Handles DisconnectController was called with, in order.
const std::vector<EFI_HANDLE> &disconnected_controllers();

}  // namespace fake
