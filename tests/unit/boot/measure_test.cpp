// TPM and CC measurement through the fake TCG2 and CC recorders: which protocols get the
// event, the exact event records, the PCR extension, nothing measured for PCR UINT32_MAX,
// unusable protocols treated as absent, failures, the active PCR banks, and the tri-state
// rule that folds measured results into a flag.
#include "boot/measure.h"

#include <cstring>
#include <string>
#include <vector>

#include "firmware/fake_tcg2.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

// The tests send one fixed byte array, or a load options string, through the measuring functions
// and compare the recorded events, the registers and the returned flag with values built by hand.
// ipl() and tagged() give two calls the same signature, so that loops over OPERATIONS run the same
// cases on both. record() and tagged_data() assemble the expected bytes field by field. A case
// installs its protocols first, then arms failures, then measures; reset_firmware() separates the
// cases, since events, registers and armed failures belong to the fake firmware.
class Measure : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    expect_no_leaks();
  }
};

// sizeof(DATA) is 15: the 14 characters and the NUL, which is hashed as well.
const uint8_t DATA[] = "measured bytes";
// Goes through uintptr_t because EFI_PHYSICAL_ADDRESS is 64 bits wide even where pointers are 32.
EFI_PHYSICAL_ADDRESS data_address() { return EFI_PHYSICAL_ADDRESS(reinterpret_cast<uintptr_t>(DATA)); }

// Low byte first whatever the host's byte order: 18 becomes 12 00 00 00.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Size, HeaderSize 14, HeaderVersion 1, index, type, then the data.
std::vector<uint8_t> record(uint32_t index, uint32_t type, const std::vector<uint8_t> &data) {
  // 18 is the 4-byte size field plus the 14-byte header, and the size counts itself. With the 8
  // bytes of ABC the record is 26 bytes long.
  std::vector<uint8_t> r = le32(uint32_t(18 + data.size()));
  // HeaderSize covers itself: 4 + 2 (version) + 4 (index) + 4 (type) = 14. The version is the one
  // 16-bit field.
  for (auto part : {le32(14), std::vector<uint8_t>{1, 0}, le32(index), le32(type)})
    r.insert(r.end(), part.begin(), part.end());
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

const std::vector<uint8_t> ABC = {'a', 0, 'b', 0, 'c', 0, 0, 0};  // u"abc" with its NUL: d = 8

std::vector<uint8_t> tagged_data(uint32_t id, const std::vector<uint8_t> &description) {
  // With ABC this gives 4 + 4 + 8 = 16 bytes, and thus a record of 34.
  std::vector<uint8_t> d = le32(id);
  for (auto part : {le32(uint32_t(description.size())), description}) d.insert(d.end(), part.begin(), part.end());
  return d;
}

fake::sha256_digest extended_once(const fake::sha256_digest &d) {
  // An extension hashes the old register value followed by the digest. The first 32 bytes stay
  // zero as the register's starting value, so the result holds only for a register extended
  // exactly once since the reset.
  uint8_t both[64] = {};
  std::memcpy(both + 32, d.data(), 32);
  return fake::sha256(both, 64);
}

// The measured flag's byte, to tell "not written" from both values.
constexpr uint8_t UNTOUCHED = 0x5A;
struct measured_flag {
  bool value;
  // Written as a raw byte, since assigning to a bool can only yield true or false.
  measured_flag() { std::memset(&value, UNTOUCHED, 1); }
  // Copies the byte out instead of reading the bool, because 0x5A is not a valid bool value.
  uint8_t byte() const {
    uint8_t b;
    std::memcpy(&b, &value, 1);
    return b;
  }
};

using measure_fn = EFI_STATUS (*)(uint32_t pcr, const char16_t *description, bool *measured);
EFI_STATUS ipl(uint32_t pcr, const char16_t *description, bool *measured) {
  return tpm_log_ipl_event(pcr, data_address(), sizeof(DATA), description, measured);
}
EFI_STATUS tagged(uint32_t pcr, const char16_t *description, bool *measured) {
  return tpm_log_tagged_event(pcr, data_address(), sizeof(DATA), 0x8F3B22ED, description, measured);
}
// Failure messages print the name to show which of the two calls broke.
const struct {
  const char *name;
  measure_fn measure;
} OPERATIONS[] = {{"ipl", ipl}, {"tagged", tagged}};

TEST_F(Measure, measured_flags_combine_as_tri_state) {
  struct flag_case {
    int flag;
    bool measured;
    int want;
  };
  // The first result alone decides what MEASURED_NOTHING turns into. An unmeasured item gives
  // MEASURED_PARTLY even when nothing came before it.
  const flag_case cases[] = {
      {MEASURED_NOTHING, true, MEASURED_ALL}, {MEASURED_NOTHING, false, MEASURED_PARTLY},
      {MEASURED_ALL, true, MEASURED_ALL},     {MEASURED_ALL, false, MEASURED_PARTLY},
      {MEASURED_PARTLY, true, MEASURED_PARTLY}, {MEASURED_PARTLY, false, MEASURED_PARTLY},
  };
  for (const flag_case &c : cases) EXPECT_EQ(combine_measured_flag(c.flag, c.measured), c.want) << c.flag;

  int flag = MEASURED_NOTHING;
  // Runs NOTHING, ALL, ALL, PARTLY, PARTLY: the last true does not lift the flag again.
  for (bool m : {true, true, false, true}) flag = combine_measured_flag(flag, m);
  EXPECT_EQ(flag, MEASURED_PARTLY) << "one unmeasured item keeps the flag at 0 for good";
}

// With both protocols installed, one call must reach both recorders, each with its own register
// index and event type.
TEST_F(Measure, events_have_the_exact_layout_and_extend_the_pcr) {
  fake::install_cc();
  fake::install_tcg2();
  fake::sha256_digest digest = fake::sha256(DATA, sizeof(DATA));

  bool measured = false;
  EXPECT_EQ(tpm_log_ipl_event(12, data_address(), sizeof(DATA), u"abc", &measured), EFI_SUCCESS);
  EXPECT_TRUE(measured);
  ASSERT_EQ(fake::tcg2_events().size(), 1u);
  EXPECT_EQ(fake::tcg2_events()[0].record, record(12, EV_IPL, ABC));
  EXPECT_EQ(fake::tcg2_events()[0].record.size(), 26u);
  EXPECT_EQ(fake::tcg2_events()[0].flags, 0u);
  EXPECT_EQ(fake::tcg2_events()[0].digest, digest);
  EXPECT_EQ(fake::tcg2_pcr(12), extended_once(digest));
  ASSERT_EQ(fake::cc_events().size(), 1u);
  EXPECT_EQ(fake::cc_events()[0].record, record(fake::CC_MR_FOR_PCR9, EV_IPL, ABC)) << "PCR 12 maps to RTMR[2]";
  EXPECT_EQ(fake::cc_events()[0].record.size(), 26u);
  EXPECT_EQ(fake::cc_events()[0].flags, 0u);
  // Has to be checked before the next event: PCR 11 maps to this same CC register, so the second
  // call extends it again and extended_once() no longer applies.
  EXPECT_EQ(fake::cc_mr(fake::CC_MR_FOR_PCR9), extended_once(digest));

  // Cleared so that the second call has to set it itself.
  measured = false;
  EXPECT_EQ(tpm_log_tagged_event(11, data_address(), sizeof(DATA), 0x8F3B22ED, u"abc", &measured), EFI_SUCCESS);
  EXPECT_TRUE(measured);
  ASSERT_EQ(fake::tcg2_events().size(), 2u);
  EXPECT_EQ(fake::tcg2_events()[1].record, record(11, EV_EVENT_TAG, tagged_data(0x8F3B22ED, ABC)));
  EXPECT_EQ(fake::tcg2_events()[1].record.size(), 34u);
  EXPECT_EQ(fake::tcg2_events()[1].digest, digest);
  ASSERT_EQ(fake::cc_events().size(), 2u);
  // The record holds the description alone, with neither the tag nor its size field.
  EXPECT_EQ(fake::cc_events()[1].record, record(fake::CC_MR_FOR_PCR9, EV_IPL, ABC)) << "the CC side is never tagged";
}

TEST_F(Measure, each_usable_protocol_gets_the_event) {
  struct setup_case {
    const char *name;
    bool tcg2, cc;
  };
  const setup_case cases[] = {
      {"TCG2 only", true, false}, {"CC only", false, true}, {"both", true, true}, {"neither", false, false}};
  for (const auto &op : OPERATIONS)
    for (const setup_case &c : cases) {
      reset_firmware();
      if (c.tcg2) fake::install_tcg2();
      if (c.cc) fake::install_cc();
      measured_flag m;
      EXPECT_EQ(op.measure(12, u"abc", &m.value), EFI_SUCCESS) << op.name << ", " << c.name;
      // With neither protocol the call still succeeds and must write false; a flag left at
      // UNTOUCHED would fail here.
      EXPECT_EQ(m.byte(), uint8_t(c.tcg2 || c.cc)) << op.name << ", " << c.name;
      EXPECT_EQ(fake::tcg2_events().size(), size_t(c.tcg2)) << op.name << ", " << c.name;
      EXPECT_EQ(fake::cc_events().size(), size_t(c.cc)) << op.name << ", " << c.name;
      // Comes last, because this call adds another event to each installed recorder and would
      // upset the counts above.
      EXPECT_EQ(op.measure(12, u"abc", nullptr), EFI_SUCCESS) << "the flag is optional";
    }
}

TEST_F(Measure, pcr_uint32_max_measures_nothing_and_looks_nothing_up) {
  fake::install_tcg2();
  fake::install_cc();
  for (const auto &op : OPERATIONS) {
    unsigned lookups = fw().calls("LocateProtocol");
    measured_flag m;
    // A null description is accepted for this PCR only; with PCR 12 it halts, as
    // broken_preconditions_halt shows.
    EXPECT_EQ(op.measure(UINT32_MAX, nullptr, &m.value), EFI_SUCCESS) << op.name;
    // The flag is written as false here, unlike on the failure paths, which leave it alone.
    EXPECT_EQ(m.byte(), 0) << op.name;
    EXPECT_EQ(fw().calls("LocateProtocol"), lookups) << op.name;
  }
  EXPECT_TRUE(fake::tcg2_events().empty());
  EXPECT_TRUE(fake::cc_events().empty());
}

TEST_F(Measure, failures_are_returned_and_leave_the_flag_unwritten) {
  struct failure_case {
    const char *name;
    const char *service;
    EFI_STATUS fails_with, returned;
    size_t cc_events, tcg2_events;
  };
  // CC is measured before TCG2. A CC failure therefore ends the call with no TCG2 event, while a
  // TCG2 failure leaves the CC event already recorded. A failed register mapping is reported as
  // EFI_NOT_FOUND whatever status the protocol gave, but the measuring calls pass their status on.
  const failure_case cases[] = {
      {"CC register mapping", "Cc.MapPcrToMrIndex", EFI_DEVICE_ERROR, EFI_NOT_FOUND, 0, 0},
      {"CC register mapping, other status", "Cc.MapPcrToMrIndex", EFI_INVALID_PARAMETER, EFI_NOT_FOUND, 0, 0},
      {"CC measurement", "Cc.HashLogExtendEvent", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0, 0},
      {"TCG2 after CC", "Tcg2.HashLogExtendEvent", EFI_VOLUME_FULL, EFI_VOLUME_FULL, 1, 0},
  };
  for (const auto &op : OPERATIONS)
    for (const failure_case &c : cases) {
      reset_firmware();
      fake::install_tcg2();
      fake::install_cc();
      fw().fail_at(c.service, 1, c.fails_with);
      measured_flag m;
      EXPECT_EQ(op.measure(12, u"abc", &m.value), c.returned) << op.name << ", " << c.name;
      // A caller must check the status before reading the flag, since after a failure it holds
      // whatever it held before.
      EXPECT_EQ(m.byte(), UNTOUCHED) << op.name << ", " << c.name;
      EXPECT_EQ(fake::cc_events().size(), c.cc_events) << op.name << ", " << c.name;
      EXPECT_EQ(fake::tcg2_events().size(), c.tcg2_events) << op.name << ", " << c.name;
      EXPECT_TRUE(fw().leaks().empty()) << fake::describe(fw().leaks());
    }
}

TEST_F(Measure, unusable_protocols_count_as_absent) {
  struct tcg2_case {
    const char *name;
    fake::tcg2_capability caps;
    const char *failing;  // service failing once, or nullptr
    bool usable;
  };
  // The present flag is the byte at offset 16. A size of 16 covers offsets 0 to 15 and misses it,
  // so the TPM counts as absent; 17 just includes it.
  const tcg2_case cases[] = {
      {"TPM present", {}, nullptr, true},
      {"no TPM", {.tpm_present = false}, nullptr, false},
      {"record ends before the present flag", {.size = 16}, nullptr, false},
      {"record reaches the present flag", {.size = 17}, nullptr, true},
      {"GetCapability fails", {}, "Tcg2.GetCapability", false},
  };
  for (const tcg2_case &c : cases) {
    reset_firmware();
    fake::install_tcg2();
    fake::install_cc();
    fake::tcg2_set_capability(c.caps);
    // Values the fake does not report, so an unwritten version can be told from the 1.1 of a
    // usable protocol.
    EFI_TCG2_VERSION version = {9, 9};
    // An armed failure fires once, and each of the three calls below asks for the capability
    // again, so it is armed anew before each.
    auto arm = [&] {
      if (c.failing) fw().fail_at(c.failing, 1, EFI_DEVICE_ERROR);
    };
    arm();
    EXPECT_EQ(tcg2_interface_check(&version) != nullptr, c.usable) << c.name;
    EXPECT_EQ(version.Major, c.usable ? 1 : 9) << c.name;
    EXPECT_EQ(version.Minor, c.usable ? 1 : 9) << c.name;
    bool measured = false;
    arm();
    EXPECT_EQ(tpm_log_ipl_event(12, data_address(), sizeof(DATA), u"abc", &measured), EFI_SUCCESS) << c.name;
    EXPECT_TRUE(measured) << "CC still measures: " << c.name;
    EXPECT_EQ(fake::tcg2_events().size(), size_t(c.usable)) << c.name;
    arm();
    EXPECT_EQ(tpm_get_active_pcr_banks(), c.usable ? EFI_TCG2_BOOT_HASH_ALG_SHA256 : 0u) << c.name;
  }

  // A CC protocol that offers only other event-log formats, or whose GetCapability fails.
  for (bool fail : {false, true}) {
    reset_firmware();
    fake::install_cc();
    // The failing round offers the accepted format, which leaves the GetCapability error as the
    // sole reason for rejection.
    fake::cc_set_supported_event_logs(fail ? EFI_CC_EVENT_LOG_FORMAT_TCG_2 : 0x1);
    if (fail) fw().fail_at("Cc.GetCapability", 1, EFI_UNSUPPORTED);
    EXPECT_EQ(cc_measurement_protocol_find(), nullptr);
    // The lookup above used up the first armed failure.
    if (fail) fw().fail_at("Cc.GetCapability", 1, EFI_UNSUPPORTED);
    // Starts as true, so the call has to write false; no usable protocol is left to measure with.
    bool measured = true;
    EXPECT_EQ(tpm_log_ipl_event(12, data_address(), sizeof(DATA), u"abc", &measured), EFI_SUCCESS);
    EXPECT_FALSE(measured);
    EXPECT_TRUE(fake::cc_events().empty());
  }
}

TEST_F(Measure, active_pcr_banks_depend_on_the_protocol_version) {
  EXPECT_EQ(tpm_get_active_pcr_banks(), 0u) << "no TCG2 protocol";

  struct version_case {
    EFI_TCG2_VERSION version;
    uint32_t banks;
  };
  // The threshold is 1.1, compared as a pair. 0.9 is too old despite its higher minor number, and
  // 2.0 is new enough although its minor number is below 1.
  const version_case cases[] = {{{0, 9}, UINT32_MAX}, {{1, 0}, UINT32_MAX}, {{1, 1}, 0x6}, {{2, 0}, 0x6}};
  for (const version_case &c : cases) {
    reset_firmware();
    fake::install_tcg2();
    fake::tcg2_set_capability({.protocol_version = c.version, .active_pcr_banks = 0x6});
    unsigned asked = fw().calls("Tcg2.GetActivePcrBanks");
    EXPECT_EQ(tpm_get_active_pcr_banks(), c.banks) << int(c.version.Major) << "." << int(c.version.Minor);
    // For an old version the service must not be called at all; UINT32_MAX comes from the version
    // check alone.
    EXPECT_EQ(fw().calls("Tcg2.GetActivePcrBanks") - asked, c.banks == UINT32_MAX ? 0u : 1u);
    EXPECT_EQ(fw().output_utf8(), "") << "the old-version note is a debug message";
  }

  // Raised so that the debug message reaches the output, and put back below before the later
  // output check. The checks in between are EXPECTs, which do not return early, so the restore is
  // reached.
  log_max_level = LOG_DEBUG;
  reset_firmware();
  fake::install_tcg2();
  fake::tcg2_set_capability({.protocol_version = {1, 0}});
  EXPECT_EQ(tpm_get_active_pcr_banks(), UINT32_MAX);
  EXPECT_NE(fw().output_utf8().find("@tpm_get_active_pcr_banks: TCG protocol too old for GetActivePcrBanks(), "
                                    "returning wildcard bank information."),
            std::string::npos)
      << fw().output_utf8();
  log_max_level = LOG_INFO;

  reset_firmware();
  fake::install_tcg2();
  fw().fail_at("Tcg2.GetActivePcrBanks", 1, EFI_DEVICE_ERROR);
  // A failed query reports no banks, unlike the wildcard UINT32_MAX given for an old protocol.
  EXPECT_EQ(tpm_get_active_pcr_banks(), 0u);
  EXPECT_NE(fw().output_utf8().find(
                "@tpm_get_active_pcr_banks: Failed to get TPM2 active PCR banks, assuming none: Device error"),
            std::string::npos)
      << fw().output_utf8();
}

TEST_F(Measure, load_options_are_measured_into_pcr_12_as_their_own_description) {
  fake::install_tcg2();
  const char16_t options[] = u"quiet root=/dev/vda";
  bool measured = false;
  EXPECT_EQ(tpm_log_load_options(options, &measured), EFI_SUCCESS);
  EXPECT_TRUE(measured);
  ASSERT_EQ(fake::tcg2_events().size(), 1u);
  // The string serves both as the measured data and as the event's description. Its 19 characters
  // and NUL take 40 bytes, so the record is 58 bytes long.
  std::vector<uint8_t> text(reinterpret_cast<const uint8_t *>(options),
                            reinterpret_cast<const uint8_t *>(options) + sizeof(options));
  EXPECT_EQ(fake::tcg2_events()[0].record, record(12, EV_IPL, text));
  EXPECT_EQ(fake::tcg2_events()[0].digest, fake::sha256(options, sizeof(options))) << "the NUL is hashed too";
  EXPECT_EQ(fw().output_utf8(), "");

  // The count starts when the failure is armed: the service already ran once in this test, yet 1
  // means its next call.
  fw().fail_at("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(tpm_log_load_options(options, nullptr), EFI_DEVICE_ERROR);
  EXPECT_NE(fw().output_utf8().find("@tpm_log_load_options: Unable to add load options (i.e. kernel command) line "
                                    "measurement to PCR 12: Device error"),
            std::string::npos)
      << fw().output_utf8();
}

TEST_F(Measure, broken_preconditions_halt) {
  EXPECT_HALTS_WITH(tpm_log_ipl_event(12, data_address(), 1, nullptr, nullptr),
                    "Assertion 'description || pcrindex == UINT32_MAX' failed at "
                    "../src/boot/measure:#@tpm_log_ipl_event");
  EXPECT_HALTS_WITH(tpm_log_tagged_event(12, data_address(), 1, 1, nullptr, nullptr),
                    "Assertion 'description || pcrindex == UINT32_MAX' failed at "
                    "../src/boot/measure:#@tpm_log_tagged_event");
  // The options are passed on as the description, so a null string stops at the assertion checked
  // above.
  EXPECT_HALTS_WITH(tpm_log_load_options(nullptr, nullptr), "Assertion 'description || pcrindex == UINT32_MAX'");
  // Wrapped in a lambda, the setup and the checked call form a single expression for the macro.
  EXPECT_HALTS_WITH(([] {
                      fake::install_tcg2();
                      // A size of 0 does not even cover the Size field and halts, whereas a record
                      // that is merely too short for the present flag counts as having no TPM.
                      fake::tcg2_set_capability({.size = 0});
                      tcg2_interface_check(nullptr);
                    }()),
                    "Assertion 'capability.Size >= endoffsetof_field(EFI_TCG2_BOOT_SERVICE_CAPABILITY, Size)' "
                    "failed at ../src/boot/measure:#@tcg2_interface_check");
}

}  // namespace
