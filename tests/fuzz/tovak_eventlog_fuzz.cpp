// The TPM event log tovak copies for the kernel: the last entry sized in the TCG 1.2 or
// the crypto-agile format (its digests sized by the Spec ID event's algorithm list), and
// the walk over the firmware's final-events table that counts the events already there.
// The log is built from the input as a firmware would keep it (every size field true to
// its bytes), with events the input marks as malformed in the ways the format can be.
// Input: a flags byte (bit 0: crypto-agile, else TCG 1.2; bit 1: a final-events table;
// bit 2: no last entry; bit 3: a Spec ID event with a wrong signature; bit 4: the Spec ID
// event in PCR 1), the algorithm count (1 to 8, low 3 bits + 1) and per algorithm a 16-bit
// id and a digest size byte, the number of log events (the events behind them go to the
// final-events table), a byte the table's NumberOfEvents falls short by, then the events:
// a byte of marks (bit 0: an unknown algorithm; bit 1: one digest too many; bit 2: event
// type and size 0), the PCR, the 32-bit event type, a 16-bit data size, the data.
// -max_len=1048576 (a log of 1 MiB)
#include <algorithm>
#include <cstring>
#include <vector>

#include "efi/tcg2.h"
#include "eventlog.h"
#include "tovak-machine.h"

namespace {

using bytes = std::vector<uint8_t>;

struct reader {
  const uint8_t *p;
  size_t left;
  uint8_t u8() { return left ? (left--, *p++) : 0; }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return u16() | uint32_t(u16()) << 16; }
  bytes take(size_t n) {
    n = std::min(n, left);
    bytes b(p, p + n);
    p += n, left -= n;
    return b;
  }
};

void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(bytes &b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }

struct algorithm {
  uint16_t id;
  uint16_t size;
};

// A TCG 1.2 event: PCR, type, SHA-1 digest, size, data.
bytes tcg12_event(uint32_t pcr, uint32_t type, const bytes &data) {
  bytes e;
  put32(e, pcr), put32(e, type);
  e.resize(e.size() + 20, 0x5a);
  put32(e, uint32_t(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

bytes spec_id_event(const std::vector<algorithm> &algorithms, uint8_t flags) {
  bytes data;
  const char *signature = (flags & 8) ? "Spec ID Event02" : "Spec ID Event03";
  data.insert(data.end(), signature, signature + 16);
  put32(data, 0);                                  // platform class
  data.insert(data.end(), {0, 2, 0, 2});           // spec version 2.0, errata 0, UINTN of 8 bytes
  put32(data, uint32_t(algorithms.size()));
  for (const algorithm &a : algorithms) put16(data, a.id), put16(data, a.size);
  data.push_back(0);                               // no vendor information
  bytes e = tcg12_event((flags & 16) ? 1 : 0, EV_NO_ACTION, data);
  std::fill(e.begin() + 8, e.begin() + 28, 0);     // the digest of an EV_NO_ACTION event is zero
  return e;
}

uint16_t listed_size(const std::vector<algorithm> &algorithms, uint16_t id) {
  for (const algorithm &a : algorithms)
    if (a.id == id) return a.size;
  return 0;
}

uint16_t unlisted_id(const std::vector<algorithm> &algorithms) {
  uint16_t id = 0x7777;
  while (std::any_of(algorithms.begin(), algorithms.end(), [id](const algorithm &a) { return a.id == id; })) id++;
  return id;
}

// A crypto-agile event; its size as the format defines it, 0 when the marks make it
// malformed.
bytes agile_event(reader &in, const std::vector<algorithm> &algorithms, size_t *size) {
  uint8_t marks = in.u8();
  uint32_t pcr = in.u8();
  uint32_t type = in.u32();
  bytes data = in.take(in.u16());
  if (marks & 4) type = 0, data.clear();
  bytes e;
  put32(e, pcr), put32(e, type), put32(e, uint32_t(algorithms.size() + ((marks & 2) ? 1 : 0)));
  for (size_t i = 0; i < algorithms.size(); i++) {
    uint16_t id = (i == 0 && (marks & 1)) ? unlisted_id(algorithms) : algorithms[i].id;
    put16(e, id);
    e.resize(e.size() + listed_size(algorithms, algorithms[i].id), uint8_t(i + 1));
  }
  put32(e, uint32_t(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  *size = ((marks & 3) || (type == 0 && data.empty())) ? 0 : e.size();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tovak;
  reader in{data, size};
  uint8_t flags = in.u8();
  bool agile = flags & 1, spec_id_good = !(flags & 24);
  std::vector<algorithm> algorithms((in.u8() & 7) + 1);
  for (algorithm &a : algorithms) a.id = in.u16(), a.size = in.u8();
  size_t log_events = in.u8();
  size_t short_by = in.u8();

  // The log, with the offset and true size of its last entry.
  bytes log = agile ? spec_id_event(algorithms, flags) : bytes{};
  size_t last = 0, last_size = agile ? 0 : log.size();
  for (size_t i = 0; i < log_events && in.left; i++) {
    last = log.size();
    bytes e;
    if (agile) {
      e = agile_event(in, algorithms, &last_size);
    } else {
      in.u8();  // no marks: the TCG 1.2 format has no way to be malformed here
      uint32_t pcr = in.u8();
      uint32_t type = in.u32();
      e = tcg12_event(pcr, type, in.take(in.u16()));
      last_size = e.size();
    }
    log.insert(log.end(), e.begin(), e.end());
  }
  if (log.empty()) return 0;  // a log has its first event
  if (agile && !spec_id_good) last_size = 0;

  // The final-events table: every event the input has left, NumberOfEvents short by a few;
  // the events already there are the well-formed ones up to the first malformed one.
  bytes finals(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE), 0);
  std::vector<size_t> final_sizes;
  while (in.left) {
    size_t event_size = 0;
    bytes e = agile_event(in, algorithms, &event_size);
    finals.insert(finals.end(), e.begin(), e.end());
    final_sizes.push_back(spec_id_good ? event_size : 0);
  }
  UINT64 claimed = final_sizes.size() > short_by ? final_sizes.size() - short_by : 0;
  memcpy(finals.data() + 8, &claimed, sizeof claimed);
  size_t preboot = 0;
  for (size_t i = 0; agile && (flags & 2) && i < claimed && final_sizes[i]; i++) preboot += final_sizes[i];

  fuzz::boot_tovak();
  std::vector<uint64_t> log_memory((log.size() + 7) / 8);
  memcpy(log_memory.data(), log.data(), log.size());
  auto start = EFI_PHYSICAL_ADDRESS(uintptr_t(log_memory.data()));
  EFI_PHYSICAL_ADDRESS last_entry = (flags & 4) ? 0 : start + last;
  std::vector<uint64_t> final_memory((finals.size() + 7) / 8);
  memcpy(final_memory.data(), finals.data(), finals.size());
  eventlog_publish(agile ? EVENT_LOG_VERSION_TCG_2 : EVENT_LOG_VERSION_TCG_1_2, start, last_entry,
                   (flags & 2) ? final_memory.data() : nullptr);

  auto *table = static_cast<const EventLogTable *>(fake::fw().configuration_table(EVENT_LOG_TABLE_GUID));
  if (!table) __builtin_trap();
  size_t expected = (flags & 4) ? 0 : last + last_size;
  if (table->size != expected || memcmp(table->log, log.data(), expected) != 0) __builtin_trap();
  if (table->final_events_preboot_size != preboot) __builtin_trap();
  (void)fuzz::take_back_table(EVENT_LOG_TABLE_GUID);
  fuzz::expect_clean_firmware();
  return 0;
}
