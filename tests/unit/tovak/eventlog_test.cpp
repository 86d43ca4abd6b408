// Event-log sizing and hand-over.
#include "eventlog.h"
#include "firmware/fake_tcg2.h"
#include "measure.h"
#include "stub_fixture.h"

namespace {

using fake::fw;

// Builds TCG event logs byte by byte, or has the fake TCG2 and CC protocols record them, and
// checks what the stub publishes as a configuration table. tcg2_event_size measures one record
// against the Spec ID event that opens the log, and 0 means malformed. eventlog_publish needs that
// size because firmware reports where the last record starts, not where it ends. eventlog_locate
// is tested last, as it gets the log addresses from a protocol.
constexpr UINT16 SHA1 = 0x0004, SHA256 = 0x000b, SHA384 = 0x000c;

// Low byte first whatever the host's byte order, as the log format requires.
void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// A crypto-agile log: the Spec ID event for SHA-1 and SHA-256, then the records added.
struct log_builder {
  std::vector<uint8_t> bytes;
  // Offsets rather than pointers, because bytes may move as it grows. Entry 0 is the Spec ID
  // event.
  std::vector<size_t> starts;

  log_builder() {
    starts.push_back(0);
    put32(bytes, 0);
    put32(bytes, 3);  // EV_NO_ACTION
    // The zeroed SHA-1 digest completes a header of 4 + 4 + 20 bytes, and the data size written
    // further down makes it 32.
    bytes.resize(bytes.size() + 20, 0);
    std::vector<uint8_t> data;
    // 15 characters and the null fill the 16 bytes exactly.
    const char sig[16] = "Spec ID Event03";
    data.insert(data.end(), sig, sig + 16);
    put32(data, 0);
    data.insert(data.end(), {0, 2, 0, 2});
    // The number of algorithms, followed by an ID and a digest size for each. Later records carry
    // no digest sizes, so a reader has to look them up here.
    put32(data, 2);
    put16(data, SHA1);
    put16(data, 20);
    put16(data, SHA256);
    put16(data, 32);
    data.push_back(0);
    // The size can only be written once the data is complete: 16 + 4 + 4 + 4 + 2 * 4 + 1 = 37,
    // which makes the whole event 69 bytes.
    put32(bytes, UINT32(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
  }

  // A TCG_PCR_EVENT2 record with the given digests (algorithm, size) and data length.
  static std::vector<uint8_t> record(std::vector<std::pair<uint16_t, size_t>> digests, uint32_t type,
                                     uint32_t data_size) {
    std::vector<uint8_t> r;
    put32(r, 9);
    put32(r, type);
    put32(r, UINT32(digests.size()));
    // Only the ID and the digest bytes are written, so an algorithm missing from the Spec ID event
    // leaves the record's length unknown.
    for (auto [alg, size] : digests) {
      put16(r, alg);
      r.resize(r.size() + size, 0xd1);
    }
    put32(r, data_size);
    r.resize(r.size() + data_size, 0xee);
    return r;
  }
  // A well-formed record for this log: 72 bytes plus data_size.
  static std::vector<uint8_t> good(uint32_t data_size) { return record({{SHA1, 20}, {SHA256, 32}}, 6, data_size); }

  log_builder &add(const std::vector<uint8_t> &r) {
    starts.push_back(bytes.size());
    bytes.insert(bytes.end(), r.begin(), r.end());
    return *this;
  }
  // The address holds only until the next add(), which may reallocate bytes.
  EFI_PHYSICAL_ADDRESS at(size_t i) const { return EFI_PHYSICAL_ADDRESS(uintptr_t(bytes.data() + starts[i])); }
  EFI_PHYSICAL_ADDRESS start() const { return at(0); }
};

class EventLog : public StubTest {};

TEST_F(EventLog, event_size_checks_every_field) {
  struct size_case {
    const char *name;
    std::vector<uint8_t> event;
    size_t want;
  };
  // The 12 bytes are PCR index, type and digest count. Digest order is free, but the count has to
  // equal that of the Spec ID event. An empty event is valid unless its type is 0 as well.
  const size_case cases[] = {
      {"two_digests", log_builder::good(10), 12 + 2 + 20 + 2 + 32 + 4 + 10},
      {"no_data", log_builder::good(0), 12 + 2 + 20 + 2 + 32 + 4},
      {"digests_in_other_order", log_builder::record({{SHA256, 32}, {SHA1, 20}}, 6, 1), 12 + 56 + 4 + 1},
      {"digest_count_differs", log_builder::record({{SHA256, 32}}, 6, 1), 0},
      {"unlisted_algorithm", log_builder::record({{SHA1, 20}, {SHA384, 48}}, 6, 1), 0},
      {"type_and_size_zero", log_builder::record({{SHA1, 20}, {SHA256, 32}}, 0, 0), 0},
  };
  log_builder log;
  for (const size_case &c : cases)
    EXPECT_EQ(tovak::tcg2_event_size(c.event.data(), log.bytes.data()), c.want) << c.name;
}

TEST_F(EventLog, event_size_needs_a_spec_id_event_first) {
  struct corruption {
    const char *name;
    size_t offset;
    uint8_t value;
  };
  // Offsets into the Spec ID event: 0 is the PCR index, 4 the type, 10 lies in the digest, 32 + 14
  // is the final '3' of the signature, and 56 = 32 + 16 + 4 + 4 is the algorithm count.
  constexpr corruption corruptions[] = {
      {"pcr_not_zero", 0, 1}, {"type_not_no_action", 4, 4}, {"digest_not_zero", 10, 1},
      {"signature", 32 + 14, '4'}, {"no_algorithms", 56, 0},
  };
  std::vector<uint8_t> event = log_builder::good(4);
  for (const corruption &c : corruptions) {
    // A new log for each case, so that one corruption cannot hide another.
    log_builder log;
    log.bytes[c.offset] = c.value;
    EXPECT_EQ(tovak::tcg2_event_size(event.data(), log.bytes.data()), 0u) << c.name;
  }
}

TEST_F(EventLog, copies_the_log_up_to_its_last_entry) {
  log_builder log;
  log.add(log_builder::good(8)).add(log_builder::good(3));
  // at(2) is where the second added record starts, so its own 75 bytes must be added to reach the
  // full size: 69 + 80 + 75 = 224.
  tovak::eventlog_publish(2, log.start(), log.at(2), nullptr);
  auto *t = table<tovak::EventLogTable>(tovak::EVENT_LOG_TABLE_GUID);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, 2);
  EXPECT_EQ(t->final_events_preboot_size, 0u);
  ASSERT_EQ(t->size, log.bytes.size());
  EXPECT_EQ(memcmp(t->log, log.bytes.data(), t->size), 0);
  EXPECT_EQ(fw().pool_type(t), EfiACPIReclaimMemory);
  const uint8_t *pad = t->log + t->size;
  // The allocation has to reach at least three bytes past the log, and these must be zero.
  EXPECT_EQ(pad[0] | pad[1] | pad[2], 0);
}

TEST_F(EventLog, malformed_last_entry_is_left_out) {
  log_builder log;
  log.add(log_builder::good(8)).add(log_builder::record({{SHA1, 20}, {SHA384, 48}}, 6, 1));
  tovak::eventlog_publish(2, log.start(), log.at(2), nullptr);
  auto *t = table<tovak::EventLogTable>(tovak::EVENT_LOG_TABLE_GUID);
  ASSERT_NE(t, nullptr);
  // The copy ends where the bad record starts, 69 + 80 = 149 bytes, and keeps the good ones before
  // it.
  EXPECT_EQ(t->size, log.starts[2]);
}

TEST_F(EventLog, no_last_entry_gives_an_empty_copy) {
  log_builder log;
  // Neither a zero address nor one below the start can be a last record, yet a table is still
  // installed.
  for (EFI_PHYSICAL_ADDRESS last : {EFI_PHYSICAL_ADDRESS(0), log.start() - 64}) {
    tovak::eventlog_publish(2, log.start(), last, nullptr);
    auto *t = table<tovak::EventLogTable>(tovak::EVENT_LOG_TABLE_GUID);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 0u) << last;
  }
}

TEST_F(EventLog, final_events_are_counted_until_a_malformed_one) {
  log_builder log;
  log.add(log_builder::good(8));
  // The 16-byte header is a 64-bit version and a 64-bit event count, and the records follow
  // directly.
  std::vector<uint8_t> final_table(16, 0);
  final_table[8] = 3;  // NumberOfEvents
  std::vector<uint8_t> first = log_builder::good(5);
  std::vector<uint8_t> bad = log_builder::record({{SHA1, 20}}, 6, 5);
  final_table.insert(final_table.end(), first.begin(), first.end());
  final_table.insert(final_table.end(), bad.begin(), bad.end());
  final_table.insert(final_table.end(), first.begin(), first.end());
  tovak::eventlog_publish(2, log.start(), log.at(1), final_table.data());
  auto *t = table<tovak::EventLogTable>(tovak::EVENT_LOG_TABLE_GUID);
  ASSERT_NE(t, nullptr);
  // Three events are announced, but the second has one digest instead of two. Its length is
  // unknown, so counting stops at the first record's 72 + 5 = 77 bytes and the good third one is
  // not reached.
  EXPECT_EQ(t->final_events_preboot_size, first.size());
}

TEST_F(EventLog, allocation_failure_installs_nothing) {
  log_builder log;
  fw().fail_at("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  tovak::eventlog_publish(2, log.start(), log.start(), nullptr);
  EXPECT_EQ(table<void>(tovak::EVENT_LOG_TABLE_GUID), nullptr);
  EXPECT_TRUE(printed("ERROR: Unable to allocate memory for event log\n"));
}

// ---- through the measurement protocols --------------------------------------------------

TEST_F(EventLog, tcg2_log_with_the_final_events_already_recorded) {
  fake::install_tcg2();
  fake::tcg2_log_event(0, 8, {1, 2, 3});
  // An earlier GetEventLog (by a boot loader) starts the final-events table.
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg2), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS start, last;
  // Events logged after this call also go into the final-events table. That is why the log holds
  // three records and the final table only the last two.
  ASSERT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &start, &last, nullptr), EFI_SUCCESS);
  fake::tcg2_log_event(4, 8, {4, 5});
  fake::tcg2_log_event(4, 8, {6});

  tovak::eventlog_locate();
  auto *t = table<tovak::EventLogTable>(tovak::EVENT_LOG_TABLE_GUID);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, 2);
  // Spec ID event (32 + 33), then three records of 12 + 2 + 32 + 4 + data bytes.
  EXPECT_EQ(t->size, 65u + 50 * 3 + 3 + 2 + 1);
  EXPECT_EQ(t->final_events_preboot_size, 50u * 2 + 2 + 1);
  EXPECT_EQ(memcmp(t->log, reinterpret_cast<const void *>(uintptr_t(start)), t->size), 0);
}

TEST_F(EventLog, tcg2_without_crypto_agile_log_gives_the_1_2_log) {
  fake::install_tcg2();
  // Turns the crypto-agile format off and leaves the older one on, so eventlog_locate has to fall
  // back.
  fake::tcg2_log_formats(false, true);
  fake::tcg2_log_event(0, 8, {1, 2, 3});
  fake::tcg2_log_event(0, 8, {4, 5, 6, 7});
  tovak::eventlog_locate();
  auto *t = table<tovak::EventLogTable>(tovak::EVENT_LOG_TABLE_GUID);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, 1);
  EXPECT_EQ(t->final_events_preboot_size, 0u);
  // This format has no Spec ID event here; each record is a 32-byte header with one SHA-1 digest,
  // followed by its data.
  EXPECT_EQ(t->size, (32u + 3) + (32 + 4));
}

TEST_F(EventLog, cc_log_with_its_own_final_events_table) {
  fake::install_cc();
  uint8_t data[4] = {1, 2, 3, 4};
  // Measured through the stub's own code first, so the log has a record after the Spec ID event.
  ASSERT_EQ(tovak::measure_tagged_buffer(uintptr_t(data), sizeof(data), tovak::MEASURE_INITRD), EFI_SUCCESS);
  tovak::eventlog_locate();
  auto *t = table<tovak::EventLogTable>(tovak::EVENT_LOG_TABLE_GUID);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, 2);
  EXPECT_EQ(t->size, 65u + 50 + 8 + 13) << "the Spec ID event and the tagged initrd event";
  EXPECT_NE(table<void>(EFI_CC_FINAL_EVENTS_TABLE_GUID), nullptr);
}

// No fake protocol is installed, so there is no log to find.
TEST_F(EventLog, no_protocol_publishes_nothing) {
  tovak::eventlog_locate();
  EXPECT_EQ(table<void>(tovak::EVENT_LOG_TABLE_GUID), nullptr);
}

}  // namespace
