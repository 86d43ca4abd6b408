// The pieces of the one initrd the kernel receives: the slots that hold an initrd an
// earlier loader published, the archives generated from drop-in directories, the image's
// small sections and the boot secret, and the embedded .initrd and .ucode sections; and
// the list the pieces and the initrd and microcode addons are put in, in order. Reading
// the previous initrd and measuring the addons are steps of the main flow (stub.h); the
// list is joined into one buffer with the initrd's publication (initrd.h).
#pragma once

#include "boot/cpio.h"
#include "boot/pe.h"
#include "boot/util.h"
#include "efi/efi.h"

namespace mirvane {

// The initrd pieces in concatenation order. UCODE and EMBEDDED point into the image;
// every other slot owns a pool buffer.
enum InitrdSlot {
  INITRD_SLOT_UCODE,
  INITRD_SLOT_PREVIOUS,
  INITRD_SLOT_EMBEDDED,
  INITRD_SLOT_CREDENTIALS,
  INITRD_SLOT_GLOBAL_CREDENTIALS,
  INITRD_SLOT_SYSEXT,
  INITRD_SLOT_GLOBAL_SYSEXT,
  INITRD_SLOT_CONFEXT,
  INITRD_SLOT_GLOBAL_CONFEXT,
  INITRD_SLOT_PCRSIG,
  INITRD_SLOT_PCRPKEY,
  INITRD_SLOT_OSREL,
  INITRD_SLOT_PROFILE,
  INITRD_SLOT_BOOT_SECRET,
  INITRD_SLOT_COUNT,
};

// The archive targets: six drop-in archives, then the single-file archives of the
// sections and of the boot secret.
constexpr size_t CPIO_TARGET_COUNT = 8;
extern const CpioTarget cpio_targets[CPIO_TARGET_COUNT];

// A section packed as a single file below ".extra".
struct EmbeddedInitrdSource {
  KnownSection section;
  InitrdSlot slot;
  const char16_t *file_name;
};
constexpr size_t EMBEDDED_INITRD_SOURCE_COUNT = 4;
extern const EmbeddedInitrdSource embedded_initrd_sources[EMBEDDED_INITRD_SOURCE_COUNT];

constexpr size_t INITRD_BOOT_SECRET_SIZE = 32;
constexpr uint32_t EVENT_TAG_UCODE_ADDON = 0xdac08e1a;
constexpr uint32_t EVENT_TAG_INITRD_ADDON = 0x49dffe0f;

// One contribution of one addon file: its name (the measurement description) and a pool
// copy of the section's bytes, both owned.
struct NamedAddon {
  char16_t *file_name;
  iovec contents;
};
// Frees the names and contents of n entries, then the array; NULL with n = 0 does nothing.
void named_addon_free_array(NamedAddon *array, size_t n);

// The six drop-in archives into the credentials, system- and configuration-extension
// slots. The two extension flags start over; every archive's measured result is folded
// into its flag.
void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrd_slots[INITRD_SLOT_COUNT],
                              int *kernel_parameters_measured, int *initrd_sysexts_measured,
                              int *initrd_confexts_measured);

// Single-file archives of .pcrsig, .pcrpkey, .profile, .osrel and of a derived (not all
// zero) boot secret; none of them is measured.
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               const SectionLocation sections[KNOWN_SECTION_COUNT],
                               const uint8_t boot_secret[INITRD_BOOT_SECRET_SIZE],
                               iovec initrd_slots[INITRD_SLOT_COUNT]);

// .initrd and .ucode where the firmware loaded them, without a copy.
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             const SectionLocation sections[KNOWN_SECTION_COUNT],
                             iovec initrd_slots[INITRD_SLOT_COUNT]);

// The ordered list, in three passes (microcode addons, the slots, initrd addons). The
// list owns its array only; every append makes a new array one entry longer.
// Appends one entry unless its address or its size is zero.
void append_initrd(const iovec &entry, iovec **all_initrds, size_t *n_all_initrds);
// The non-empty slots in index order, unmeasured.
void append_initrd_slots(const iovec initrd_slots[INITRD_SLOT_COUNT], iovec **all_initrds, size_t *n_all_initrds);

// Frees the owned slots and empties them; the slots that point into the image stay as
// they are. Callable any number of times.
void initrd_slots_free(iovec initrd_slots[INITRD_SLOT_COUNT]);

}  // namespace mirvane
