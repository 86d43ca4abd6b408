/*
 * Parses a text of "[device]" blocks with "key = value" lines into devices, and serializes devices
 * into a binary table. Keys collect in one open block; the next "[device]" or the end of the text
 * closes it, and only then are its keys checked against each other and its CHIDs computed.
 * Serializing writes one record for each CHID, followed by an end record and a pool of shared
 * strings.
 */
#include "hwids.h"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

namespace tools {

namespace {

struct field_key {
  const char* key;
  chid_field field;
};

constexpr field_key field_keys[] = {
    {"manufacturer", CHID_FIELD_MANUFACTURER},
    {"family", CHID_FIELD_FAMILY},
    {"product-name", CHID_FIELD_PRODUCT_NAME},
    {"sku", CHID_FIELD_PRODUCT_SKU},
    {"baseboard-manufacturer", CHID_FIELD_BASEBOARD_MANUFACTURER},
    {"baseboard-product", CHID_FIELD_BASEBOARD_PRODUCT},
    {"edid-panel", CHID_FIELD_EDID_PANEL},
};

// One "[device]" block while it is being read.
struct device_block {
  // The line of the block's "[device]", used for errors found only when the block is closed.
  int line = 0;
  hwid_device device;
  // Optional values tell a key that was not given from one given with an empty value.
  std::optional<std::string> compatible, fwid, type;
  chid_fields fields;
  std::optional<std::vector<unsigned>> chid_types;
};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// At most two digits, so the std::stoul calls that follow can neither throw nor overflow.
bool is_small_decimal(const std::string& word) {
  return !word.empty() && word.size() <= 2 &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty value gives an empty list, and a repeated type is accepted, since finish_block drops
// equal CHIDs.
status parse_chid_types(const std::string& value, std::vector<unsigned>* out) {
  std::istringstream in(value);
  std::string word;
  while (in >> word) {
    if (!is_small_decimal(word) || std::stoul(word) >= CHID_TYPE_COUNT)
      return fail("chid-types: '" + word + "' is not a CHID type (0 to 17)");
    out->push_back(unsigned(std::stoul(word)));
  }
  return {};
}

status set_once(std::optional<std::string>* slot, const std::string& key, const std::string& value) {
  if (*slot) return fail("'" + key + "' given twice in one device");
  *slot = value;
  return {};
}

// The panel id as the stub makes it from the EDID: three letters '@'..'Z', then the
// product code as four lower-case hexadecimal digits.
bool is_panel_id(const std::string& s) {
  if (s.size() != 7) return false;
  for (size_t i = 0; i < 7; i++) {
    char c = s[i];
    bool ok = i < 3 ? (c >= '@' && c <= 'Z') : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

status apply_key(device_block* b, const std::string& key, const std::string& value) {
  // Strings end at a NUL in the serialized pool, so one inside a value would cut it short.
  if (value.find('\0') != std::string::npos) return fail("'" + key + "' holds a NUL byte");
  for (const field_key& f : field_keys) {
    if (key != f.key) continue;
    if (b->fields.value[f.field]) return fail("'" + key + "' given twice in one device");
    if (f.field == CHID_FIELD_EDID_PANEL && !is_panel_id(value))
      return fail("edid-panel '" + value + "' is not three letters and four lower-case hex digits (ABC0a1b)");
    // The panel id is decoded as it stands; only the SMBIOS strings lose spaces and leading zeros.
    b->fields.value[f.field] = f.field == CHID_FIELD_EDID_PANEL ? utf8_to_ucs2(value) : chid_field_from_smbios(value);
    return {};
  }
  if (key == "name") {
    if (!b->device.name.empty()) return fail("'name' given twice in one device");
    b->device.name = value;
    return {};
  }
  if (key == "chid") {
    guid g;
    if (!guid_from_text(value, &g)) return fail("'" + value + "' is not a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
    // This key may be repeated. These CHIDs come before the computed ones.
    b->device.chids.push_back(g);
    return {};
  }
  if (key == "chid-types") {
    if (b->chid_types) return fail("'chid-types' given twice in one device");
    // The list exists from here on even if the value is empty, which turns off the default types
    // for this device.
    b->chid_types.emplace();
    return parse_chid_types(value, &*b->chid_types);
  }
  if (key == "type") return set_once(&b->type, key, value);
  if (key == "compatible") return set_once(&b->compatible, key, value);
  if (key == "fwid") return set_once(&b->fwid, key, value);
  return fail("unknown key '" + key + "'");
}

bool has_fields_of(const chid_fields& fields, unsigned type) {
  for (unsigned k = 0; k < CHID_FIELD_COUNT; k++)
    if ((chid_field_masks[type] & (1u << k)) && !fields.value[k]) return false;
  return true;
}

// The CHID types computed by default: those the stub tries whose fields are all given.
std::vector<unsigned> default_chid_types(const chid_fields& fields) {
  // The types come out in the stub's matching order, and so do the CHIDs computed from them.
  std::vector<unsigned> types;
  for (unsigned t : chid_match_order)
    if (has_fields_of(fields, t)) types.push_back(t);
  return types;
}

// Without a 'type' the device is a devicetree one. Checks that depend on several keys are made
// here because the keys of a block can come in any order.
status finish_block(device_block* b, std::vector<hwid_device>* out) {
  std::string type = b->type.value_or("devicetree");
  if (type == "devicetree") b->device.type = HWID_RECORD_DEVICETREE;
  else if (type == "uefi-fw") b->device.type = HWID_RECORD_UEFI_FW;
  else return fail("unknown device type '" + type + "' (devicetree or uefi-fw)");
  bool dt = b->device.type == HWID_RECORD_DEVICETREE;
  // A key of the other device type is an error rather than ignored: 'compatible' with type uefi-fw
  // is refused.
  if (dt ? bool(b->fwid) : bool(b->compatible))
    return fail(dt ? "'fwid' belongs to a uefi-fw device" : "'compatible' belongs to a devicetree device");
  const std::optional<std::string>& match = dt ? b->compatible : b->fwid;
  if (!match || match->empty()) return fail(dt ? "device without 'compatible'" : "device without 'fwid'");
  b->device.match = *match;
  for (unsigned t : b->chid_types.value_or(default_chid_types(b->fields))) {
    // Only types listed in 'chid-types' can fail here, since the default ones were picked by the
    // same test. Without it chid_compute would return an all-zero CHID.
    if (!has_fields_of(b->fields, t)) return fail("CHID type " + std::to_string(t) + " needs fields the device does not give");
    guid g = chid_compute(b->fields, t);
    // A CHID already given by 'chid' or computed for an earlier type is not added again.
    if (std::find(b->device.chids.begin(), b->device.chids.end(), g) == b->device.chids.end()) b->device.chids.push_back(g);
  }
  if (b->device.chids.empty()) return fail("device without any CHID the stub tries (give 'chid', or the fields of one of the CHID types 3 to 11, 15 to 17)");
  out->push_back(std::move(b->device));
  return {};
}

// Puts the position before an error, as in "what:12: message", and passes success through.
status at_line(const std::string& what, int line, const status& st) {
  if (st.ok()) return st;
  return fail(what + ":" + std::to_string(line) + ": " + st.message());
}

}  // namespace

status hwids_parse(const std::string& text, const std::string& what, std::vector<hwid_device>* out) {
  std::vector<hwid_device> devices;
  std::optional<device_block> block;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    line++;
    std::string s = trim(raw);
    // A '#' starts a comment only as the first character after blanks; later in a line it is part
    // of the value.
    if (s.empty() || s[0] == '#') continue;
    if (s == "[device]") {
      if (block) {
        status st = finish_block(&*block, &devices);
        // The error names the line where the closed block began, not the current one.
        if (!st.ok()) return at_line(what, block->line, st);
      }
      block.emplace();
      block->line = line;
      continue;
    }
    // The first '=' splits the line, so a value may contain more of them.
    size_t eq = s.find('=');
    if (eq == std::string::npos) return at_line(what, line, fail("expected '[device]' or 'key = value'"));
    if (!block) return at_line(what, line, fail("'key = value' before the first '[device]'"));
    status st = apply_key(&*block, trim(s.substr(0, eq)), trim(s.substr(eq + 1)));
    if (!st.ok()) return at_line(what, line, st);
  }
  // No further "[device]" follows the last block, so it is closed here.
  if (block) {
    status st = finish_block(&*block, &devices);
    if (!st.ok()) return at_line(what, block->line, st);
  }
  if (devices.empty()) return fail(what + ": no device described");
  *out = std::move(devices);
  return {};
}

// String offsets count from the start of the table, so the number of records must be known before
// the first one is written. For two CHIDs in all, the pool starts after three records, the third
// being the end record.
bytes hwids_serialize(const std::vector<hwid_device>& devices) {
  size_t records = 0;
  for (const hwid_device& d : devices) records += d.chids.size();
  const uint32_t pool_start = uint32_t((records + 1) * HWID_RECORD_SIZE);

  bytes pool;
  std::map<std::string, uint32_t> offsets;
  auto intern = [&](const std::string& s) -> uint32_t {
    // Offset 0 lies in the first record and can't be a pool string, so it stands for no string.
    if (s.empty()) return 0;
    // An equal string seen before keeps its first offset and adds nothing to the pool.
    auto [it, added] = offsets.emplace(s, pool_start + uint32_t(pool.size()));
    if (added) {
      append_bytes(pool, s);
      pool.push_back(0);
    }
    return it->second;
  };

  bytes out;
  for (const hwid_device& d : devices) {
    uint32_t name = intern(d.name), match = intern(d.match);
    for (const guid& g : d.chids) {
      // The type goes into the top four bits and the record size below them. This word, the
      // 16-byte GUID and the two offsets make 28 bytes, which HWID_RECORD_SIZE must match for
      // pool_start to be right.
      append_le<uint32_t>(out, d.type << 28 | HWID_RECORD_SIZE);
      out.insert(out.end(), g.begin(), g.end());
      append_le<uint32_t>(out, name);
      append_le<uint32_t>(out, match);
    }
  }
  // An all-zero record ends the list; it is the extra one counted in pool_start.
  out.resize(out.size() + HWID_RECORD_SIZE, 0);
  out.insert(out.end(), pool.begin(), pool.end());
  return out;
}

}  // namespace tools
