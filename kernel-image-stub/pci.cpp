// Stopping PCI bus-master DMA before the firmware is left, so that devices behind bridges
// cannot write into memory the kernel is about to reuse.
#include "console.h"
#include "efi/pci-io.h"
#include "exit.h"
#include "globals.h"

namespace tovak {

static EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = nullptr;
  if (EFI_ERROR(ST->BootServices->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, (void **)&pci))) return nullptr;
  return pci;
}

static bool read_config16(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, UINT16 *value) {
  return !EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value));
}

// Disconnects the drivers of every device off bus 0 except display controllers.
static void disconnect_devices(EFI_HANDLE *handles, UINTN count) {
  for (UINTN i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    UINTN segment, bus, device, function;
    if (!pci || EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0) continue;
    UINT16 class_word = 0;
    if (!read_config16(pci, PCI_CLASS_WORD_OFFSET, &class_word) || class_word == PCI_CLASS_DISPLAY_VGA) continue;
    ST->BootServices->DisconnectController(handles[i], nullptr, nullptr);
  }
}

// Clears Bus Master Enable on every PCI-to-PCI bridge that has it set.
static void stop_bridges(EFI_HANDLE *handles, UINTN count) {
  for (UINTN i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    UINT16 class_word = 0, command = 0;
    if (!pci || !read_config16(pci, PCI_CLASS_WORD_OFFSET, &class_word) || class_word != PCI_CLASS_BRIDGE_P2P)
      continue;
    if (!read_config16(pci, PCI_COMMAND_OFFSET, &command) || !(command & PCI_COMMAND_BUS_MASTER)) continue;
    command &= UINT16(~PCI_COMMAND_BUS_MASTER);
    if (EFI_ERROR(pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command)))
      stub_err("Failed to disable PCI busmastering\n");
  }
}

void pci_bridges_stop_dma() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(ST->BootServices->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count,
                                                     &handles))) {
    stub_err("Failed to locate PCI I/O handles\n");
    return;
  }
  disconnect_devices(handles, count);
  stop_bridges(handles, count);
  ST->BootServices->FreePool(handles);
}

}  // namespace tovak
