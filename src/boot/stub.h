// The PE entry point of mirvane-stub, its main flow, and the steps of that flow that
// fetch outside pieces: the addons, the initrd an earlier loader published, and the
// measurement of the initrd and microcode addons as they join the initrd list.
// Addons are PE files beside the unified image, named "*.addon.efi", that add
// command-line text, device trees, initrds and microcode. Each is loaded through the
// firmware's image loader (and so through its signature checks), its sections are copied
// out, and it is unloaded again without ever being started.
#pragma once

#include "boot/initrd-assembly.h"
#include "efi/efi.h"

namespace mirvane {

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// The main flow; returns only when the boot failed, with the status of the failure.
EFI_STATUS run(EFI_HANDLE image);

// The global addon directory on the image's own volume.
constexpr const char16_t *GLOBAL_ADDONS_DIR = u"\\loader\\addons";
constexpr const char16_t ADDON_SUFFIX[] = u".addon.efi";
// Entry names longer than this are left out of a scan.
constexpr size_t ADDON_NAME_MAX = 255;

// Loads the addons of one directory (absolute, no trailing '\') on the volume of
// loaded_image, in code-unit order of their names, and appends their contributions: the
// .cmdline texts joined by one space to *cmdline_addons, and one NamedAddon per .dtbauto
// (else .dtb), .initrd and .ucode to the arrays. uname is the image's own .uname text,
// or NULL. Success whenever the directory was scanned, whatever became of single addons;
// what was appended before a returned error stays.
[[nodiscard]] EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                     const char16_t *directory, const char *uname, char16_t **cmdline_addons,
                                     NamedAddon **dt_addons, size_t *n_dt_addons, NamedAddon **initrd_addons,
                                     size_t *n_initrd_addons, NamedAddon **ucode_addons, size_t *n_ucode_addons);

// An initrd published earlier on the initrd media path goes into INITRD_SLOT_PREVIOUS.
// EFI_NOT_FOUND when there is none; every outcome is logged.
EFI_STATUS acquire_previous_initrd(iovec initrd_slots[INITRD_SLOT_COUNT]);

// Microcode addons from the last to the first, each measured into PCR 12; a failed
// measurement leaves out that addon and the ones before it.
void measure_and_append_ucode_addons(const NamedAddon *ucode_addons, size_t n_ucode_addons,
                                     int *kernel_parameters_measured, iovec **all_initrds, size_t *n_all_initrds);
// Initrd addons from the first to the last, each measured into PCR 12; a failed
// measurement leaves out that addon and the ones after it.
void measure_and_append_initrd_addons(const NamedAddon *initrd_addons, size_t n_initrd_addons,
                                      int *kernel_parameters_measured, iovec **all_initrds,
                                      size_t *n_all_initrds);

}  // namespace mirvane
