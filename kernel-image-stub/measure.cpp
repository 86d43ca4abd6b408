// Tagged PCR 9 measurements.
#include "measure.h"

#include "console.h"
#include "efi/cc.h"
#include "efi/tcg2.h"
#include "globals.h"
#include "memory.h"

namespace tovak {

// Extends a PCR with the hash of a buffer and logs a tagged event describing it. A row of this
// table supplies the PCR, tag and text; find_measurer picks the protocol and register, fill_event
// builds the event bytes, and measure_tagged_buffer ties them together. One byte layout serves
// both protocols. Rows must stay in the order of MeasurementTagRow, which indexes them.
constexpr MeasurementTag measurement_tags[2] = {
    {9, EVENT_TAG_INITRD_DATA, 13, "Tovak initrd"},
    {9, EVENT_TAG_LOAD_OPTIONS, 26, "LOADED_IMAGE::LoadOptions"},
};

static void put_u16(UINT8 *at, UINT16 value) { memcpy(at, &value, sizeof(value)); }
static void put_u32(UINT8 *at, UINT32 value) { memcpy(at, &value, sizeof(value)); }

// Size at offset 0 covers the whole event, itself included: 26 + 13 = 39 bytes for the initrd row.
// The 2-byte version at offset 8 leaves the later words off 4-byte boundaries, hence the bytewise
// copies.
static void fill_event(UINT8 *event, const MeasurementTag &tag, UINT32 register_index) {
  put_u32(event + 0, MEASUREMENT_EVENT_FIXED + tag.text_length);
  put_u32(event + 4, MEASUREMENT_HEADER_SIZE);
  put_u16(event + 8, 1);
  put_u32(event + 10, register_index);
  put_u32(event + 14, EV_EVENT_TAG);
  put_u32(event + 18, tag.tagged_event_id);
  put_u32(event + 22, tag.text_length);
  memcpy(event + MEASUREMENT_EVENT_FIXED, tag.text, tag.text_length);
}

// The measuring protocol: TCG2 first, else CC with PCR 9 mapped to its register.
struct measurer {
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  UINT32 register_index = 0;
};

static EFI_STATUS find_measurer(UINT32 pcr, measurer *out, MeasurementTagRow row) {
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  if (!EFI_ERROR(bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&out->tcg2))) {
    out->register_index = pcr;
    return EFI_SUCCESS;
  }
  // measure_tagged_buffer chooses the protocol by testing tcg2, so it must be null on the CC path.
  out->tcg2 = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, (void **)&out->cc)))
    return EFI_UNSUPPORTED;
  EFI_STATUS status = out->cc->MapPcrToMrIndex(out->cc, pcr, &out->register_index);
  // Warned about here because the caller returns at once when no measurer is found.
  if (EFI_ERROR(status)) stub_warn("Failed to measure data for event %d: 0x%lx\n", int(row), status);
  return status;
}

EFI_STATUS measure_tagged_buffer(EFI_PHYSICAL_ADDRESS address, UINT64 size, MeasurementTagRow row) {
  const MeasurementTag &tag = measurement_tags[row];
  measurer m;
  EFI_STATUS status = find_measurer(tag.pcr_index, &m, row);
  if (EFI_ERROR(status)) return status;

  void *event = nullptr;
  // A failed allocation skips the block and reaches the same warning as a failed extend.
  status = ST->BootServices->AllocatePool(EfiLoaderData, MEASUREMENT_EVENT_FIXED + tag.text_length, &event);
  if (!EFI_ERROR(status)) {
    fill_event(static_cast<UINT8 *>(event), tag, m.register_index);
    if (m.tcg2)
      status = m.tcg2->HashLogExtendEvent(m.tcg2, 0, address, size, static_cast<EFI_TCG2_EVENT *>(event));
    else
      status = m.cc->HashLogExtendEvent(m.cc, 0, address, size, static_cast<EFI_CC_EVENT *>(event));
    // The event only describes the data and is released whether or not the extend succeeded.
    ST->BootServices->FreePool(event);
  }
  if (EFI_ERROR(status)) stub_warn("Failed to measure data for event %d: 0x%lx\n", int(row), status);
  return status;
}

}  // namespace tovak
