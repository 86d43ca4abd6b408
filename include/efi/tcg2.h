// EFI_TCG2_PROTOCOL (TCG EFI Protocol Specification, family 2.0, revision 1.0 and later)
// with its capability record, the measured-event structure, the final events table and
// the event-log vocabulary of the TCG PC Client Platform Firmware Profile.
#pragma once

#include "efi/efi.h"

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

typedef UINT32 TCG_PCRINDEX;
typedef UINT32 TCG_EVENTTYPE;
typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x00000001;
constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;
constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x00000004;
constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x00000008;
constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x00000010;

// HashLogExtendEvent flags
constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x0000000000000001ULL;
constexpr UINT64 PE_COFF_IMAGE = 0x0000000000000010ULL;

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
constexpr UINT64 EFI_TCG2_FINAL_EVENTS_TABLE_VERSION = 1;


struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};
static_assert(sizeof(EFI_TCG2_VERSION) == 2);

// Natural alignment, as the protocol defines it (36 bytes); Size tells the caller's
// revision of the record, so a firmware of revision 1.0 fills only the first 28 bytes.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);

#pragma pack(push, 1)

struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;  // sizeof(EFI_TCG2_EVENT_HEADER)
  UINT16 HeaderVersion;
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

// Size covers the whole record: Size, Header and the event data that follows.
struct EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
};
constexpr UINTN EFI_TCG2_EVENT_DATA_OFFSET = 18;
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == EFI_TCG2_EVENT_DATA_OFFSET);

// The data of an EV_EVENT_TAG event.
struct TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  UINT32 taggedEventDataSize;
  UINT8 taggedEventData[1];
};
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventData) == 8);

// The first record of a TCG 1.2 log, and of a crypto-agile log (with a SHA-1 digest of
// zeros and a TCG_EfiSpecIdEvent as its data).
struct TCG_PCR_EVENT {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT8 Digest[20];
  UINT32 EventSize;
  UINT8 Event[1];
};
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32);

// TCG_PCR_EVENT2 is variable: PCRIndex, EventType, then TPML_DIGEST_VALUES (UINT32
// count, then count times {UINT16 hashAlg, digest of that algorithm's size}), then
// UINT32 EventSize and the event data. This fixed head is the part before the digests.
struct TCG_PCR_EVENT2_HEAD {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT32 DigestCount;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12);

struct TCG_EfiSpecIdEventAlgorithmSize {
  UINT16 algorithmId;
  UINT16 digestSize;
};
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4);

// Followed by numberOfAlgorithms algorithm sizes, then UINT8 vendorInfoSize and the
// vendor information.
struct TCG_EfiSpecIdEventStruct {
  UINT8 signature[16];  // "Spec ID Event03\0"
  UINT32 platformClass;
  UINT8 specVersionMinor;
  UINT8 specVersionMajor;
  UINT8 specErrata;
  UINT8 uintnSize;
  UINT32 numberOfAlgorithms;
};
static_assert(sizeof(TCG_EfiSpecIdEventStruct) == 28);

#pragma pack(pop)

// NumberOfEvents TCG_PCR_EVENT2 records follow the fixed part.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);

// TPM 2.0 algorithm identifiers (TPM_ALG_ID) used in the log
constexpr UINT16 TPM_ALG_SHA1 = 0x0004;
constexpr UINT16 TPM_ALG_SHA256 = 0x000b;
constexpr UINT16 TPM_ALG_SHA384 = 0x000c;
constexpr UINT16 TPM_ALG_SHA512 = 0x000d;
constexpr UINT16 TPM_ALG_SM3_256 = 0x0012;

constexpr UINTN SHA1_DIGEST_SIZE = 20;
constexpr UINTN SHA256_DIGEST_SIZE = 32;
constexpr UINTN SHA384_DIGEST_SIZE = 48;
constexpr UINTN SHA512_DIGEST_SIZE = 64;
constexpr UINTN SM3_256_DIGEST_SIZE = 32;

// Event types (TCG PC Client Platform Firmware Profile)
constexpr TCG_EVENTTYPE EV_PREBOOT_CERT = 0x00000000;
constexpr TCG_EVENTTYPE EV_POST_CODE = 0x00000001;
constexpr TCG_EVENTTYPE EV_UNUSED = 0x00000002;
constexpr TCG_EVENTTYPE EV_NO_ACTION = 0x00000003;
constexpr TCG_EVENTTYPE EV_SEPARATOR = 0x00000004;
constexpr TCG_EVENTTYPE EV_ACTION = 0x00000005;
constexpr TCG_EVENTTYPE EV_EVENT_TAG = 0x00000006;
constexpr TCG_EVENTTYPE EV_S_CRTM_CONTENTS = 0x00000007;
constexpr TCG_EVENTTYPE EV_S_CRTM_VERSION = 0x00000008;
constexpr TCG_EVENTTYPE EV_CPU_MICROCODE = 0x00000009;
constexpr TCG_EVENTTYPE EV_PLATFORM_CONFIG_FLAGS = 0x0000000a;
constexpr TCG_EVENTTYPE EV_TABLE_OF_DEVICES = 0x0000000b;
constexpr TCG_EVENTTYPE EV_COMPACT_HASH = 0x0000000c;
constexpr TCG_EVENTTYPE EV_IPL = 0x0000000d;
constexpr TCG_EVENTTYPE EV_IPL_PARTITION_DATA = 0x0000000e;
constexpr TCG_EVENTTYPE EV_NONHOST_CODE = 0x0000000f;
constexpr TCG_EVENTTYPE EV_NONHOST_CONFIG = 0x00000010;
constexpr TCG_EVENTTYPE EV_NONHOST_INFO = 0x00000011;
constexpr TCG_EVENTTYPE EV_OMIT_BOOT_DEVICE_EVENTS = 0x00000012;

constexpr TCG_EVENTTYPE EV_EFI_EVENT_BASE = 0x80000000;
constexpr TCG_EVENTTYPE EV_EFI_VARIABLE_DRIVER_CONFIG = EV_EFI_EVENT_BASE + 0x1;
constexpr TCG_EVENTTYPE EV_EFI_VARIABLE_BOOT = EV_EFI_EVENT_BASE + 0x2;
constexpr TCG_EVENTTYPE EV_EFI_BOOT_SERVICES_APPLICATION = EV_EFI_EVENT_BASE + 0x3;
constexpr TCG_EVENTTYPE EV_EFI_BOOT_SERVICES_DRIVER = EV_EFI_EVENT_BASE + 0x4;
constexpr TCG_EVENTTYPE EV_EFI_RUNTIME_SERVICES_DRIVER = EV_EFI_EVENT_BASE + 0x5;
constexpr TCG_EVENTTYPE EV_EFI_GPT_EVENT = EV_EFI_EVENT_BASE + 0x6;
constexpr TCG_EVENTTYPE EV_EFI_ACTION = EV_EFI_EVENT_BASE + 0x7;
constexpr TCG_EVENTTYPE EV_EFI_PLATFORM_FIRMWARE_BLOB = EV_EFI_EVENT_BASE + 0x8;
constexpr TCG_EVENTTYPE EV_EFI_HANDOFF_TABLES = EV_EFI_EVENT_BASE + 0x9;
constexpr TCG_EVENTTYPE EV_EFI_PLATFORM_FIRMWARE_BLOB2 = EV_EFI_EVENT_BASE + 0xa;
constexpr TCG_EVENTTYPE EV_EFI_HANDOFF_TABLES2 = EV_EFI_EVENT_BASE + 0xb;
constexpr TCG_EVENTTYPE EV_EFI_VARIABLE_BOOT2 = EV_EFI_EVENT_BASE + 0xc;
constexpr TCG_EVENTTYPE EV_EFI_HCRTM_EVENT = EV_EFI_EVENT_BASE + 0x10;
constexpr TCG_EVENTTYPE EV_EFI_VARIABLE_AUTHORITY = EV_EFI_EVENT_BASE + 0xe0;
constexpr TCG_EVENTTYPE EV_EFI_SPDM_FIRMWARE_BLOB = EV_EFI_EVENT_BASE + 0xe1;
constexpr TCG_EVENTTYPE EV_EFI_SPDM_FIRMWARE_CONFIG = EV_EFI_EVENT_BASE + 0xe2;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                         UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
  EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                    UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                    UINT8 *OutputParameterBlock);
  EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
  EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
  EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent,
                                                   UINT32 *Response);
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetActivePcrBanks) == 32);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);
