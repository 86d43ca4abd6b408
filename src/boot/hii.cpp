// The current keyboard layout's language from the HII database.
#include "boot/hii.h"

#include "boot/efi-log.h"
#include "boot/util.h"
#include "efi/hii-database.h"

namespace mirvane {

// Asks the firmware for the current keyboard layout record and cuts the language tag out of its
// first description string. Control runs from the protocol lookup through a size query and a
// fetch, then to the record checks and the text scan, each step relying on the bounds the one
// before it proved. Failures are logged at debug level and give NULL; a tag is a new pool string
// the caller frees.
constexpr size_t LAYOUT_HEADER_SIZE = sizeof(EFI_HII_KEYBOARD_LAYOUT);
constexpr size_t DESCRIPTION_COUNT_SIZE = sizeof(uint16_t);

// Copies the unit bytewise because the record's string offset may be odd, which a direct 16-bit
// load could not rely on.
static uint16_t read_unit(const uint8_t *bytes, size_t offset) {
  uint16_t unit;
  memcpy(&unit, bytes + offset, sizeof unit);
  return unit;
}

// The language tag of the first description string: the units before its first space.
// The record's length and offset are checked by the caller.
static char16_t *description_language(const uint8_t *layout, uint16_t length, uint32_t offset) {
  if (read_unit(layout, offset) == 0) {
    log_debug("Keyboard layout has no description strings, ignoring.");
    return nullptr;
  }
  // Counts the leading description count as well, hence the space + 1 in the bounds below. With 14
  // bytes left, units is 7 and six belong to text: "en-US " stops at space 5 and passes. With 12
  // bytes the space is cut off, and 5 + 1 >= 6 rejects it.
  size_t units = (length - offset) / sizeof(char16_t);
  size_t first = offset + DESCRIPTION_COUNT_SIZE;
  size_t space = 0;
  while (space + 1 < units && read_unit(layout, first + space * sizeof(char16_t)) != u' ') space++;
  if (space + 1 >= units) {
    log_debug("Keyboard layout language tag is not terminated by a space, ignoring.");
    return nullptr;
  }
  if (space == 0) {
    log_debug("Keyboard layout language tag is empty, ignoring.");
    return nullptr;
  }
  char16_t *tag = xnew<char16_t>(space + 1);
  memcpy(tag, layout + first, space * sizeof(char16_t));
  tag[space] = u'\0';
  return tag;
}

// Checks the returned record before its description strings are read.
static char16_t *layout_language(const uint8_t *layout, uint16_t length) {
  // Repeated here because the second firmware call rewrites length.
  if (length < LAYOUT_HEADER_SIZE) {
    log_debug("Reported keyboard layout size %u shrank below the header, ignoring.", length);
    return nullptr;
  }
  EFI_HII_KEYBOARD_LAYOUT header;
  memcpy(&header, layout, sizeof header);
  if (header.LayoutLength != length) {
    log_debug("Keyboard layout reports inconsistent LayoutLength %u vs %u, ignoring.", header.LayoutLength, length);
    return nullptr;
  }
  uint32_t offset = header.LayoutDescriptorStringOffset;
  // The first test must come first: the subtraction is unsigned and would wrap for an offset past
  // the end.
  if (offset > length || length - offset < DESCRIPTION_COUNT_SIZE) {
    log_debug("Keyboard layout descriptor string offset %u out of bounds (length %u), ignoring.", offset, length);
    return nullptr;
  }
  return description_language(layout, length, offset);
}

char16_t *hii_query_keyboard_layout_language() {
  EFI_HII_DATABASE_PROTOCOL *database = nullptr;
  EFI_STATUS status =
      BS->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&database));
  if (EFI_ERROR(status)) {
    log_debug_status(status, "HII database protocol not available, ignoring: %m");
    return nullptr;
  }

  uint16_t length = 0;
  status = database->GetKeyboardLayout(database, nullptr, &length, nullptr);
  // With no buffer given, even EFI_SUCCESS is refused, since it yields no size to allocate.
  if (status != EFI_BUFFER_TOO_SMALL) {
    log_debug_status(status, "Initial GetKeyboardLayout did not report required buffer size, ignoring: %m");
    return nullptr;
  }
  if (length < LAYOUT_HEADER_SIZE) {
    log_debug("Reported keyboard layout size %u is smaller than the header, ignoring.", length);
    return nullptr;
  }

  // Keeps the real buffer size, as the next call overwrites length.
  uint16_t allocated = length;
  pool_ptr<uint8_t> layout(xnew<uint8_t>(allocated));
  status = database->GetKeyboardLayout(database, nullptr, &length,
                                       reinterpret_cast<EFI_HII_KEYBOARD_LAYOUT *>(layout.get()));
  if (EFI_ERROR(status)) {
    log_debug_status(status, "Failed to retrieve current keyboard layout, ignoring: %m");
    return nullptr;
  }
  // A record cannot be longer than the buffer it was written into.
  if (length > allocated) {
    log_debug("Reported keyboard layout size %u exceeds the buffer of %u bytes, ignoring.", length, allocated);
    return nullptr;
  }
  return layout_language(layout.get(), length);
}

}  // namespace mirvane
