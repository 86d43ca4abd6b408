// Device-path builder for tests.
#include "fake_device_path.h"

#include <efi/device-path.h>

#include <cstring>

namespace fake {

// Assembles device paths as raw bytes. Each typed method lays out the body of one node and hands
// it to node(), which puts the header in front and appends both to nodes_; returning *this lets
// calls be chained. nodes_ never holds the closing end node: get() adds that to a separate copy,
// so a path can be extended or appended to another after it was read.
static void put(std::vector<uint8_t> &out, const void *p, size_t n) {
  auto b = static_cast<const uint8_t *>(p);
  out.insert(out.end(), b, b + n);
}

device_path &device_path::node(UINT8 type, UINT8 subtype, const std::vector<uint8_t> &body) {
  // The length counts the header as well and is stored in two bytes, low byte first: a PCI node
  // has 4 + 2 = 6, stored as 06 00. A body must therefore stay below 65532 bytes.
  size_t len = sizeof(EFI_DEVICE_PATH_PROTOCOL) + body.size();
  nodes_.push_back(type);
  nodes_.push_back(subtype);
  nodes_.push_back(uint8_t(len));
  nodes_.push_back(uint8_t(len >> 8));
  put(nodes_, body.data(), body.size());
  return *this;
}

device_path &device_path::pci(UINT8 function, UINT8 device) {
  // The function comes before the device in the node, so pci(0, 3) ends in the bytes 00 03.
  return node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}

static std::vector<uint8_t> guid_and(const EFI_GUID &guid, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> body;
  put(body, &guid, sizeof guid);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

device_path &device_path::vendor_hw(const EFI_GUID &guid, const std::vector<uint8_t> &data) {
  return node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, guid_and(guid, data));
}

device_path &device_path::vendor_media(const EFI_GUID &guid, const std::vector<uint8_t> &data) {
  return node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, guid_and(guid, data));
}

device_path &device_path::hard_drive(UINT32 partition, UINT64 start_lba, UINT64 size_lba,
                                     const EFI_GUID &signature) {
  std::vector<uint8_t> body;
  // Fields are appended one by one because the node is packed: a struct with natural alignment
  // would put padding after the 4-byte partition number. The body comes to 4 + 8 + 8 + 16 + 1 + 1
  // = 38 bytes, the node to 42.
  put(body, &partition, sizeof partition);
  put(body, &start_lba, sizeof start_lba);
  put(body, &size_lba, sizeof size_lba);
  put(body, &signature, sizeof signature);
  body.push_back(MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  body.push_back(SIGNATURE_TYPE_GUID);
  return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, body);
}

device_path &device_path::mbr_hard_drive(UINT32 partition, UINT64 start_lba, UINT64 size_lba, UINT32 disk_signature) {
  std::vector<uint8_t> body;
  put(body, &partition, sizeof partition);
  put(body, &start_lba, sizeof start_lba);
  put(body, &size_lba, sizeof size_lba);
  put(body, &disk_signature, sizeof disk_signature);
  // The signature field is 16 bytes wide for both partition styles, so the 4-byte disk signature
  // is padded with 12 zeros and the two type bytes keep their place.
  body.resize(body.size() + 12, 0);
  body.push_back(MBR_TYPE_PCAT);
  body.push_back(SIGNATURE_TYPE_MBR);
  return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, body);
}

device_path &device_path::cdrom(UINT32 boot_entry, UINT64 start, UINT64 size) {
  std::vector<uint8_t> body;
  put(body, &boot_entry, sizeof boot_entry);
  put(body, &start, sizeof start);
  put(body, &size, sizeof size);
  return node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, body);
}

device_path &device_path::file(std::u16string_view name) {
  std::vector<uint8_t> body;
  put(body, name.data(), name.size() * sizeof(char16_t));
  // Two zero bytes make one UTF-16 NUL. The name u"A" gives the body 41 00 00 00 and a node of 8
  // bytes.
  body.push_back(0);
  body.push_back(0);
  return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}

device_path &device_path::end_instance() { return node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}); }

device_path &device_path::append(const device_path &other) {
  nodes_.insert(nodes_.end(), other.nodes_.begin(), other.nodes_.end());
  return *this;
}

// Rebuilds terminated_ on every call, so a pointer from an earlier get() must not be used after
// the next one.
EFI_DEVICE_PATH_PROTOCOL *device_path::get() {
  terminated_ = nodes_;
  const uint8_t end[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0};
  put(terminated_, end, sizeof end);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(terminated_.data());
}

} // namespace fake
