// Event-log hand-over.
#include "eventlog.h"

#include "config.h"
#include "console.h"
#include "efi/cc.h"
#include "efi/tcg2.h"
#include "globals.h"
#include "memory.h"

namespace tovak {

// Offsets in the TCG 1.2-format first event and its Spec ID event data.
static constexpr UINTN PCR_EVENT_DIGEST = 8;
static constexpr UINTN PCR_EVENT_DIGEST_SIZE = 20;
static constexpr UINTN PCR_EVENT_EVENT_SIZE = 28;
static constexpr UINTN PCR_EVENT_HEADER = 32;
static constexpr UINTN SPEC_ID_NUM_ALGORITHMS = 56;
static constexpr UINTN SPEC_ID_ALGORITHMS = 60;
static constexpr UINTN EVENT2_DIGEST_COUNT = 8;
static constexpr UINTN EVENT2_DIGESTS = 12;
// Fifteen characters and the terminating NUL fill all 16 bytes, and the comparison below covers
// the NUL too.
static constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

// Log fields are packed without alignment, so they are copied out bytewise rather than read
// through a cast pointer.
static UINT16 get_u16(const UINT8 *at) {
  UINT16 v;
  memcpy(&v, at, sizeof(v));
  return v;
}
static UINT32 get_u32(const UINT8 *at) {
  UINT32 v;
  memcpy(&v, at, sizeof(v));
  return v;
}

// Accepts the first log event only with PCR index 0, type EV_NO_ACTION, an all-zero digest and the
// signature. An empty algorithm list is refused as well, because later events could not be sized
// from it.
static bool is_spec_id_event(const UINT8 *first) {
  if (get_u32(first) != 0 || get_u32(first + 4) != EV_NO_ACTION) return false;
  for (UINTN i = 0; i < PCR_EVENT_DIGEST_SIZE; i++)
    if (first[PCR_EVENT_DIGEST + i] != 0) return false;
  if (memcmp(first + PCR_EVENT_HEADER, SPEC_ID_SIGNATURE, sizeof(SPEC_ID_SIGNATURE)) != 0) return false;
  return get_u32(first + SPEC_ID_NUM_ALGORITHMS) != 0;
}

// The digest size the Spec ID event lists for alg, or -1 when it is not listed.
static INT32 listed_digest_size(const UINT8 *first, UINT32 count, UINT16 alg) {
  // The list is made of 4-byte pairs, a u16 algorithm followed by its u16 digest size; the first
  // match wins. The signed 32-bit result keeps -1 apart from every possible u16 size.
  const UINT8 *pairs = first + SPEC_ID_ALGORITHMS;
  for (UINT32 i = 0; i < count; i++)
    if (get_u16(pairs + 4 * i) == alg) return get_u16(pairs + 4 * i + 2);
  return -1;
}

UINTN tcg2_event_size(const UINT8 *event, const UINT8 *log_start) {
  if (!is_spec_id_event(log_start)) return 0;
  UINT32 count = get_u32(log_start + SPEC_ID_NUM_ALGORITHMS);
  if (get_u32(event + EVENT2_DIGEST_COUNT) != count) return 0;

  // Digests have no length of their own, so each is stepped over by its listed size. With a
  // 20-byte and a 32-byte digest the offset goes 12, 34, 68; 10 bytes of event data then give 68 +
  // 4 + 10 = 82.
  UINTN offset = EVENT2_DIGESTS;
  for (UINT32 i = 0; i < count; i++) {
    INT32 digest = listed_digest_size(log_start, count, get_u16(event + offset));
    if (digest < 0) return 0;
    offset += sizeof(UINT16) + UINTN(digest);
  }
  UINT32 event_size = get_u32(event + offset);
  // Type 0 with no data is taken as blank space, not as an event.
  if (get_u32(event + 4) == 0 && event_size == 0) return 0;
  return offset + sizeof(UINT32) + event_size;
}

// In the 1.2 format the size is the fixed header plus the data, so 16 data bytes give 48. A
// crypto-agile entry that cannot be sized yields 0, and the copied log then ends just in front of
// it.
static UINTN last_entry_size(UINT8 version, const UINT8 *last, const UINT8 *log_start) {
  if (version == EVENT_LOG_VERSION_TCG_1_2) return PCR_EVENT_HEADER + get_u32(last + PCR_EVENT_EVENT_SIZE);
  return tcg2_event_size(last, log_start);
}

// Bytes of the final events that are already there, so the kernel can skip them.
static UINT32 final_events_size(const void *final_events, const UINT8 *log_start) {
  if (!final_events) return 0;
  auto *table = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(final_events);
  UINT32 count = UINT32(table->NumberOfEvents);
  const UINT8 *event = static_cast<const UINT8 *>(final_events) + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
  UINT32 total = 0;
  for (UINT32 i = 0; i < count; i++) {
    UINTN size = tcg2_event_size(event, log_start);
    // Without a size the start of the next event is unknown, so the count ends with the events
    // measured so far.
    if (size == 0) break;
    total += UINT32(size);
    event += size;
  }
  return total;
}

void eventlog_publish(UINT8 version, EFI_PHYSICAL_ADDRESS log_start, EFI_PHYSICAL_ADDRESS last_entry,
                      const void *final_events) {
  auto *start = reinterpret_cast<const UINT8 *>(log_start);
  // Stays 0 without a last entry, and a table with an empty log is still installed. Otherwise a
  // start of 0x1000, a last entry at 0x1200 and an entry size of 0x40 give 0x240.
  UINTN log_size = 0;
  if (last_entry && last_entry >= log_start)  // a last entry in front of the start is none
    log_size = UINTN(last_entry - log_start) + last_entry_size(version, reinterpret_cast<const UINT8 *>(last_entry), start);

  void *pool = nullptr;
  if (EFI_ERROR(ST->BootServices->AllocatePool(EfiACPIReclaimMemory, log_size + EVENT_LOG_TABLE_OVERHEAD, &pool))) {
    stub_err("Unable to allocate memory for event log\n");
    return;
  }
  auto *table = static_cast<EventLogTable *>(pool);
  // Clearing the whole block also provides the zero bytes behind the log.
  memset(table, 0, log_size + EVENT_LOG_TABLE_OVERHEAD);
  table->size = UINT32(log_size);
  table->final_events_preboot_size = version == EVENT_LOG_VERSION_TCG_2 ? final_events_size(final_events, start) : 0;
  table->version = version;
  memcpy(table->log, start, log_size);
  // Once installed, the table must stay allocated for the kernel; only a failed installation gives
  // the memory back.
  if (EFI_ERROR(ST->BootServices->InstallConfigurationTable(&EVENT_LOG_TABLE_GUID, table)))
    ST->BootServices->FreePool(table);
}

// Prefers the crypto-agile log and falls back to the 1.2 format. A successful call that leaves
// start at 0 counts as having no log in that format.
static void locate_tcg2_log(EFI_TCG2_PROTOCOL *tcg2) {
  EFI_PHYSICAL_ADDRESS start = 0, last = 0;
  BOOLEAN truncated = false;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &start, &last, &truncated);
  if (!EFI_ERROR(status) && start) {
    eventlog_publish(EVENT_LOG_VERSION_TCG_2, start, last, find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    return;
  }
  // Cleared so that nothing the first call stored can pass for a result of the second.
  start = last = 0;
  status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &start, &last, &truncated);
  if (!EFI_ERROR(status) && start) eventlog_publish(EVENT_LOG_VERSION_TCG_1_2, start, last, nullptr);
}

// The CC protocol is asked only when no TCG2 protocol exists; a TCG2 protocol without a log ends
// the search. Nothing is reported to the caller, so the boot goes on without the table.
void eventlog_locate() {
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg2))) {
    locate_tcg2_log(tcg2);
    return;
  }
  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, (void **)&cc))) return;
  EFI_PHYSICAL_ADDRESS start = 0, last = 0;
  BOOLEAN truncated = false;
  EFI_STATUS status = cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &start, &last, &truncated);
  if (!EFI_ERROR(status) && start)
    eventlog_publish(EVENT_LOG_VERSION_TCG_2, start, last, find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
}

}  // namespace tovak
