// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL. Service names: "DevicePathToText.ConvertDevicePathToText",
// "DevicePathToText.ConvertDeviceNodeToText" (an armed failure makes them return NULL).
//
// The text: nodes joined by "/"; a file-path node gives its name, a PCI node
// "Pci(0xD,0xF)", a GPT hard-drive node "HD(N,GPT,GUID,0xSTART,0xSIZE)", an End-instance
// node ",", any other node "Node(T,S)".
#pragma once

#include <efi/device-path-to-text.h>

#include <string>

namespace fake {

// Installs the protocol on a handle of its own; absent by default. Returns the handle.
EFI_HANDLE install_device_path_to_text();

// The text the protocol gives for a path.
std::u16string device_path_text(const EFI_DEVICE_PATH_PROTOCOL *path);

}  // namespace fake
