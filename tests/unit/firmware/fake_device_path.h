// Builds device paths for tests, node by node; the path ends with an end node.
//   fake::device_path p;
//   p.pci(0, 3).hard_drive(1, 2048, 65536, part_guid).file(u"\\EFI\\BOOT\\X.EFI");
//   fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, p.get());
#pragma once

#include <efi/efi.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace fake {

class device_path {
 public:
  // Any node: type, subtype and the bytes after its 4-byte header.
  device_path &node(UINT8 type, UINT8 subtype, const std::vector<uint8_t> &body);
  // Hardware PCI node (function, device).
  device_path &pci(UINT8 function, UINT8 device);
  // Hardware vendor node with optional vendor data.
  device_path &vendor_hw(const EFI_GUID &guid, const std::vector<uint8_t> &data = {});
  // Media hard-drive node of a GPT partition.
  device_path &hard_drive(UINT32 partition, UINT64 start_lba, UINT64 size_lba, const EFI_GUID &signature);
  // Media hard-drive node of an MBR partition (32-bit disk signature).
  device_path &mbr_hard_drive(UINT32 partition, UINT64 start_lba, UINT64 size_lba, UINT32 disk_signature);
  // Media CD-ROM node of an El Torito boot entry (start and size in blocks of the medium).
  device_path &cdrom(UINT32 boot_entry, UINT64 start, UINT64 size);
  // Media vendor node with optional vendor data.
  device_path &vendor_media(const EFI_GUID &guid, const std::vector<uint8_t> &data = {});
  // Media file-path node (the name is stored NUL-terminated).
  device_path &file(std::u16string_view name);
  // End of this instance; the nodes after it form the next instance.
  device_path &end_instance();
  // Append every node of another path (without its end node).
  device_path &append(const device_path &other);

  // The path, terminated; valid until this builder changes or goes.
  EFI_DEVICE_PATH_PROTOCOL *get();
  // Size in bytes including the end node.
  size_t size() const { return nodes_.size() + sizeof(EFI_DEVICE_PATH_PROTOCOL); }

 private:
  std::vector<uint8_t> nodes_;
  std::vector<uint8_t> terminated_;
};

} // namespace fake
