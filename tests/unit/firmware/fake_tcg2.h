// TCG2 and CC measurement recorders for the fake firmware.
//
// Each keeps an event log in the crypto-agile format (a Spec ID event listing SHA-256 as
// the one algorithm, then TCG_PCR_EVENT2 records with real SHA-256 digests) and extends
// its registers with real SHA-256. TCG2 also offers the log in the TCG 1.2 format (SHA-1
// digest fields left zero) and, once GetEventLog has been asked for the crypto-agile log,
// records every later event in its final-events configuration table as well.
// Service names: "Tcg2.GetCapability", "Tcg2.GetEventLog", "Tcg2.HashLogExtendEvent",
// "Tcg2.GetActivePcrBanks", "Cc.GetCapability", "Cc.GetEventLog", "Cc.HashLogExtendEvent",
// "Cc.MapPcrToMrIndex".
#pragma once

#include <efi/cc.h>
#include <efi/tcg2.h>

#include <array>
#include <cstdint>
#include <vector>

namespace fake {

using sha256_digest = std::array<uint8_t, 32>;
sha256_digest sha256(const void *data, size_t size);

struct measured_event {
  UINT32 index;  // PCR (TCG2) or MR index (CC)
  UINT32 type;
  std::vector<uint8_t> data;  // the event data behind the 14-byte header
  sha256_digest digest;       // of the measured bytes
  UINT64 flags = 0;            // as HashLogExtendEvent was given them
  std::vector<uint8_t> record; // the whole event structure, Size bytes
};

// What TCG2 GetCapability reports and GetActivePcrBanks answers. The caller's record is
// filled as far as its preset Size allows and Size is then set to `size`, so a record
// that claims to end before TPMPresentFlag still carries the flag.
struct tcg2_capability {
  UINT8 size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
  EFI_TCG2_VERSION protocol_version = {1, 1};
  bool tpm_present = true;
  UINT32 active_pcr_banks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
};
void tcg2_set_capability(const tcg2_capability &capability);

// SupportedEventLogs of the CC GetCapability (default: the TCG 2 format only).
void cc_set_supported_event_logs(UINT32 formats);

// Installs the protocol on a new handle; returns it.
EFI_TCG2_PROTOCOL *install_tcg2();
EFI_CC_MEASUREMENT_PROTOCOL *install_cc();

// What HashLogExtendEvent recorded, in order.
const std::vector<measured_event> &tcg2_events();
const std::vector<measured_event> &cc_events();

// The SHA-256 bank: all zeros until extended.
sha256_digest tcg2_pcr(UINT32 pcr);
sha256_digest cc_mr(UINT32 index);

// Which formats GetEventLog accepts (default both); a refused one answers
// EFI_INVALID_PARAMETER.
void tcg2_log_formats(bool crypto_agile, bool tcg_1_2);

// Logs an event without a measurement call (a firmware event that came before the image).
void tcg2_log_event(UINT32 pcr, UINT32 type, const std::vector<uint8_t> &data);

// The final-events table once installed, or nullptr.
const EFI_TCG2_FINAL_EVENTS_TABLE *tcg2_final_events();

// CC maps PCR n to this MR index (default: PCR 9 to 3, as for TDX RTMR[2]).
constexpr UINT32 CC_MR_FOR_PCR9 = 3;

}  // namespace fake
