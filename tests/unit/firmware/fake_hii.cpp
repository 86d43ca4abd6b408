// EFI_HII_DATABASE_PROTOCOL serving one current keyboard layout.
#include "fake_hii.h"

#include <cstring>

#include "fake_firmware.h"

namespace fake {

namespace {

// The installed interface is the address of `protocol` in here, so the object has to stay in place
// while the handle exists.
struct hii_state {
  EFI_HII_DATABASE_PROTOCOL protocol{};
  hii_keyboard_layout layout;
};

hii_state *state() {
  static hii_state *s = nullptr;
  static bool hooked = false;
  // The flag is set before registering, so a nested call to state() cannot register twice. The
  // reset assigns over the object, keeping its address but clearing the service pointer until the
  // next install.
  if (!hooked) {
    hooked = true;
    fw().register_services({"HiiDatabase.GetKeyboardLayout"});
    fw().on_reset([] { *state() = hii_state{}; });
  }
  if (!s) s = new hii_state;
  return s;
}

EFI_STATUS EFIAPI get_keyboard_layout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *key_guid, UINT16 *length,
                                      EFI_HII_KEYBOARD_LAYOUT *layout) {
  if (EFI_STATUS s = fw().enter_boot("HiiDatabase.GetKeyboardLayout")) return s;
  if (!length) return EFI_INVALID_PARAMETER;
  const hii_keyboard_layout &l = state()->layout;
  // Only the current layout is served, so any explicit key guid is not found.
  if (key_guid || !l.current) return EFI_NOT_FOUND;
  const std::vector<uint8_t> &record = *l.current;
  // For a 53-byte record, a length of 0 gets 53 back, or reported_length if the test set one.
  if (*length < record.size()) {
    *length = l.reported_length.value_or(uint16_t(record.size()));
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!layout) return EFI_INVALID_PARAMETER;
  // The whole record is copied even when returned_length makes the service report another size.
  std::memcpy(layout, record.data(), record.size());
  *length = l.returned_length.value_or(uint16_t(record.size()));
  return EFI_SUCCESS;
}

// Low byte first: 0x1234 is appended as 0x34, 0x12.
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

}  // namespace

EFI_HII_DATABASE_PROTOCOL *install_hii_database(hii_keyboard_layout layout) {
  hii_state *s = state();
  // A second install adds another handle with the same interface, and the newer layout replaces
  // the older for both.
  s->layout = std::move(layout);
  s->protocol.GetKeyboardLayout = get_keyboard_layout;
  fw().install_protocol(nullptr, EFI_HII_DATABASE_PROTOCOL_GUID, &s->protocol);
  return &s->protocol;
}

std::vector<uint8_t> keyboard_layout_record(const std::vector<std::u16string> &descriptions) {
  // Space for the header is reserved first and filled in last, because LayoutLength needs the
  // final size. One string "en-US English" gives 23 + 2 + 26 + 2 = 53 bytes.
  std::vector<uint8_t> r(sizeof(EFI_HII_KEYBOARD_LAYOUT), 0);
  put16(r, uint16_t(descriptions.size()));
  for (const std::u16string &d : descriptions) {
    for (char16_t c : d) put16(r, c);
    put16(r, 0);
  }
  EFI_HII_KEYBOARD_LAYOUT header{};
  header.LayoutLength = uint16_t(r.size());
  header.Guid = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  header.LayoutDescriptorStringOffset = sizeof(EFI_HII_KEYBOARD_LAYOUT);
  header.DescriptorCount = 0;
  std::memcpy(r.data(), &header, sizeof header);
  return r;
}

}  // namespace fake
