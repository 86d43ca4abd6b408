// EFI_HII_DATABASE_PROTOCOL and the keyboard-layout record it returns (UEFI
// specification, "HII Database Protocol" and "Keyboard Package").
#pragma once

#include "efi/efi.h"

constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID = {
    0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};

typedef void *EFI_HII_HANDLE;

// The fixed head of an EFI_HII_KEYBOARD_LAYOUT; the key descriptors follow it, and the
// description strings lie at LayoutDescriptorStringOffset from the start of the record.
// Packed: the record is a byte stream inside a package list.
struct __attribute__((packed)) EFI_HII_KEYBOARD_LAYOUT {
  UINT16 LayoutLength;
  EFI_GUID Guid;
  UINT32 LayoutDescriptorStringOffset;
  UINT8 DescriptorCount;
};
static_assert(sizeof(EFI_HII_KEYBOARD_LAYOUT) == 23);
static_assert(offsetof(EFI_HII_KEYBOARD_LAYOUT, LayoutDescriptorStringOffset) == 18);

struct EFI_HII_DATABASE_PROTOCOL {
  // Package-list management, notifications and keyboard-layout enumeration: not called
  // here, kept for the table's layout.
  void *NewPackageList;
  void *RemovePackageList;
  void *UpdatePackageList;
  void *ListPackageLists;
  void *ExportPackageLists;
  void *RegisterPackageNotify;
  void *UnregisterPackageNotify;
  void *FindKeyboardLayouts;
  // KeyGuid NULL asks for the current layout. With a length too small for the record the
  // call answers EFI_BUFFER_TOO_SMALL and sets the length it needs.
  EFI_STATUS(EFIAPI *GetKeyboardLayout)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                        UINT16 *KeyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
  void *SetKeyboardLayout;
  void *GetPackageListHandle;
};
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, GetKeyboardLayout) == 8 * sizeof(void *));
