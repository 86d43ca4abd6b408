// EFI_CC_MEASUREMENT_PROTOCOL: measurement into the confidential-computing measurement
// registers, with an event log in the crypto-agile format (UEFI specification 2.10).
#pragma once

#include "efi/efi.h"

constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

typedef UINT32 EFI_CC_MR_INDEX;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;

struct EFI_CC_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

struct EFI_CC_TYPE {
  UINT8 Type;
  UINT8 SubType;
};

struct EFI_CC_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_CC_VERSION StructureVersion;
  EFI_CC_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  EFI_CC_TYPE CcType;
};

static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);

// EFI_CC_EVENT is packed: UINT32 Size, then the header {UINT32 HeaderSize,
// UINT16 HeaderVersion, UINT32 MrIndex, UINT32 EventType}, then the event data.
// It has the same 14-byte header as EFI_TCG2_EVENT.
#pragma pack(push, 1)
struct EFI_CC_EVENT_HEADER {
  UINT32 HeaderSize;  // sizeof(EFI_CC_EVENT_HEADER)
  UINT16 HeaderVersion;
  EFI_CC_MR_INDEX MrIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);

// Size covers the whole record: Size, Header and the event data that follows.
struct EFI_CC_EVENT {
  UINT32 Size;
  EFI_CC_EVENT_HEADER Header;
  UINT8 Event[1];
};
static_assert(offsetof(EFI_CC_EVENT, Header) == 4);
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);
#pragma pack(pop)

struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_BOOT_SERVICE_CAPABILITY *Capability);
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                         EFI_CC_EVENT *CcEvent);
  EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 PcrIndex, EFI_CC_MR_INDEX *MrIndex);
};
