// SMBIOS structures into PCR 1 as tagged events.
#include "boot/measure-smbios.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/export-vars.h"
#include "boot/measure.h"
#include "boot/smbios.h"
#include "boot/util.h"

namespace mirvane {

constexpr uint8_t SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr uint8_t SMBIOS_TYPE_BASEBOARD_INFORMATION = 2;
// The Wake-up Type byte of a System Information structure: it tells how this boot
// started, so it is measured as 0 to keep PCR 1 the same from boot to boot.
constexpr size_t SYSTEM_INFORMATION_WAKE_UP_TYPE = 0x18;
// Fewer bytes than a structure header: the walk stops.
constexpr uint64_t SMBIOS_TABLE_REST_MIN = sizeof(SmbiosHeader);

// Ties a structure type to the tag and description of its event. Types without a row are not
// measured.
struct MeasuredSmbiosType {
  uint8_t type;
  uint32_t event_tag;
  const char16_t *description;
};

constexpr MeasuredSmbiosType measured_smbios_types[] = {
    {SMBIOS_TYPE_SYSTEM_INFORMATION, EVENT_TAG_SMBIOS_TYPE1, u"smbios:type1"},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, EVENT_TAG_SMBIOS_TYPE2, u"smbios:type2"},
    {SMBIOS_TYPE_OEM_STRINGS, EVENT_TAG_SMBIOS_TYPE11, u"smbios:type11"},
};

void measure_smbios_raw(const void *data, size_t size, uint32_t event_tag, const char16_t *description,
                        bool *measured) {
  ASSERT(data);
  ASSERT(measured);
  // A local flag, because tpm_log_tagged_event may write false; ORing it in afterwards keeps an
  // earlier true.
  bool m = false;
  EFI_STATUS status = tpm_log_tagged_event(PCR_SMBIOS, reinterpret_cast<uintptr_t>(data), size, event_tag,
                                           description, &m);
  if (EFI_ERROR(status)) log_error_status(status, "Unable to measure SMBIOS structure (%ls), ignoring: %m", description);
  *measured = *measured || m;
}

// The structure must hold at least a full header, which is read before `size` is looked at.
void measure_smbios_object(const void *structure, size_t size, bool *measured) {
  ASSERT(measured);
  SmbiosHeader header;
  // Structures follow one another without alignment, so the header is copied out rather than read
  // in place.
  memcpy(&header, structure, sizeof header);
  for (const MeasuredSmbiosType &kind : measured_smbios_types) {
    if (kind.type != header.type) continue;
    // The offset must lie inside the formatted area. With length 25 (0x19), byte 24 is its last
    // byte and gets cleared; with length 8, byte 24 would belong to the strings, so the structure
    // is measured unchanged.
    if (kind.type == SMBIOS_TYPE_SYSTEM_INFORMATION && header.length > SYSTEM_INFORMATION_WAKE_UP_TYPE &&
        size > SYSTEM_INFORMATION_WAKE_UP_TYPE) {
      // The firmware's table must stay as it is, so the byte is cleared in a copy.
      pool_ptr<uint8_t> copy(static_cast<uint8_t *>(xmemdup(structure, size)));
      copy.get()[SYSTEM_INFORMATION_WAKE_UP_TYPE] = 0;
      measure_smbios_raw(copy.get(), size, kind.event_tag, kind.description, measured);
      return;
    }
    measure_smbios_raw(structure, size, kind.event_tag, kind.description, measured);
    return;
  }
}

// An earlier stage of this boot that measured the table says so with a volatile
// LoaderPcrSMBIOS; a non-volatile one was planted before the boot and goes, also on a
// machine without a measurement protocol, where it would claim a measurement never made.
static bool measurement_wanted() {
  if (loader_variable_set_this_boot(u"LoaderPcrSMBIOS")) return false;
  return tcg2_interface_check(nullptr) || cc_measurement_protocol_find();
}

void measure_smbios() {
  bool measured = false;
  if (!measurement_wanted()) return;

  uint64_t left = 0;
  const SmbiosHeader *p = smbios_table_locate(&left);
  if (!p || left < SMBIOS_TABLE_REST_MIN) return;
  for (;;) {
    if (p->type == SMBIOS_TYPE_END_OF_TABLE) break;
    // The distance to the next structure gives the full size, strings included, which the header's
    // length field does not cover. Without a next address the size is unknown, so the walk ends
    // and this structure is skipped.
    const SmbiosHeader *next = smbios_next_structure(p, left);
    if (!next) break;
    size_t size = size_t(reinterpret_cast<const uint8_t *>(next) - reinterpret_cast<const uint8_t *>(p));
    left -= size;
    measure_smbios_object(p, size, &measured);
    if (left < SMBIOS_TABLE_REST_MIN) break;
    p = next;
  }

  // With nothing measured the variable stays unset, so a later stage may still try.
  if (!measured) return;
  pool_ptr<char16_t> one(format_alloc("%lu", uint64_t(1)));
  (void)efivar_write_str16(&LOADER_VENDOR_GUID, u"LoaderPcrSMBIOS", one.get());
}

}  // namespace mirvane
