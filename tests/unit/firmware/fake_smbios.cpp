// SMBIOS protocol fake.
#include "fake_smbios.h"

#include <cstring>

#include "fake_firmware.h"

namespace fake {

namespace {

struct smbios_state {
  EFI_SMBIOS_PROTOCOL protocol{};
  std::vector<std::vector<uint8_t>> records;  // each with handle index + 1
};

smbios_state *state() {
  static smbios_state *s = nullptr;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    fw().register_services({"Smbios.GetNext"});
    fw().on_reset([] {
      delete s;
      s = nullptr;
    });
  }
  if (!s) s = new smbios_state;
  return s;
}

EFI_STATUS EFIAPI get_next(EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type,
                           EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *producer) {
  if (EFI_STATUS st = fw().enter("Smbios.GetNext")) return st;
  if (!handle || !record) return EFI_INVALID_PARAMETER;
  smbios_state *s = state();
  // A record's handle is its index plus one, so the handle of the last record returned is already
  // the index of the next: handle 1 resumes at index 1. The reserved value starts from the
  // beginning.
  size_t start = *handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : size_t(*handle);
  for (size_t i = start; i < s->records.size(); i++) {
    auto *hdr = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(s->records[i].data());
    // A null type matches every record.
    if (type && hdr->Type != *type) continue;
    *handle = EFI_SMBIOS_HANDLE(i + 1);
    *record = hdr;
    if (producer) *producer = nullptr;
    return EFI_SUCCESS;
  }
  *handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

}  // namespace

void install_smbios(std::vector<smbios_structure> structures) {
  smbios_state *s = state();
  // Frees the old records, so header pointers that get_next returned earlier no longer hold.
  s->records.clear();
  for (size_t i = 0; i < structures.size(); i++) {
    std::vector<uint8_t> r = structures[i].formatted;
    // Overwrites the header's handle field, low byte first: index 299 becomes handle 300, stored
    // as 0x2c, 0x01. The formatted part must therefore have at least four bytes.
    r[2] = uint8_t(i + 1);
    r[3] = uint8_t((i + 1) >> 8);
    for (const std::string &str : structures[i].strings) r.insert(r.end(), str.c_str(), str.c_str() + str.size() + 1);
    // The string area ends in two zero bytes. A string brings its own terminator, so the final
    // zero completes the pair; without strings both are added here.
    if (structures[i].strings.empty()) r.push_back(0);
    r.push_back(0);
    s->records.push_back(std::move(r));
  }
  s->protocol.GetNext = get_next;
  s->protocol.MajorVersion = 3;
  fw().install_protocol(nullptr, EFI_SMBIOS_PROTOCOL_GUID, &s->protocol);
}

smbios_structure smbios_processor(uint64_t processor_id, const std::string &version) {
  smbios_structure st;
  st.formatted.assign(0x30, 0);
  st.formatted[0] = 4;
  st.formatted[1] = 0x30;
  memcpy(&st.formatted[8], &processor_id, 8);
  if (!version.empty()) {
    // String numbers count from 1, so this refers to the first entry in strings; the 0 left for an
    // empty version means no string.
    st.formatted[0x10] = 1;
    st.strings.push_back(version);
  }
  return st;
}

}  // namespace fake
