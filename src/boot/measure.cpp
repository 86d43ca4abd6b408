// Measurement into the TPM and the CC registers. Event records are built in pool memory,
// handed to HashLogExtendEvent with flags 0 and freed right after; the description is
// only logged, never hashed.
#include "boot/measure.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/util.h"

namespace mirvane {

// End of the Size field, the least the firmware must report for the reply to have any meaning.
static constexpr size_t CAPABILITY_SIZE_END =
    offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, Size) + sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY::Size);
static constexpr size_t CAPABILITY_PRESENT_FLAG_OFFSET = offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag);
static constexpr UINT64 NO_FLAGS = 0;

// Size in bytes with the terminating zero: "smbios:type1" has 12 characters, so (12 + 1) * 2 = 26.
static size_t description_size(const char16_t *description) {
  return (strlen16(description) + 1) * sizeof(char16_t);
}

// Returns the protocol only if a TPM is actually present: firmware may publish the interface
// without a device behind it. *ret_version is written on success only.
EFI_TCG2_PROTOCOL *tcg2_interface_check(EFI_TCG2_VERSION *ret_version) {
  EFI_TCG2_PROTOCOL *tcg = nullptr;
  if (EFI_ERROR(BS->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&tcg))) || !tcg)
    return nullptr;

  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};
  // Size works both ways: it tells the firmware how much room there is, and comes back as the
  // number of bytes filled in.
  capability.Size = sizeof(capability);
  if (EFI_ERROR(tcg->GetCapability(tcg, &capability))) return nullptr;
  ASSERT_TEXT(capability.Size >= CAPABILITY_SIZE_END,
              "capability.Size >= endoffsetof_field(EFI_TCG2_BOOT_SERVICE_CAPABILITY, Size)");

  // A reply that ends at or before the presence flag did not fill it in, so that counts as no TPM.
  if (capability.Size <= CAPABILITY_PRESENT_FLAG_OFFSET || !capability.TPMPresentFlag) return nullptr;
  if (ret_version) *ret_version = capability.ProtocolVersion;
  return tcg;
}

EFI_CC_MEASUREMENT_PROTOCOL *cc_measurement_protocol_find() {
  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  if (EFI_ERROR(BS->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&cc))) ||
      !cc)
    return nullptr;

  EFI_CC_BOOT_SERVICE_CAPABILITY capability{};
  capability.Size = sizeof(capability);
  if (EFI_ERROR(cc->GetCapability(cc, &capability))) return nullptr;
  // The records built below use the TCG 2 log format, so an interface that does not support that
  // format is treated as absent.
  if (!(capability.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2)) return nullptr;
  return cc;
}

// A TCG2 event record of `data_size` bytes of event data, header filled in.
static EFI_TCG2_EVENT *tcg2_event_new(uint32_t pcrindex, TCG_EVENTTYPE type, size_t data_size) {
  // Size covers the size field, the header and the data together. The data bytes are left
  // uninitialised for the caller to fill before the record is used.
  size_t size = EFI_TCG2_EVENT_DATA_OFFSET + data_size;
  auto *event = static_cast<EFI_TCG2_EVENT *>(xmalloc(size));
  event->Size = uint32_t(size);
  event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  event->Header.PCRIndex = pcrindex;
  event->Header.EventType = type;
  return event;
}

static EFI_STATUS tpm2_measure_to_pcr_and_ipl_event_log(EFI_TCG2_PROTOCOL *tcg, uint32_t pcrindex,
                                                        EFI_PHYSICAL_ADDRESS buffer, size_t size,
                                                        uint32_t /*event_id*/, const char16_t *description) {
  size_t d = description_size(description);
  pool_ptr<EFI_TCG2_EVENT> event(tcg2_event_new(pcrindex, EV_IPL, d));
  memcpy(event.get()->Event, description, d);
  // The buffer is what gets hashed and extended; the record only describes it in the event log.
  return tcg->HashLogExtendEvent(tcg, NO_FLAGS, buffer, size, event.get());
}

static EFI_STATUS tpm2_measure_to_pcr_and_tagged_event_log(EFI_TCG2_PROTOCOL *tcg, uint32_t pcrindex,
                                                           EFI_PHYSICAL_ADDRESS buffer, size_t size,
                                                           uint32_t event_id, const char16_t *description) {
  size_t d = description_size(description);
  // The tag and the length field precede the text: for "smbios:type1" that is 8 + 26 = 34 bytes of
  // event data. taggedEventDataSize counts the 26 bytes of text alone.
  size_t data_size = offsetof(TCG_PCClientTaggedEvent, taggedEventData) + d;
  pool_ptr<EFI_TCG2_EVENT> event(tcg2_event_new(pcrindex, EV_EVENT_TAG, data_size));
  auto *tagged = reinterpret_cast<TCG_PCClientTaggedEvent *>(event.get()->Event);
  tagged->taggedEventID = event_id;
  tagged->taggedEventDataSize = uint32_t(d);
  memcpy(tagged->taggedEventData, description, d);
  return tcg->HashLogExtendEvent(tcg, NO_FLAGS, buffer, size, event.get());
}

static EFI_STATUS cc_measure_to_mr_and_ipl_event_log(EFI_CC_MEASUREMENT_PROTOCOL *cc, uint32_t pcrindex,
                                                     EFI_PHYSICAL_ADDRESS buffer, size_t size,
                                                     const char16_t *description) {
  EFI_CC_MR_INDEX mr = 0;
  // CC platforms have their own measurement registers, so the PCR number is translated first. A
  // PCR without a counterpart ends as EFI_NOT_FOUND, which measure_everywhere reports as a
  // failure.
  if (EFI_ERROR(cc->MapPcrToMrIndex(cc, pcrindex, &mr))) return EFI_NOT_FOUND;

  size_t d = description_size(description);
  size_t record_size = offsetof(EFI_CC_EVENT, Event) + d;
  pool_ptr<EFI_CC_EVENT> event(static_cast<EFI_CC_EVENT *>(xmalloc(record_size)));
  event.get()->Size = uint32_t(record_size);
  event.get()->Header.HeaderSize = sizeof(EFI_CC_EVENT_HEADER);
  event.get()->Header.HeaderVersion = EFI_CC_EVENT_HEADER_VERSION;
  event.get()->Header.MrIndex = mr;
  // This log gets an EV_IPL record for tagged events as well; the event tag is not passed to this
  // function and appears in the TPM's log alone.
  event.get()->Header.EventType = EV_IPL;
  memcpy(event.get()->Event, description, d);
  return cc->HashLogExtendEvent(cc, NO_FLAGS, buffer, size, event.get());
}

using tcg2_measure_fn = EFI_STATUS (*)(EFI_TCG2_PROTOCOL *, uint32_t, EFI_PHYSICAL_ADDRESS, size_t, uint32_t,
                                       const char16_t *);

// The CC registers first, then the TPM; a failure on either side is returned at once.
static EFI_STATUS measure_everywhere(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t size, uint32_t event_id,
                                     const char16_t *description, bool *ret_measured, tcg2_measure_fn tcg2_measure) {
  // Comes before any lookup, so an unmeasured target succeeds even without a TPM, and its
  // description may be NULL.
  if (pcrindex == PCR_NOT_MEASURED) {
    if (ret_measured) *ret_measured = false;
    return EFI_SUCCESS;
  }

  bool measured = false;
  if (EFI_CC_MEASUREMENT_PROTOCOL *cc = cc_measurement_protocol_find()) {
    EFI_STATUS status = cc_measure_to_mr_and_ipl_event_log(cc, pcrindex, buffer, size, description);
    // On an error return *ret_measured is not written, so callers set their flag to false
    // beforehand. The TPM is not tried after a CC failure.
    if (EFI_ERROR(status)) return status;
    measured = true;
  }
  if (EFI_TCG2_PROTOCOL *tcg = tcg2_interface_check(nullptr)) {
    EFI_STATUS status = tcg2_measure(tcg, pcrindex, buffer, size, event_id, description);
    if (EFI_ERROR(status)) return status;
    measured = true;
  }
  // Finding neither interface is a success with false. Callers have to look at the flag, not the
  // status, to learn whether a register was extended.
  if (ret_measured) *ret_measured = measured;
  return EFI_SUCCESS;
}

EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t size,
                             const char16_t *description, bool *ret_measured) {
  // A NULL description is accepted for the unmeasured index only, since the record builders take
  // its length.
  ASSERT(description || pcrindex == UINT32_MAX);
  return measure_everywhere(pcrindex, buffer, size, 0, description, ret_measured,
                            tpm2_measure_to_pcr_and_ipl_event_log);
}

EFI_STATUS tpm_log_tagged_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t size, uint32_t event_id,
                                const char16_t *description, bool *ret_measured) {
  ASSERT(description || pcrindex == UINT32_MAX);
  // Shares the whole flow with tpm_log_ipl_event; the function pointer just selects which TPM
  // record is built.
  return measure_everywhere(pcrindex, buffer, size, event_id, description, ret_measured,
                            tpm2_measure_to_pcr_and_tagged_event_log);
}

// The command line serves as both the measured data and the description. The terminating zero is
// part of the hashed bytes, so whoever recomputes the PCR value must include it.
EFI_STATUS tpm_log_load_options(const char16_t *options, bool *ret_measured) {
  size_t size = options ? description_size(options) : 0;
  EFI_STATUS status = tpm_log_ipl_event(PCR_KERNEL_CONFIG, EFI_PHYSICAL_ADDRESS(reinterpret_cast<uintptr_t>(options)),
                                        size, options, ret_measured);
  if (EFI_ERROR(status))
    return log_error_status(status, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                            int(PCR_KERNEL_CONFIG));
  return EFI_SUCCESS;
}

// Returns a bit mask of the active banks. 0 means no usable TPM or a failed query, and UINT32_MAX
// means the banks cannot be determined.
uint32_t tpm_get_active_pcr_banks() {
  EFI_TCG2_VERSION version = {0, 0};
  EFI_TCG2_PROTOCOL *tcg = tcg2_interface_check(&version);
  if (!tcg) return 0;

  // Versions up to 1.0 take this branch, while 1.1 goes on to the query. The check must come
  // first, because an older interface does not provide the GetActivePcrBanks member.
  if (version.Major == 0 || (version.Major == 1 && version.Minor == 0)) {
    log_debug("TCG protocol too old for GetActivePcrBanks(), returning wildcard bank information.");
    return UINT32_MAX;
  }

  uint32_t banks = 0;
  EFI_STATUS status = tcg->GetActivePcrBanks(tcg, &banks);
  if (EFI_ERROR(status)) {
    log_warning_status(status, "Failed to get TPM2 active PCR banks, assuming none: %m");
    return 0;
  }
  return banks;
}

}  // namespace mirvane
