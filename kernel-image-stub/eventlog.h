// The TPM (or CC) event log copied into a configuration table for the kernel, which can
// no longer ask the measurement protocol once boot services are gone.
#pragma once

#include "efi/efi.h"

namespace tovak {

constexpr EFI_GUID EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

constexpr UINT8 EVENT_LOG_VERSION_TCG_1_2 = 1;
constexpr UINT8 EVENT_LOG_VERSION_TCG_2 = 2;

// Read by the kernel: {u32 size, u32 final_events_preboot_size, u8 version, log[size]},
// then 3 zero bytes.
struct EventLogTable {
  UINT32 size;
  UINT32 final_events_preboot_size;
  UINT8 version;
  UINT8 log[];
};
static_assert(offsetof(EventLogTable, version) == 8);
static_assert(offsetof(EventLogTable, log) == 9);
constexpr UINTN EVENT_LOG_TABLE_OVERHEAD = 12;

// Finds TCG2 (else CC) and its log, and publishes it.
void eventlog_locate();

// Copies the log from log_start up to and including the entry at last_entry (0: an empty
// copy) into a new table, with the byte count of final events (final_events: the
// final-events table or NULL), and installs it.
void eventlog_publish(UINT8 version, EFI_PHYSICAL_ADDRESS log_start, EFI_PHYSICAL_ADDRESS last_entry,
                      const void *final_events);

// Bytes of the crypto-agile event at `event`, sized with the algorithms the Spec ID
// event at log_start lists; 0 when it cannot be sized.
UINTN tcg2_event_size(const UINT8 *event, const UINT8 *log_start);

}  // namespace tovak
