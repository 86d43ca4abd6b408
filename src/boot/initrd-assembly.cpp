// The initrd pieces made from the image and its volume, the slots they go in, and the
// ordered list of the pieces.
#include "boot/initrd-assembly.h"

#include "boot/efi-log.h"
#include "boot/measure.h"

namespace mirvane {

// Rows 0-5: the drop-in archives of the credentials, system- and configuration-extension
// slots, in slot order; 6: the image's sections; 7: the boot secret, readable by its
// owner only.
const CpioTarget cpio_targets[CPIO_TARGET_COUNT] = {
    {".extra/credentials", 0500, 0400, PCR_KERNEL_CONFIG},
    {".extra/global_credentials", 0500, 0400, PCR_KERNEL_CONFIG},
    {".extra/sysext", 0555, 0444, PCR_SYSTEM_EXTENSIONS},
    {".extra/global_sysext", 0555, 0444, PCR_SYSTEM_EXTENSIONS},
    {".extra/confext", 0555, 0444, PCR_KERNEL_CONFIG},
    {".extra/global_confext", 0555, 0444, PCR_KERNEL_CONFIG},
    {".extra", 0555, 0444, PCR_NOT_MEASURED},
    {".extra", 0555, 0400, PCR_NOT_MEASURED},
};

// The order of these rows does not decide the order in the final initrd; the slot number does. So
// .osrel ends up before .profile although its row comes last.
const EmbeddedInitrdSource embedded_initrd_sources[EMBEDDED_INITRD_SOURCE_COUNT] = {
    {KNOWN_SECTION_PCRSIG, INITRD_SLOT_PCRSIG, u"tpm2-pcr-signature.json"},
    {KNOWN_SECTION_PCRPKEY, INITRD_SLOT_PCRPKEY, u"tpm2-pcr-public-key.pem"},
    {KNOWN_SECTION_PROFILE, INITRD_SLOT_PROFILE, u"profile"},
    {KNOWN_SECTION_OSREL, INITRD_SLOT_OSREL, u"os-release"},
};

namespace {

// Row indices into cpio_targets. Both rows pack below ".extra" and differ in the file mode, 0444
// against 0400, so mixing them up would make the boot secret readable by everyone.
constexpr size_t CPIO_TARGET_SECTIONS = 6;
constexpr size_t CPIO_TARGET_BOOT_SECRET = 7;

// Which measurement flag a drop-in archive folds into.
enum class sidecar_flag { kernel_parameters, sysexts, confexts };

// One drop-in archive: where its files come from and where they go.
struct SidecarArchive {
  const char16_t *directory;  // NULL: the image's own ".extra.d" directory
  // The suffixes overlap: "net.confext.raw" also ends in ".raw". The system extension rows
  // therefore exclude ".confext.raw", or a configuration extension would match both kinds of
  // archive.
  const char16_t *match_suffix;
  const char16_t *exclude_suffix;
  // Index into cpio_targets, which supplies the archive's directory, modes and PCR. Reordering
  // that table means changing these numbers too.
  size_t target;
  const char16_t *description;
  InitrdSlot slot;
  sidecar_flag flag;
};

constexpr SidecarArchive sidecar_archives[] = {
    {nullptr, u".cred", nullptr, 0, u"Credentials initrd", INITRD_SLOT_CREDENTIALS, sidecar_flag::kernel_parameters},
    {u"\\loader\\credentials", u".cred", nullptr, 1, u"Global credentials initrd", INITRD_SLOT_GLOBAL_CREDENTIALS,
     sidecar_flag::kernel_parameters},
    {nullptr, u".raw", u".confext.raw", 2, u"System extension initrd", INITRD_SLOT_SYSEXT, sidecar_flag::sysexts},
    {u"\\loader\\extensions", u".raw", u".confext.raw", 3, u"Global system extension initrd",
     INITRD_SLOT_GLOBAL_SYSEXT, sidecar_flag::sysexts},
    {nullptr, u".confext.raw", nullptr, 4, u"Configuration extension initrd", INITRD_SLOT_CONFEXT,
     sidecar_flag::confexts},
    {u"\\loader\\extensions", u".confext.raw", nullptr, 5, u"Global configuration extension initrd",
     INITRD_SLOT_GLOBAL_CONFEXT, sidecar_flag::confexts},
};

// These two slots borrow addresses inside the loaded image. The pool did not hand them out, so
// initrd_slots_free must skip them.
bool slot_points_into_image(size_t slot) { return IN_SET(slot, INITRD_SLOT_UCODE, INITRD_SLOT_EMBEDDED); }

// Archives that carry secrets: wiped before their memory goes back to the pool.
bool slot_holds_secret(size_t slot) {
  // A new slot with secret content has to be added here, or initrd_slots_free will release its
  // bytes without wiping them.
  return IN_SET(slot, INITRD_SLOT_CREDENTIALS, INITRD_SLOT_GLOBAL_CREDENTIALS, INITRD_SLOT_BOOT_SECRET);
}

// The offset counts from the address the image was loaded at, not from a position in the file. The
// result is a view, valid only while the image stays loaded.
iovec section_iovec(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionLocation &section) {
  return {static_cast<uint8_t *>(loaded_image->ImageBase) + section.mem_offset, section.mem_size};
}

}  // namespace

void named_addon_free_array(NamedAddon *array, size_t n) {
  ASSERT(array || n == 0);
  for (size_t i = 0; i < n; i++) {
    free(array[i].file_name);
    array[i].file_name = nullptr;
    iovec_done(&array[i].contents);
  }
  free(array);
}

void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrd_slots[INITRD_SLOT_COUNT],
                              int *kernel_parameters_measured, int *initrd_sysexts_measured,
                              int *initrd_confexts_measured) {
  *initrd_sysexts_measured = MEASURED_NOTHING;
  *initrd_confexts_measured = MEASURED_NOTHING;
  // The archives are independent: when one fails, its flag keeps its value and the loop goes on
  // with the next.
  for (const SidecarArchive &a : sidecar_archives) {
    // The kernel parameters flag is not reset above, unlike the other two, so the credentials
    // results are folded into whatever the caller has already gathered there.
    int *flag = a.flag == sidecar_flag::kernel_parameters ? kernel_parameters_measured
                : a.flag == sidecar_flag::sysexts        ? initrd_sysexts_measured
                                                         : initrd_confexts_measured;
    // Declared inside the loop so that one archive's result cannot carry over into the flag of the
    // next.
    bool measured = false;
    EFI_STATUS status = pack_cpio(loaded_image, a.directory, a.match_suffix, a.exclude_suffix,
                                  &cpio_targets[a.target], a.description, &initrd_slots[a.slot], &measured);
    if (!EFI_ERROR(status)) *flag = combine_measured_flag(*flag, measured);
  }
}

void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               const SectionLocation sections[KNOWN_SECTION_COUNT],
                               const uint8_t boot_secret[INITRD_BOOT_SECRET_SIZE],
                               iovec initrd_slots[INITRD_SLOT_COUNT]) {
  for (const EmbeddedInitrdSource &source : embedded_initrd_sources) {
    const SectionLocation &section = sections[source.section];
    // A size of zero marks a section the image does not have; its slot is left as it was.
    if (section.mem_size == 0) continue;
    iovec bytes = section_iovec(loaded_image, section);
    (void)pack_cpio_literal(bytes.iov_base, bytes.iov_len, &cpio_targets[CPIO_TARGET_SECTIONS], source.file_name,
                            &initrd_slots[source.slot]);
  }

  bool secret_derived = false;
  // One nonzero byte among the 32 is enough: with bytes 0 to 30 zero and byte 31 equal to 1, the
  // secret is still packed.
  for (size_t i = 0; i < INITRD_BOOT_SECRET_SIZE; i++) secret_derived = secret_derived || boot_secret[i] != 0;
  if (!secret_derived) return;
  (void)pack_cpio_literal(boot_secret, INITRD_BOOT_SECRET_SIZE, &cpio_targets[CPIO_TARGET_BOOT_SECRET],
                          u"boot-secret", &initrd_slots[INITRD_SLOT_BOOT_SECRET]);
}

void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             const SectionLocation sections[KNOWN_SECTION_COUNT],
                             iovec initrd_slots[INITRD_SLOT_COUNT]) {
  // An absent section leaves its slot unwritten, so the caller has to pass in slots that start out
  // empty.
  if (sections[KNOWN_SECTION_INITRD].mem_size != 0)
    initrd_slots[INITRD_SLOT_EMBEDDED] = section_iovec(loaded_image, sections[KNOWN_SECTION_INITRD]);
  if (sections[KNOWN_SECTION_UCODE].mem_size != 0)
    initrd_slots[INITRD_SLOT_UCODE] = section_iovec(loaded_image, sections[KNOWN_SECTION_UCODE]);
}

// Copies the address and length, not the bytes. The list and the slot then share one buffer, so
// the slots may be freed only once the list has been joined or is no longer needed.
void append_initrd(const iovec &entry, iovec **all_initrds, size_t *n_all_initrds) {
  if (!iovec_is_set(entry)) return;
  // Both sizes are in bytes: with 16-byte entries, going from three entries to four means 48 and
  // 64.
  iovec *grown = static_cast<iovec *>(
      xrealloc(*all_initrds, *n_all_initrds * sizeof(iovec), (*n_all_initrds + 1) * sizeof(iovec)));
  grown[*n_all_initrds] = entry;
  *all_initrds = grown;
  (*n_all_initrds)++;
}

void append_initrd_slots(const iovec initrd_slots[INITRD_SLOT_COUNT], iovec **all_initrds, size_t *n_all_initrds) {
  // Slot 0 is the microcode, which puts it ahead of the other slots: the Linux kernel looks for
  // early microcode in uncompressed archives at the start of the initrd.
  for (size_t slot = 0; slot < INITRD_SLOT_COUNT; slot++) append_initrd(initrd_slots[slot], all_initrds, n_all_initrds);
}

void initrd_slots_free(iovec initrd_slots[INITRD_SLOT_COUNT]) {
  for (size_t slot = 0; slot < INITRD_SLOT_COUNT; slot++) {
    if (slot_points_into_image(slot)) continue;
    iovec *v = &initrd_slots[slot];
    // The wipe has to come before iovec_done, which releases the buffer and empties the entry. On
    // a repeated call the address is NULL and the wipe is skipped.
    if (slot_holds_secret(slot) && v->iov_base) memset(v->iov_base, 0, v->iov_len);
    iovec_done(v);
  }
}

}  // namespace mirvane
