// TPM and confidential-computing measurement: a memory range is hashed and extended into
// a PCR through EFI_TCG2_PROTOCOL and into the matching register through
// EFI_CC_MEASUREMENT_PROTOCOL, each with an event-log entry carrying a UCS-2 description.
// The protocols are looked up again on every call.
#pragma once

#include "efi/cc.h"
#include "efi/efi.h"
#include "efi/tcg2.h"

namespace mirvane {

// The PCRs mirvane-stub measures into.
constexpr uint32_t PCR_SMBIOS = 1;
constexpr uint32_t PCR_IMAGE_SECTIONS = 11;
constexpr uint32_t PCR_KERNEL_CONFIG = 12;  // profile, command line, addons, credentials, confexts
constexpr uint32_t PCR_SYSTEM_EXTENSIONS = 13;
// A PCR of UINT32_MAX asks for nothing to be measured.
constexpr uint32_t PCR_NOT_MEASURED = UINT32_MAX;

// Tri-state measurement outcome: nothing measured yet, at least one item not measured,
// every item measured.
constexpr int MEASURED_NOTHING = -1;
constexpr int MEASURED_PARTLY = 0;
constexpr int MEASURED_ALL = 1;

// Folds one item's measured result into a flag: the result when nothing was measured
// yet, otherwise 1 only while both are set.
constexpr int combine_measured_flag(int flag, bool measured) {
  if (flag < 0) return measured ? MEASURED_ALL : MEASURED_PARTLY;
  return flag && measured ? MEASURED_ALL : MEASURED_PARTLY;
}

// The TCG2 protocol when it reports a TPM, else NULL; ret_version (optional) gets its
// ProtocolVersion.
EFI_TCG2_PROTOCOL *tcg2_interface_check(EFI_TCG2_VERSION *ret_version);
// The CC measurement protocol when it offers the TCG 2 event-log format, else NULL.
EFI_CC_MEASUREMENT_PROTOCOL *cc_measurement_protocol_find();

// Measures [buffer, buffer + size) into pcrindex with an EV_IPL event (CC first, then
// TCG2). ret_measured (optional): false when nothing was measured (PCR_NOT_MEASURED, or no
// usable protocol), true when the TPM took it (or, without a TPM, the CC registers); not
// written on failure. The description may be NULL only with PCR_NOT_MEASURED.
EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t size,
                             const char16_t *description, bool *ret_measured);
// The same with an EV_EVENT_TAG event carrying event_id on the TCG2 side (the CC side
// records a plain EV_IPL event).
EFI_STATUS tpm_log_tagged_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t size, uint32_t event_id,
                                const char16_t *description, bool *ret_measured);
// Measures the command line (UCS-2, NUL included) into PCR 12, described by itself.
EFI_STATUS tpm_log_load_options(const char16_t *options, bool *ret_measured);
// The TPM's active PCR banks: 0 without a TPM or when the query fails, UINT32_MAX when
// the protocol is too old to be asked.
uint32_t tpm_get_active_pcr_banks();

}  // namespace mirvane
