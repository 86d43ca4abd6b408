// tovak's PCR 9 measurements: tagged events through TCG2, or through the CC measurement
// protocol when there is no TPM.
#pragma once

#include "efi/efi.h"

namespace tovak {

constexpr UINT32 EVENT_TAG_INITRD_DATA = 0x8f3b22ec;
constexpr UINT32 EVENT_TAG_LOAD_OPTIONS = 0x8f3b22ed;

struct MeasurementTag {
  UINT32 pcr_index;
  UINT32 tagged_event_id;
  UINT32 text_length;  // bytes, including the NUL
  char text[52];
};

enum MeasurementTagRow : UINT32 {
  MEASURE_INITRD = 0,
  MEASURE_LOAD_OPTIONS = 1,
};

extern const MeasurementTag measurement_tags[2];

// Event layout: u32 Size, then the 14-byte header {u32 HeaderSize, u16 HeaderVersion,
// u32 PCRIndex or MrIndex, u32 EventType}, then {u32 taggedEventID, u32 DataSize, text}.
constexpr UINT32 MEASUREMENT_EVENT_FIXED = 26;
constexpr UINT32 MEASUREMENT_HEADER_SIZE = 14;

// Measures size bytes at address into PCR 9 with the row's tag. EFI_UNSUPPORTED without
// TCG2 and CC protocols (silently).
EFI_STATUS measure_tagged_buffer(EFI_PHYSICAL_ADDRESS address, UINT64 size, MeasurementTagRow row);

}  // namespace tovak
