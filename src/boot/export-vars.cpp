// The Loader*, Stub* and StubPcr* variables under LOADER_VENDOR_GUID. Nothing here stops
// the boot: a value that cannot be found, or a variable that cannot be written, is simply
// missing.
#include "boot/export-vars.h"

#include "boot/device-path-util.h"
#include "boot/efi-string.h"
#include "boot/hii.h"
#include "boot/measure.h"
#include "boot/part-discovery.h"
#include "boot/util.h"
#include "efi/device-path.h"

namespace mirvane {

constexpr UINT32 VOLATILE_VARIABLE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t REVISION_MINOR_MASK = 0xFFFF;
constexpr unsigned REVISION_MAJOR_SHIFT = 16;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "StubFeatures is stored little-endian");

// Writes a computed text and frees it; without a value nothing is written. The write's
// result is not looked at.
static void write_text(const char16_t *name, char16_t *value) {
  pool_ptr<char16_t> text(value);
  if (text) (void)efivar_write_str16(&LOADER_VENDOR_GUID, name, text.get());
}

// Every stage of a boot writes these names volatile, so a non-volatile one cannot come
// from this boot: it was planted before it, from the running OS say, and would also make
// the firmware refuse a volatile write over it. It goes, whether or not anything is
// written under its name this boot. A volatile value, which an earlier stage of this boot
// wrote, stays. Any failure to read counts as not set, EFI_NOT_FOUND being the usual one.
bool loader_variable_set_this_boot(const char16_t *name) {
  uint32_t attributes = 0;
  if (efivar_read_raw(&LOADER_VENDOR_GUID, name, &attributes, nullptr, nullptr) != EFI_SUCCESS) return false;
  if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) return true;
  EFI_STATUS status = RT->SetVariable(name, &LOADER_VENDOR_GUID, attributes, 0, nullptr);
  if (status != EFI_SUCCESS)
    log_warning_status(status, "Cannot remove non-volatile variable %ls from before this boot: %m", name);
  return false;
}

// Before one of the stub's own variables is written over whatever this boot left.
static void remove_planted(const char16_t *name) { (void)loader_variable_set_this_boot(name); }

// One of the stub's own variables: a planted value goes, then the computed text (if
// any) is written.
static void write_stub_text(const char16_t *name, char16_t *value) {
  remove_planted(name);
  write_text(name, value);
}

// A value an earlier stage of this boot left is never replaced; the value is computed
// only when it is needed, and a compute that finds nothing writes nothing.
template <typename F>
static void export_if_absent(const char16_t *name, F compute) {
  if (!loader_variable_set_this_boot(name)) write_text(name, compute());
}

static char16_t *image_identifier(const EFI_DEVICE_PATH *file_path) {
  char16_t *text = nullptr;
  if (!file_path || device_path_to_str(file_path, &text) != EFI_SUCCESS) return nullptr;
  return text;
}

static char16_t *firmware_info() {
  return format_alloc("%ls %u.%02u", ST->FirmwareVendor, ST->FirmwareRevision >> REVISION_MAJOR_SHIFT,
                      ST->FirmwareRevision & REVISION_MINOR_MASK);
}

static char16_t *firmware_type() {
  return format_alloc("UEFI %u.%02u", ST->Hdr.Revision >> REVISION_MAJOR_SHIFT, ST->Hdr.Revision & REVISION_MINOR_MASK);
}

static char16_t *tpm2_active_pcr_banks() { return format_alloc("0x%08x", tpm_get_active_pcr_banks()); }

void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  ASSERT(loaded_image);
  // Without a device or a file path nothing is computed, but a planted value still goes.
  // Both device lookups give NULL for a NULL handle.
  EFI_HANDLE device = loaded_image->DeviceHandle;
  export_if_absent(u"LoaderDevicePartUUID", [device] { return device_partition_uuid_string(device); });
  export_if_absent(u"LoaderDeviceURL", [device] { return device_url_from_handle(device); });
  const EFI_DEVICE_PATH *file_path = loaded_image->FilePath;
  export_if_absent(u"LoaderImageIdentifier", [file_path] { return image_identifier(file_path); });

  export_if_absent(u"LoaderFirmwareInfo", firmware_info);
  export_if_absent(u"LoaderFirmwareType", firmware_type);
  export_if_absent(u"LoaderTpm2ActivePcrBanks", tpm2_active_pcr_banks);
  export_if_absent(u"LoaderKeyboardLayout", hii_query_keyboard_layout_language);
}

void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
  ASSERT(loaded_image);
  remove_planted(u"StubInfo");
  (void)efivar_write_str16(&LOADER_VENDOR_GUID, u"StubInfo", STUB_INFO);

  uint64_t features = STUB_FEATURES_ADVERTISED;
  remove_planted(u"StubFeatures");
  (void)RT->SetVariable(u"StubFeatures", &LOADER_VENDOR_GUID, VOLATILE_VARIABLE_ATTRIBUTES, sizeof features,
                        &features);

  write_stub_text(u"StubProfile", format_alloc("%lu", uint64_t(profile)));

  // Computed again rather than copied from the Loader* twins, which may be a boot
  // manager's. Both device lookups give NULL for a NULL handle.
  EFI_HANDLE device = loaded_image->DeviceHandle;
  write_stub_text(u"StubDevicePartUUID", device_partition_uuid_string(device));
  write_stub_text(u"StubDeviceURL", device_url_from_handle(device));
  write_stub_text(u"StubImageIdentifier", image_identifier(loaded_image->FilePath));
}

struct StubPcrVariable {
  const char16_t *name;
  uint32_t pcr;
};

// In the order of the flags export_stub_pcr_variables takes.
constexpr StubPcrVariable stub_pcr_variables[] = {
    {u"StubPcrKernelImage", PCR_IMAGE_SECTIONS},
    {u"StubPcrKernelParameters", PCR_KERNEL_CONFIG},
    {u"StubPcrInitRDSysExts", PCR_SYSTEM_EXTENSIONS},
    {u"StubPcrInitRDConfExts", PCR_KERNEL_CONFIG},
};

void export_stub_pcr_variables(int kernel_image_measured, int kernel_parameters_measured,
                               int initrd_sysexts_measured, int initrd_confexts_measured) {
  const int flags[] = {kernel_image_measured, kernel_parameters_measured, initrd_sysexts_measured,
                       initrd_confexts_measured};
  static_assert(sizeof(flags) / sizeof(flags[0]) == sizeof(stub_pcr_variables) / sizeof(stub_pcr_variables[0]));
  for (size_t i = 0; i < sizeof(flags) / sizeof(flags[0]); i++) {
    const StubPcrVariable &v = stub_pcr_variables[i];
    write_stub_text(v.name, flags[i] == MEASURED_ALL ? format_alloc("%lu", uint64_t(v.pcr)) : nullptr);
  }
}

char16_t *device_url_from_handle(EFI_HANDLE device) {
  if (!device) return nullptr;
  EFI_DEVICE_PATH *dp = nullptr;
  if (BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&dp)) != EFI_SUCCESS)
    return nullptr;

  // The URI is the node's data after its header, UTF-8, possibly NUL-terminated early.
  for (const EFI_DEVICE_PATH *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
    if (node->Type != MESSAGING_DEVICE_PATH || node->SubType != MSG_URI_DP) continue;
    UINT16 length = device_path_node_length(*node);
    if (length < sizeof(EFI_DEVICE_PATH)) continue;  // the step to the next node halts on it
    return xstrn8_to_16(reinterpret_cast<const char *>(node) + sizeof(EFI_DEVICE_PATH),
                        length - sizeof(EFI_DEVICE_PATH));
  }
  return nullptr;
}

}  // namespace mirvane
