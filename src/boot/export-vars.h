// The volatile EFI variables through which mirvane-stub tells the operating system how it
// booted: Loader* variables, filled in only where a boot manager left them unset, and
// Stub* variables, which describe the stub itself and are always written.
#pragma once

#include "efi/efi.h"

namespace mirvane {

// Bits 0 to 12 of StubFeatures: every feature this stub offers.
constexpr uint64_t STUB_FEATURES_ADVERTISED = 0x1FFF;

// The stub's name and version, as StubInfo carries it.
constexpr char16_t STUB_INFO[] = u"mirvane-stub 262.1-1.bv46";

// Whether the variable NAME under LOADER_VENDOR_GUID was set in this boot, which writes
// these names volatile only. A non-volatile value was planted before the boot: it is
// removed (a removal the firmware refuses is logged) and counts as not set.
bool loader_variable_set_this_boot(const char16_t *name);

// LoaderDevicePartUUID, LoaderDeviceURL, LoaderImageIdentifier, LoaderFirmwareInfo,
// LoaderFirmwareType, LoaderTpm2ActivePcrBanks and LoaderKeyboardLayout, each only when
// this boot has not set it yet; a value is computed only for a variable that is going to
// be written. A non-volatile value of one of these names is removed first.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// StubInfo, StubFeatures, StubProfile, StubDevicePartUUID, StubDeviceURL and
// StubImageIdentifier, overwriting what is there; the last three only when their value
// can be found. A non-volatile variable of one of these names is removed first: this
// boot's values are volatile, so it was planted before the boot.
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile);

// StubPcrKernelImage, StubPcrKernelParameters, StubPcrInitRDSysExts and
// StubPcrInitRDConfExts, each only when its flag says every item of its kind was measured.
// A non-volatile one is removed whether or not it is written; a volatile one that is not
// written stays (an earlier stage of this boot wrote it).
void export_stub_pcr_variables(int kernel_image_measured, int kernel_parameters_measured,
                               int initrd_sysexts_measured, int initrd_confexts_measured);

// The URI of the first Messaging URI node on the device's path, as a new string, or NULL.
char16_t *device_url_from_handle(EFI_HANDLE device);

}  // namespace mirvane
