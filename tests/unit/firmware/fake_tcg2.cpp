// TCG2 and CC recorders with crypto-agile event logs and SHA-256 extension.
#include "fake_tcg2.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "fake_firmware.h"

namespace fake {

// ---- SHA-256 (FIPS 180-4), host only -------------------------------------------------

static constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value. The callers use 2 to 25.
static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into h. The result is the starting state for the next block, so blocks
// must be passed in message order.
static void sha256_block(uint32_t h[8], const uint8_t *p) {
  uint32_t w[64];
  // Words are read big-endian whatever the host's byte order: bytes 01 02 03 04 become 0x01020304.
  for (int i = 0; i < 16; i++) w[i] = uint32_t(p[4 * i]) << 24 | p[4 * i + 1] << 16 | p[4 * i + 2] << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten, and t1 and t2 were computed from the values before the shift.
    hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
}

// Works on a padded copy of the input, so the caller's bytes are untouched. Empty input still
// hashes one block made only of padding.
sha256_digest sha256(const void *data, size_t size) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> m(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
  // Padding is 0x80, zeros up to 56 mod 64, then the 8-byte length. A 3-byte message gets 52 zeros
  // and fills one block; a 56-byte message has no room left for the length and grows to 128 bytes,
  // two blocks.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  // The length counts the bits of the message alone, so it comes from size and not from the padded
  // buffer. It is appended big-endian.
  uint64_t bits = uint64_t(size) * 8;
  for (int i = 7; i >= 0; i--) m.push_back(uint8_t(bits >> (8 * i)));
  for (size_t off = 0; off < m.size(); off += 64) sha256_block(h, m.data() + off);
  sha256_digest out;
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = uint8_t(h[i] >> (24 - 8 * j));
  return out;
}

// ---- the recorders -------------------------------------------------------------------

namespace {

constexpr size_t LOG_CAPACITY = 1 << 20;  // fixed, so the log never moves
constexpr UINT16 ALG_SHA256 = 0x000b;

// Log integers are little-endian, unlike the words inside SHA-256: put32 of 1 appends 01 00 00 00.
void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// One log in a fixed buffer: appended records, and where the last one starts.
// A log's fixed room, left unfilled: most firmware resets record little or nothing. A room
// given back waits for the next log, since a megabyte from the allocator and back costs a
// mapping of fresh pages on every reset.
struct log_buffer {
  // Held by unique_ptr, so a log_buffer cannot be copied and each room has one owner at a time.
  std::unique_ptr<uint8_t[]> room = take_room();
  ~log_buffer() { spare_rooms().push_back(std::move(room)); }
  uint8_t *data() const { return room.get(); }
  size_t size() const { return LOG_CAPACITY; }

 private:
  static std::vector<std::unique_ptr<uint8_t[]>> &spare_rooms() {
    // Allocated with new and never deleted, so a log_buffer destroyed late in program exit can
    // still hand its room back.
    static auto *spare = new std::vector<std::unique_ptr<uint8_t[]>>;
    return *spare;
  }
  static std::unique_ptr<uint8_t[]> take_room() {
    auto &spare = spare_rooms();
    // A new room is uninitialized and a reused one still holds an earlier log, so only bytes that
    // have been written since may be read.
    if (spare.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[LOG_CAPACITY]);
    std::unique_ptr<uint8_t[]> room = std::move(spare.back());
    spare.pop_back();
    return room;
  }
};

// Records lie back to back from offset 0. used is the end of the written part and last the start
// of the newest record, which get_log reports as the last entry.
struct event_log {
  log_buffer bytes;
  size_t used = 0;
  size_t last = 0;
  void append(const std::vector<uint8_t> &record) {
    // Aborts rather than growing, because get_log has given out addresses inside this buffer.
    if (used + record.size() > bytes.size()) abort();
    memcpy(bytes.data() + used, record.data(), record.size());
    last = used;
    used += record.size();
  }
};

// The first record of a crypto-agile log. It keeps the older layout with a single 20-byte digest
// field, so a parser can read it before it knows which algorithms follow. The header takes 32
// bytes and the data 33, so the record is 65 bytes long.
std::vector<uint8_t> spec_id_event() {
  std::vector<uint8_t> r;
  put32(r, 0);             // PCRIndex
  put32(r, EV_NO_ACTION);  // EventType
  r.resize(r.size() + 20, 0);
  std::vector<uint8_t> data;
  // 15 characters and the terminating NUL fill the 16 bytes exactly.
  const char sig[16] = "Spec ID Event03";
  data.insert(data.end(), sig, sig + 16);
  put32(data, 0);                               // platformClass
  data.insert(data.end(), {0, 2, 0, 2});        // spec 2.0, errata 0, uintnSize 2 (UINT64)
  put32(data, 1);                               // numberOfAlgorithms
  put16(data, ALG_SHA256);
  put16(data, 32);
  data.push_back(0);                            // vendorInfoSize
  put32(r, UINT32(data.size()));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// Crypto-agile record: 50 bytes (index, type, digest count, algorithm, 32-byte digest, data size),
// then the data. The one digest must match the one algorithm that spec_id_event declares, or a
// parser would misjudge the record's length.
std::vector<uint8_t> event2_record(UINT32 pcr, UINT32 type, const sha256_digest &d, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> r;
  put32(r, pcr);
  put32(r, type);
  put32(r, 1);
  put16(r, ALG_SHA256);
  r.insert(r.end(), d.begin(), d.end());
  put32(r, UINT32(data.size()));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// The same event in the TCG 1.2 layout: 32 bytes, including a zeroed 20-byte digest field, then
// the data.
std::vector<uint8_t> event1_record(UINT32 pcr, UINT32 type, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> r;
  put32(r, pcr);
  put32(r, type);
  r.resize(r.size() + 20, 0);
  put32(r, UINT32(data.size()));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// Everything measured through one protocol. Both logs are written for each event whatever agile_ok
// and legacy_ok say; those flags only decide what get_log will hand out.
struct recorder {
  event_log agile, legacy;
  std::vector<measured_event> events;
  std::map<UINT32, sha256_digest> registers;
  bool agile_ok = true, legacy_ok = true;
  bool final_started = false;
  log_buffer final_table;
  // Starts behind the table header, so the first record follows Version and NumberOfEvents
  // directly.
  size_t final_used = sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);

  // The Spec ID event goes into the crypto-agile log only, so the legacy log is empty until the
  // first event.
  recorder() { agile.append(spec_id_event()); }

  // The new register value is SHA-256 of the 32 old bytes followed by the 32 digest bytes, so the
  // order of events matters. A register not seen before is created as all zeros by the map lookup.
  void extend(UINT32 index, const sha256_digest &d) {
    sha256_digest &r = registers[index];
    uint8_t both[64];
    memcpy(both, r.data(), 32);
    memcpy(both + 32, d.data(), 32);
    r = sha256(both, 64);
  }

  // Writes the logs but leaves the registers alone; callers pair it with extend using the same
  // digest, so that replaying the log gives the register values.
  void log(UINT32 index, UINT32 type, const sha256_digest &d, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> rec = event2_record(index, type, d, data);
    agile.append(rec);
    legacy.append(event1_record(index, type, data));
    // Events logged before the first crypto-agile get_log with a final table GUID stay out of the
    // final table, since that call already returns them in the main log.
    if (!final_started) return;
    memcpy(final_table.data() + final_used, rec.data(), rec.size());
    final_used += rec.size();
    reinterpret_cast<EFI_TCG2_FINAL_EVENTS_TABLE *>(final_table.data())->NumberOfEvents++;
  }

  // Returns addresses into the live buffer, not a copy: later events appear behind the reported
  // last entry. An empty log reports 0 as its last entry. A refused format leaves the outputs and
  // the final table untouched.
  EFI_STATUS get_log(UINT32 format, EFI_PHYSICAL_ADDRESS *start, EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated,
                     const EFI_GUID *final_guid) {
    event_log *l = nullptr;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && agile_ok) l = &agile;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 && legacy_ok) l = &legacy;
    if (!l) return EFI_INVALID_PARAMETER;
    *start = EFI_PHYSICAL_ADDRESS(uintptr_t(l->bytes.data()));
    *last = l->used ? EFI_PHYSICAL_ADDRESS(uintptr_t(l->bytes.data() + l->last)) : 0;
    if (truncated) *truncated = false;
    // Only the first such request starts the table. Starting it again would reset the count of
    // events already recorded there.
    if (l == &agile && final_guid && !final_started) {
      final_started = true;
      auto *t = reinterpret_cast<EFI_TCG2_FINAL_EVENTS_TABLE *>(final_table.data());
      // The room may hold bytes of an earlier log, so both header fields are written before the
      // table is published.
      t->Version = EFI_TCG2_FINAL_EVENTS_TABLE_VERSION;
      t->NumberOfEvents = 0;
      fw().system_table()->BootServices->InstallConfigurationTable(final_guid, final_table.data());
    }
    return EFI_SUCCESS;
  }

  // Checks the event, then hashes len bytes at data, extends the register and logs the event. The
  // flags are kept for the test to inspect and change nothing here. A rejected event leaves no
  // trace in the events, registers or logs.
  EFI_STATUS hash_log_extend(const char *service, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 len,
                             const void *event, UINT32 index_of_event) {
    if (!event) return EFI_INVALID_PARAMETER;
    UINT32 size, header_size, type;
    auto *e = static_cast<const uint8_t *>(event);
    // Packed layout: Size at 0, HeaderSize at 4, the index at 10, the type at 14 and the event
    // data at 18. The fields are copied out with memcpy because they need not be aligned.
    memcpy(&size, e, 4);
    memcpy(&header_size, e + 4, 4);
    memcpy(&type, e + 14, 4);
    // HeaderSize leaves out the 4-byte Size field, hence 14 against 18. Size covers everything: 22
    // means 4 bytes of event data, and 18 means none.
    if (header_size != 14 || size < 18) return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> event_data(e + 18, e + size);
    // The digest covers the measured bytes, not the event data that describes them in the log.
    sha256_digest d = sha256(reinterpret_cast<const void *>(uintptr_t(data)), size_t(len));
    events.push_back({index_of_event, type, event_data, d, flags, std::vector<uint8_t>(e, e + size)});
    extend(index_of_event, d);
    log(index_of_event, type, d, event_data);
    return EFI_SUCCESS;
  }
};

// All that a reset discards at once. The protocol structures live in here too, so pointers
// returned by the install functions dangle after a reset.
struct fakes {
  recorder tcg2, cc;
  EFI_TCG2_PROTOCOL tcg2_protocol{};
  EFI_CC_MEASUREMENT_PROTOCOL cc_protocol{};
  tcg2_capability tcg2_caps;
  UINT32 cc_event_logs = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
};

// Returns the current fakes, making them if needed. hooked is separate from f because f becomes
// null on each reset, while the services and the hook are to be registered only once.
fakes *state() {
  static fakes *f = nullptr;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    fw().register_services({"Tcg2.GetCapability", "Tcg2.GetEventLog", "Tcg2.HashLogExtendEvent",
                            "Tcg2.GetActivePcrBanks", "Cc.GetCapability", "Cc.GetEventLog",
                            "Cc.HashLogExtendEvent", "Cc.MapPcrToMrIndex"});
    // Made again on first use after a reset: the logs are large, and most resets never
    // reach a TPM.
    fw().on_reset([] {
      delete f;
      f = nullptr;
    });
  }
  if (!f) f = new fakes;
  return f;
}

// Reads the register index at offset 10 of the packed event. Callers must have ruled out a null
// event first.
UINT32 pcr_of(const void *event) {
  UINT32 pcr;
  memcpy(&pcr, static_cast<const uint8_t *>(event) + 10, 4);
  return pcr;
}

EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *caps) {
  // EFI_SUCCESS is 0, so only a failure reported by enter returns here, before any argument is
  // looked at or state is changed. The other services start the same way.
  if (EFI_STATUS s = fw().enter("Tcg2.GetCapability")) return s;
  if (!caps) return EFI_INVALID_PARAMETER;
  const tcg2_capability &c = state()->tcg2_caps;
  EFI_TCG2_BOOT_SERVICE_CAPABILITY full{};
  full.StructureVersion = {1, 1};
  full.ProtocolVersion = c.protocol_version;
  full.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  full.SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  full.TPMPresentFlag = c.tpm_present;
  full.NumberOfPCRBanks = 1;
  full.ActivePcrBanks = c.active_pcr_banks;
  // Size is an input first: a caller that presets 8 gets only the first 8 bytes, and one that
  // presets more than the structure gets the structure.
  size_t n = std::min<size_t>(caps->Size, sizeof(full));
  memcpy(caps, &full, n);
  // Must follow the copy, which overwrites Size with the zero left in full.
  caps->Size = c.size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcg2_get_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32 *banks) {
  if (EFI_STATUS s = fw().enter("Tcg2.GetActivePcrBanks")) return s;
  if (!banks) return EFI_INVALID_PARAMETER;
  *banks = state()->tcg2_caps.active_pcr_banks;
  return EFI_SUCCESS;
}

// Copies the whole structure whatever Size the caller preset, unlike the TCG2 version.
EFI_STATUS EFIAPI cc_get_capability(EFI_CC_MEASUREMENT_PROTOCOL *, EFI_CC_BOOT_SERVICE_CAPABILITY *caps) {
  if (EFI_STATUS s = fw().enter("Cc.GetCapability")) return s;
  if (!caps) return EFI_INVALID_PARAMETER;
  EFI_CC_BOOT_SERVICE_CAPABILITY full{};
  full.Size = sizeof(full);
  full.StructureVersion = {1, 0};
  full.ProtocolVersion = {1, 0};
  full.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  full.SupportedEventLogs = state()->cc_event_logs;
  full.CcType = {2, 0};  // TDX
  *caps = full;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS *start, EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
  if (EFI_STATUS s = fw().enter("Tcg2.GetEventLog")) return s;
  return state()->tcg2.get_log(format, start, last, truncated, &EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
}

EFI_STATUS EFIAPI tcg2_hash_log_extend(EFI_TCG2_PROTOCOL *, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 len,
                                       EFI_TCG2_EVENT *event) {
  if (EFI_STATUS s = fw().enter("Tcg2.HashLogExtendEvent")) return s;
  if (!event) return EFI_INVALID_PARAMETER;
  return state()->tcg2.hash_log_extend("Tcg2", flags, data, len, event, pcr_of(event));
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *, EFI_CC_EVENT_LOG_FORMAT format,
                                   EFI_PHYSICAL_ADDRESS *start, EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
  if (EFI_STATUS s = fw().enter("Cc.GetEventLog")) return s;
  // Refused here whatever cc_set_supported_event_logs has announced. The recorder also keeps a
  // legacy log for CC, but this service does not hand it out.
  if (format != EFI_CC_EVENT_LOG_FORMAT_TCG_2) return EFI_INVALID_PARAMETER;
  return state()->cc.get_log(format, start, last, truncated, &EFI_CC_FINAL_EVENTS_TABLE_GUID);
}

EFI_STATUS EFIAPI cc_hash_log_extend(EFI_CC_MEASUREMENT_PROTOCOL *, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                     UINT64 len, EFI_CC_EVENT *event) {
  if (EFI_STATUS s = fw().enter("Cc.HashLogExtendEvent")) return s;
  if (!event) return EFI_INVALID_PARAMETER;
  return state()->cc.hash_log_extend("Cc", flags, data, len, event, pcr_of(event));
}

// Several PCRs share a register: 1 and 7 both give 1, 4 gives 2 and 9 gives 3. Numbers above 15
// are refused and leave the output unwritten.
EFI_STATUS EFIAPI cc_map_pcr(EFI_CC_MEASUREMENT_PROTOCOL *, UINT32 pcr, EFI_CC_MR_INDEX *mr) {
  if (EFI_STATUS s = fw().enter("Cc.MapPcrToMrIndex")) return s;
  if (pcr > 15 || !mr) return EFI_INVALID_PARAMETER;
  // As for TDX: MRTD, then RTMR[0] for PCR 1 and 7, RTMR[1] for 2 to 6, RTMR[2] for 8 to 15.
  *mr = pcr == 0 ? 0 : (pcr == 1 || pcr == 7) ? 1 : pcr <= 6 ? 2 : CC_MR_FOR_PCR9;
  return EFI_SUCCESS;
}

}  // namespace

// Fills in the structure held by the current fakes, so capabilities and events set before this
// call since the last reset still apply. The returned pointer is valid until the next reset.
EFI_TCG2_PROTOCOL *install_tcg2() {
  fakes *f = state();
  f->tcg2_protocol.GetCapability = tcg2_get_capability;
  f->tcg2_protocol.GetEventLog = tcg2_get_event_log;
  f->tcg2_protocol.GetActivePcrBanks = tcg2_get_active_pcr_banks;
  f->tcg2_protocol.HashLogExtendEvent = tcg2_hash_log_extend;
  fw().install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, &f->tcg2_protocol);
  return &f->tcg2_protocol;
}

// Works as install_tcg2 does, but its services use the separate cc recorder, so measurements made
// through one protocol never show up in the other.
EFI_CC_MEASUREMENT_PROTOCOL *install_cc() {
  fakes *f = state();
  f->cc_protocol.GetCapability = cc_get_capability;
  f->cc_protocol.GetEventLog = cc_get_event_log;
  f->cc_protocol.HashLogExtendEvent = cc_hash_log_extend;
  f->cc_protocol.MapPcrToMrIndex = cc_map_pcr;
  fw().install_protocol(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &f->cc_protocol);
  return &f->cc_protocol;
}

void tcg2_set_capability(const tcg2_capability &capability) { state()->tcg2_caps = capability; }
void cc_set_supported_event_logs(UINT32 formats) { state()->cc_event_logs = formats; }

// A reference to the live list: a later measurement may move its elements and a reset destroys it,
// so copy what must outlast either.
const std::vector<measured_event> &tcg2_events() { return state()->tcg2.events; }
const std::vector<measured_event> &cc_events() { return state()->cc.events; }
// Looking up a register that was never extended adds it with zeros, which is also its correct
// value.
sha256_digest tcg2_pcr(UINT32 pcr) { return state()->tcg2.registers[pcr]; }
sha256_digest cc_mr(UINT32 index) { return state()->cc.registers[index]; }

void tcg2_log_formats(bool crypto_agile, bool tcg_1_2) {
  state()->tcg2.agile_ok = crypto_agile;
  state()->tcg2.legacy_ok = tcg_1_2;
}

// The digest is taken over the event data itself, as there are no separate measured bytes. The
// event reaches the register and the logs, and the final table if started, but not tcg2_events.
void tcg2_log_event(UINT32 pcr, UINT32 type, const std::vector<uint8_t> &data) {
  recorder &r = state()->tcg2;
  sha256_digest d = sha256(data.data(), data.size());
  r.extend(pcr, d);
  r.log(pcr, type, d, data);
}

// Points at the live table, so its event count goes on rising as later events are logged.
const EFI_TCG2_FINAL_EVENTS_TABLE *tcg2_final_events() {
  recorder &r = state()->tcg2;
  return r.final_started ? reinterpret_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(r.final_table.data()) : nullptr;
}

}  // namespace fake
