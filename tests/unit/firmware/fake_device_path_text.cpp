// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL over the node kinds the tests use.
#include "fake_device_path_text.h"

#include <efi/device-path.h>

#include <cstdio>
#include <cstring>

#include "fake_firmware.h"

namespace fake {

namespace {

// Renders device paths as text, both for tests directly and through the firmware protocol.
// device_path_text walks the nodes and joins what node_text gives for each; the two protocol
// functions run the same code and return the result in pool memory. This one protocol table is
// filled at each install and shared by all of them.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL protocol_instance;

// Turns each char into one UTF-16 unit, which is right for ASCII only; the formatted node texts
// are plain ASCII.
std::u16string widen(const std::string &s) { return std::u16string(s.begin(), s.end()); }

std::u16string node_text(const EFI_DEVICE_PATH_PROTOCOL *node) {
  size_t length = device_path_node_length(*node);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(node);
  char buf[160];
  if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
    // The name runs to the end of the node, so its length comes from the header: 8 bytes give (8 -
    // 4) / 2 = 2 units. The loop below then strips the stored terminator.
    std::u16string name((length - 4) / 2, u'\0');
    std::memcpy(name.data(), bytes + 4, name.size() * 2);
    while (!name.empty() && name.back() == u'\0') name.pop_back();
    return name;
  }
  // The length test keeps the reads inside the node; one that is too short falls through to the
  // generic "Node(T,S)" text.
  if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_PCI_DP && length >= sizeof(PCI_DEVICE_PATH)) {
    // The device is printed first although the function is stored first: pci(0, 3) becomes
    // "Pci(0x3,0x0)".
    std::snprintf(buf, sizeof buf, "Pci(0x%x,0x%x)", bytes[5], bytes[4]);
    return widen(buf);
  }
  if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP &&
      length >= sizeof(HARDDRIVE_DEVICE_PATH)) {
    HARDDRIVE_DEVICE_PATH hd;
    // Nodes follow each other without alignment, so the fields are copied into a local before they
    // are read.
    std::memcpy(&hd, node, sizeof hd);
    EFI_GUID g;
    std::memcpy(&g, hd.Signature, sizeof g);
    // The longest result is 93 characters, well inside the buffer.
    std::snprintf(buf, sizeof buf, "HD(%u,GPT,%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X,0x%llx,0x%llx)",
                  hd.PartitionNumber, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7], (unsigned long long)hd.PartitionStart,
                  (unsigned long long)hd.PartitionSize);
    return widen(buf);
  }
  if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) return u",";
  std::snprintf(buf, sizeof buf, "Node(%u,%u)", node->Type, node->SubType);
  return widen(buf);
}

// Allocates through the boot services, so the caller releases the text with FreePool. The size
// includes the terminator, and a failed allocation gives null.
CHAR16 *pool_copy(const std::u16string &text) {
  void *pool = nullptr;
  size_t bytes = (text.size() + 1) * 2;
  if (fw().boot_services()->AllocatePool(EfiBootServicesData, bytes, &pool)) return nullptr;
  std::memcpy(pool, text.c_str(), bytes);
  return static_cast<CHAR16 *>(pool);
}

CHAR16 *EFIAPI path_to_text(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN, BOOLEAN) {
  // A nonzero status ends the call before the path is read. Both flags are ignored, so the text
  // has one form only.
  if (fw().enter_boot("DevicePathToText.ConvertDevicePathToText")) return nullptr;
  return pool_copy(device_path_text(path));
}

CHAR16 *EFIAPI node_to_text(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN, BOOLEAN) {
  if (fw().enter_boot("DevicePathToText.ConvertDeviceNodeToText")) return nullptr;
  return pool_copy(node_text(node));
}

}  // namespace

std::u16string device_path_text(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::u16string text;
  for (auto *node = path; !(node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE);
       node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(node) +
                                                                 device_path_node_length(*node))) {
    // The loop steps by the node's own length, so a length of 0 would keep it on the same node
    // forever. Anything shorter than a header ends the walk with the text so far.
    if (device_path_node_length(*node) < 4) break;
    // The separator also surrounds an end-instance node, so two instances read "A/,/B".
    if (!text.empty()) text += u"/";
    text += node_text(node);
  }
  return text;
}

EFI_HANDLE install_device_path_to_text() {
  static bool registered = false;
  if (!registered) {
    registered = true;
    fw().register_services({"DevicePathToText.ConvertDevicePathToText", "DevicePathToText.ConvertDeviceNodeToText"});
  }
  // Positional: the node function is the first member of the protocol, the path function the
  // second.
  protocol_instance = {node_to_text, path_to_text};
  return fw().install_protocol(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &protocol_instance);
}

}  // namespace fake
