// Variables through GetNextVariableName and GetVariable, called in physical mode.
#include "variables.h"

#include "report.h"
#include "tables.h"

namespace probe {

namespace {

struct guid {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
};

// UEFI on AArch64 uses the ordinary procedure call standard, so plain function pointers can call
// the firmware.
typedef uint64_t (*get_variable_fn)(const char16_t *name, const guid *vendor, uint32_t *attributes,
                                    uint64_t *size, void *data);
typedef uint64_t (*get_next_variable_name_fn)(uint64_t *size, char16_t *name, guid *vendor);

// The table header takes 24 bytes and six 8-byte pointers precede this one: 24 + 6 * 8 = 72.
constexpr uint64_t RT_GET_VARIABLE = 72;
constexpr uint64_t RT_GET_NEXT_VARIABLE_NAME = 80;
constexpr uint64_t NAME_UNITS = 256;
constexpr uint64_t DATA_MAX = 4096;
constexpr int MAX_VARIABLES = 1024;

constexpr guid LOADER_VENDOR_GUID = {0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};
constexpr guid EFI_GLOBAL_VARIABLE = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr char16_t SECURE_BOOT[] = u"SecureBoot";
constexpr char16_t SETUP_MODE[] = u"SetupMode";

bool same_guid(const guid &a, const guid &b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; }

// The loop ends at the first difference or at a's terminator, so a mere prefix fails: "Setup"
// against "SetupMode" compares 0 with 'M'.
bool same_name(const char16_t *a, const char16_t *b) {
  for (; *a && *a == *b; a++, b++) {
  }
  return *a == *b;
}

bool wanted(const char16_t *name, const guid &vendor) {
  if (same_guid(vendor, LOADER_VENDOR_GUID)) return true;
  return same_guid(vendor, EFI_GLOBAL_VARIABLE) && (same_name(name, SECURE_BOOT) || same_name(name, SETUP_MODE));
}

// The name in ASCII; other code units print as '?'.
void put_name(const char16_t *name) {
  char c[2] = {0, 0};
  for (; *name; name++) {
    // A space counts as unprintable too, which keeps the name a single field on the
    // space-separated line.
    c[0] = *name > 0x20 && *name < 0x7f ? static_cast<char>(*name) : '?';
    put(c);
  }
}

void report_one(get_variable_fn get_variable, const char16_t *name, const guid &vendor) {
  static uint8_t data[DATA_MAX];
  // Holds the buffer's capacity going in and the variable's length coming out. A variable above
  // 4096 bytes therefore fails and is reported with its status.
  uint64_t size = sizeof data;
  uint32_t attributes = 0;
  uint64_t status = get_variable(name, &vendor, &attributes, &size, data);
  put("@@PROBE variable ");
  put_guid(&vendor);
  put(" ");
  put_name(name);
  put(" ");
  if (status != 0) {
    put("error ");
    put_hex(status);
  } else {
    put_hex(attributes);
    put(" ");
    put_bytes(data, size);
  }
  put("\n");
}

}  // namespace

void report_variables(uint64_t system_table) {
  uint64_t rt = runtime_services(system_table);
  if (!rt) return report_value("variables", "no-runtime-services");
  // The runtime services would run with virtual addresses that are not mapped here, so calling
  // them could fault.
  if (runtime_virtual_map_set()) return report_value("variables", "skipped-virtual-map");
  auto get_variable = reinterpret_cast<get_variable_fn>(*reinterpret_cast<uint64_t *>(rt + RT_GET_VARIABLE));
  auto get_next = reinterpret_cast<get_next_variable_name_fn>(
      *reinterpret_cast<uint64_t *>(rt + RT_GET_NEXT_VARIABLE_NAME));
  static char16_t name[NAME_UNITS];
  guid vendor = {};
  // An empty name asks for the first variable. Afterwards name and vendor must stay as the
  // firmware left them, because each call continues from that pair.
  name[0] = 0;
  int count = 0;
  for (; count < MAX_VARIABLES; count++) {
    // In bytes, not code units, and set again each round because the call overwrites it.
    uint64_t size = sizeof name;
    // Any nonzero status ends the walk, be it the end of the list or an error.
    if (get_next(&size, name, &vendor) != 0) break;
    if (wanted(name, vendor)) report_one(get_variable, name, vendor);
  }
  // Counts every variable walked over, not just the wanted ones.
  report_hex("variables", static_cast<uint64_t>(count));
}

}  // namespace probe
