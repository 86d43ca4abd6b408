// Device-path node kinds: types, subtypes and the fixed layouts of the nodes this
// project builds or reads (UEFI specification 2.10, section 10.3). Nodes are byte-packed
// and may sit at any alignment inside a path: read them with memcpy.
#pragma once

#include "efi/efi.h"

// Types
constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 BBS_DEVICE_PATH = 0x05;
// A node of this type stops a walk along the path. Its subtype then tells whether another instance
// follows or the path is over.
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;

// Hardware subtypes
constexpr UINT8 HW_PCI_DP = 0x01;
// Subtype numbers repeat under different types: 0x02 is a PC Card node here but a CD-ROM node
// under the media type. Compare both bytes before casting a node.
constexpr UINT8 HW_PCCARD_DP = 0x02;
constexpr UINT8 HW_MEMMAP_DP = 0x03;
constexpr UINT8 HW_VENDOR_DP = 0x04;
constexpr UINT8 HW_CONTROLLER_DP = 0x05;
constexpr UINT8 HW_BMC_DP = 0x06;

// ACPI subtypes
constexpr UINT8 ACPI_DP = 0x01;
constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
constexpr UINT8 ACPI_ADR_DP = 0x03;

// Messaging subtypes
constexpr UINT8 MSG_ATAPI_DP = 0x01;
constexpr UINT8 MSG_SCSI_DP = 0x02;
constexpr UINT8 MSG_FIBRECHANNEL_DP = 0x03;
constexpr UINT8 MSG_1394_DP = 0x04;
constexpr UINT8 MSG_USB_DP = 0x05;
constexpr UINT8 MSG_I2O_DP = 0x06;
// The numbers jump from 0x06 to 0x09. They are part of the binary format, so the gap must stay.
constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
constexpr UINT8 MSG_VENDOR_DP = 0x0a;
constexpr UINT8 MSG_MAC_ADDR_DP = 0x0b;
constexpr UINT8 MSG_IPv4_DP = 0x0c;
constexpr UINT8 MSG_IPv6_DP = 0x0d;
constexpr UINT8 MSG_UART_DP = 0x0e;
constexpr UINT8 MSG_USB_CLASS_DP = 0x0f;
constexpr UINT8 MSG_USB_WWID_DP = 0x10;
constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
constexpr UINT8 MSG_SATA_DP = 0x12;
constexpr UINT8 MSG_ISCSI_DP = 0x13;
constexpr UINT8 MSG_VLAN_DP = 0x14;
constexpr UINT8 MSG_FIBRECHANNELEX_DP = 0x15;
constexpr UINT8 MSG_SASEX_DP = 0x16;
constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
constexpr UINT8 MSG_URI_DP = 0x18;
constexpr UINT8 MSG_UFS_DP = 0x19;
constexpr UINT8 MSG_SD_DP = 0x1a;
constexpr UINT8 MSG_BLUETOOTH_DP = 0x1b;
constexpr UINT8 MSG_WIFI_DP = 0x1c;
constexpr UINT8 MSG_EMMC_DP = 0x1d;

// Media subtypes
constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
constexpr UINT8 MEDIA_CDROM_DP = 0x02;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;
constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;

// BBS subtype
constexpr UINT8 BBS_BBS_DP = 0x01;

// End subtypes
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
// Marks the end of the whole path, while 0x01 closes one instance of a multi-instance path and
// more nodes follow it.
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
// An end node is a bare header without data, so its length is 4.
constexpr UINT16 END_DEVICE_PATH_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Hard-drive node: partition format and signature kinds
constexpr UINT8 MBR_TYPE_PCAT = 0x01;
constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
// The signature kind decides how much of the 16-byte Signature field counts: an MBR signature
// fills the first four bytes, a GUID all sixteen.
constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

#pragma pack(push, 1)

// Function comes before Device, the reverse of the usual device.function notation.
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);

// Hardware, messaging and media vendor nodes share this layout; vendor data may follow.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);

// HID is a compressed numeric EISA-style id, not text. UID tells apart devices that share one HID.
struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
static_assert(sizeof(SCSI_DEVICE_PATH) == 8);

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6);

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  // 0xFFFF here means that the device is attached to the controller port directly, without a port
  // multiplier.
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
static_assert(sizeof(SATA_DEVICE_PATH) == 10);

struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  // Eight bytes, the namespace's EUI-64, despite the name: a 16-byte UUID would not fit.
  UINT64 NamespaceUuid;
};
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);

// The fields add up to 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42 bytes. Without the packing the compiler
// would round the size up to 48, and the node would no longer match paths made by firmware.
// PartitionStart and PartitionSize count logical blocks, not bytes.
struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);

struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);

// The path name (NUL-terminated UCS-2) follows the header; the length covers both.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
};
// Header size alone, because PathName[1] already reserves one character in sizeof. A node's length
// is this plus the bytes of the name with its NUL: the two characters of \a need 4 + 3 * 2 = 10.
constexpr UINTN SIZE_OF_FILEPATH_DEVICE_PATH = sizeof(EFI_DEVICE_PATH_PROTOCOL);
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == SIZE_OF_FILEPATH_DEVICE_PATH);

struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
};
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);

struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Fills bytes 4 to 7, so that the offsets start at 8.
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);

// Packing puts StartingAddr at offset 4, so the 64-bit fields are misaligned even when the node
// itself is aligned. The size is 4 + 8 + 8 + 16 + 2 = 38.
struct MEDIA_RAM_DISK_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT64 StartingAddr;
  UINT64 EndingAddr;
  EFI_GUID TypeGuid;
  UINT16 Instance;
};
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38);

struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  // First byte of a NUL-terminated ASCII description that runs on past the struct; the node length
  // covers it.
  CHAR8 String[1];
};
static_assert(offsetof(BBS_BBS_DEVICE_PATH, String) == 8);

#pragma pack(pop)

// The length field of a node, read byte by byte (nodes are unaligned).
constexpr UINT16 device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL &node) {
  // Little-endian, so the bytes 0x2a 0x00 give 42. The length includes the four-byte header: a
  // walk that steps by it needs a value of at least 4, since 0 would keep it on the same node
  // forever.
  return UINT16(node.Length[0] | (node.Length[1] << 8));
}
