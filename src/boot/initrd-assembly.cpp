// The initrd pieces, their order and their combination into one buffer.
#include "boot/initrd-assembly.h"

#include "boot/efi-log.h"
#include "boot/initrd.h"
#include "boot/measure.h"
#include "efi/load-file.h"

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

const EmbeddedInitrdSource embedded_initrd_sources[EMBEDDED_INITRD_SOURCE_COUNT] = {
    {KNOWN_SECTION_PCRSIG, INITRD_SLOT_PCRSIG, u"tpm2-pcr-signature.json"},
    {KNOWN_SECTION_PCRPKEY, INITRD_SLOT_PCRPKEY, u"tpm2-pcr-public-key.pem"},
    {KNOWN_SECTION_PROFILE, INITRD_SLOT_PROFILE, u"profile"},
    {KNOWN_SECTION_OSREL, INITRD_SLOT_OSREL, u"os-release"},
};

namespace {

// Reading the previous initrd is a step of the main flow and the combination belongs to
// the initrd component: their messages carry those source paths.
constexpr char STUB_SOURCE_PATH[] = "../src/boot/stub";
constexpr char INITRD_SOURCE_PATH[] = "../src/boot/initrd";

constexpr size_t CPIO_TARGET_SECTIONS = 6;
constexpr size_t CPIO_TARGET_BOOT_SECRET = 7;
constexpr size_t INITRD_PIECE_ALIGNMENT = 4;
constexpr size_t PAGE_SIZE = 4096;

// Which measurement flag a drop-in archive folds into.
enum class sidecar_flag { kernel_parameters, sysexts, confexts };

// One drop-in archive: where its files come from and where they go.
struct SidecarArchive {
  const char16_t *directory;  // NULL: the image's own ".extra.d" directory
  const char16_t *match_suffix;
  const char16_t *exclude_suffix;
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

bool slot_points_into_image(size_t slot) { return IN_SET(slot, INITRD_SLOT_UCODE, INITRD_SLOT_EMBEDDED); }

// Archives that carry secrets: wiped before their memory goes back to the pool.
bool slot_holds_secret(size_t slot) {
  return IN_SET(slot, INITRD_SLOT_CREDENTIALS, INITRD_SLOT_GLOBAL_CREDENTIALS, INITRD_SLOT_BOOT_SECRET);
}

iovec section_iovec(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionLocation &section) {
  return {static_cast<uint8_t *>(loaded_image->ImageBase) + section.mem_offset, section.mem_size};
}

// Appends one entry unless its address or its size is zero.
void append_initrd(const iovec &entry, iovec **all_initrds, size_t *n_all_initrds) {
  if (!iovec_is_set(entry)) return;
  iovec *grown = static_cast<iovec *>(
      xrealloc(*all_initrds, *n_all_initrds * sizeof(iovec), (*n_all_initrds + 1) * sizeof(iovec)));
  grown[*n_all_initrds] = entry;
  *all_initrds = grown;
  (*n_all_initrds)++;
}

// Measures one addon into PCR 12 and appends it; a failed measurement (logged for the
// calling pass with the addon's kind, "UCODE" or "INITRD") appends nothing and ends the
// pass.
EFI_STATUS measure_and_append_addon(const char *pass, const NamedAddon &addon, uint32_t event_tag, const char *kind,
                                    int *kernel_parameters_measured, iovec **all_initrds, size_t *n_all_initrds) {
  bool measured = false;
  EFI_STATUS status =
      tpm_log_tagged_event(PCR_KERNEL_CONFIG, reinterpret_cast<uintptr_t>(addon.contents.iov_base),
                           addon.contents.iov_len, event_tag, addon.file_name, &measured);
  if (EFI_ERROR(status))
    return log_message(status, LOG_ERR, "%s:%i@%s: Unable to extend PCR %i with %s addon '%ls': %m", STUB_SOURCE_PATH,
                       __LINE__, pass, PCR_KERNEL_CONFIG, kind, addon.file_name);
  *kernel_parameters_measured = combine_measured_flag(*kernel_parameters_measured, measured);
  append_initrd(addon.contents, all_initrds, n_all_initrds);
  return EFI_SUCCESS;
}

// The size query of a LoadFile2 instance: success and the size when it has something to
// give, EFI_NOT_FOUND when it has nothing, else the query's failure.
EFI_STATUS previous_initrd_size(EFI_LOAD_FILE2_PROTOCOL *load_file2, EFI_DEVICE_PATH_PROTOCOL *rest,
                                UINTN *ret_size) {
  UINTN size = 0;
  EFI_STATUS status = load_file2->LoadFile(load_file2, rest, false, &size, nullptr);
  if (status == EFI_SUCCESS || (status == EFI_BUFFER_TOO_SMALL && size == 0)) return EFI_NOT_FOUND;
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  *ret_size = size;
  return EFI_SUCCESS;
}

EFI_STATUS load_previous_initrd(iovec *ret_initrd) {
  EFI_DEVICE_PATH_PROTOCOL *rest =
      const_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(&TOVAK_INITRD_MEDIA));
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &handle);
  if (EFI_ERROR(status)) return status;

  EFI_LOAD_FILE2_PROTOCOL *load_file2 = nullptr;
  status = BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void **>(&load_file2));
  if (EFI_ERROR(status)) return status;

  UINTN size = 0;
  status = previous_initrd_size(load_file2, rest, &size);
  if (EFI_ERROR(status)) return status;

  // The size is the earlier loader's word: one the pool cannot give leaves the previous
  // initrd out rather than halting the boot.
  UINTN allocated = size;
  void *raw = nullptr;
  status = BS->AllocatePool(EfiLoaderData, allocated, &raw);
  if (EFI_ERROR(status)) return status;
  pool_ptr<void> buffer(raw);
  status = load_file2->LoadFile(load_file2, rest, false, &size, buffer.get());
  if (EFI_ERROR(status)) return status;
  // More than the buffer holds would hand on bytes that were never read.
  if (size > allocated) return EFI_BAD_BUFFER_SIZE;
  *ret_initrd = {buffer.release(), size};
  return EFI_SUCCESS;
}

// The padded total of the list; false when a rounding or the sum overflows.
bool padded_total(const iovec *initrds, size_t n_initrds, size_t *ret_total) {
  size_t total = 0;
  for (size_t i = 0; i < n_initrds; i++) {
    size_t len = initrds[i].iov_len;
    if (!INC_SAFE(&len, INITRD_PIECE_ALIGNMENT - 1)) return false;
    len &= ~(INITRD_PIECE_ALIGNMENT - 1);
    if (!INC_SAFE(&total, len)) return false;
  }
  *ret_total = total;
  return true;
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

EFI_STATUS acquire_previous_initrd(iovec initrd_slots[INITRD_SLOT_COUNT]) {
  iovec initrd = {};
  EFI_STATUS status = load_previous_initrd(&initrd);
  if (status == EFI_NOT_FOUND)
    return log_message(status, LOG_DEBUG, "%s:%i@%s: No previous initrd registered.", STUB_SOURCE_PATH, __LINE__,
                       __func__);
  if (EFI_ERROR(status))
    return log_message(status, LOG_WARNING, "%s:%i@%s: Failed to read previously registered initrd, ignoring.",
                       STUB_SOURCE_PATH, __LINE__, __func__);
  initrd_slots[INITRD_SLOT_PREVIOUS] = initrd;
  return log_message(EFI_SUCCESS, LOG_DEBUG, "%s:%i@%s: Successfully loaded previously registered initrd (%zu bytes).",
                     STUB_SOURCE_PATH, __LINE__, __func__, initrd.iov_len);
}

void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrd_slots[INITRD_SLOT_COUNT],
                              int *kernel_parameters_measured, int *initrd_sysexts_measured,
                              int *initrd_confexts_measured) {
  *initrd_sysexts_measured = MEASURED_NOTHING;
  *initrd_confexts_measured = MEASURED_NOTHING;
  for (const SidecarArchive &a : sidecar_archives) {
    int *flag = a.flag == sidecar_flag::kernel_parameters ? kernel_parameters_measured
                : a.flag == sidecar_flag::sysexts        ? initrd_sysexts_measured
                                                         : initrd_confexts_measured;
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
    if (section.mem_size == 0) continue;
    iovec bytes = section_iovec(loaded_image, section);
    (void)pack_cpio_literal(bytes.iov_base, bytes.iov_len, &cpio_targets[CPIO_TARGET_SECTIONS], source.file_name,
                            &initrd_slots[source.slot]);
  }

  bool secret_derived = false;
  for (size_t i = 0; i < INITRD_BOOT_SECRET_SIZE; i++) secret_derived = secret_derived || boot_secret[i] != 0;
  if (!secret_derived) return;
  (void)pack_cpio_literal(boot_secret, INITRD_BOOT_SECRET_SIZE, &cpio_targets[CPIO_TARGET_BOOT_SECRET],
                          u"boot-secret", &initrd_slots[INITRD_SLOT_BOOT_SECRET]);
}

void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             const SectionLocation sections[KNOWN_SECTION_COUNT],
                             iovec initrd_slots[INITRD_SLOT_COUNT]) {
  if (sections[KNOWN_SECTION_INITRD].mem_size != 0)
    initrd_slots[INITRD_SLOT_EMBEDDED] = section_iovec(loaded_image, sections[KNOWN_SECTION_INITRD]);
  if (sections[KNOWN_SECTION_UCODE].mem_size != 0)
    initrd_slots[INITRD_SLOT_UCODE] = section_iovec(loaded_image, sections[KNOWN_SECTION_UCODE]);
}

void measure_and_append_ucode_addons(const NamedAddon *ucode_addons, size_t n_ucode_addons,
                                     int *kernel_parameters_measured, iovec **all_initrds, size_t *n_all_initrds) {
  ASSERT(ucode_addons || n_ucode_addons == 0);
  for (size_t i = n_ucode_addons; i > 0; i--)
    if (EFI_ERROR(measure_and_append_addon(__func__, ucode_addons[i - 1], EVENT_TAG_UCODE_ADDON, "UCODE",
                                           kernel_parameters_measured, all_initrds, n_all_initrds)))
      return;
}

void append_initrd_slots(const iovec initrd_slots[INITRD_SLOT_COUNT], iovec **all_initrds, size_t *n_all_initrds) {
  for (size_t slot = 0; slot < INITRD_SLOT_COUNT; slot++) append_initrd(initrd_slots[slot], all_initrds, n_all_initrds);
}

void measure_and_append_initrd_addons(const NamedAddon *initrd_addons, size_t n_initrd_addons,
                                      int *kernel_parameters_measured, iovec **all_initrds,
                                      size_t *n_all_initrds) {
  ASSERT(initrd_addons || n_initrd_addons == 0);
  for (size_t i = 0; i < n_initrd_addons; i++)
    if (EFI_ERROR(measure_and_append_addon(__func__, initrd_addons[i], EVENT_TAG_INITRD_ADDON, "INITRD",
                                           kernel_parameters_measured, all_initrds, n_all_initrds)))
      return;
}

EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, iovec initrd_slots[INITRD_SLOT_COUNT],
                           iovec *ret_final_initrd, size_t *ret_final_initrd_pages) {
  ASSERT(initrds || n_initrds == 0);
  if (n_initrds <= 1) {
    *ret_final_initrd = n_initrds == 1 ? initrds[0] : iovec{};
    *ret_final_initrd_pages = 0;
    return EFI_SUCCESS;
  }

  size_t total = 0;
  if (!padded_total(initrds, n_initrds, &total)) return EFI_OUT_OF_RESOURCES;
  size_t n_pages = total / PAGE_SIZE + (total % PAGE_SIZE != 0);
  Pages pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, n_pages);

  uint8_t *start = reinterpret_cast<uint8_t *>(pages.addr), *p = start;
  for (size_t i = 0; i < n_initrds; i++) {
    memcpy(p, initrds[i].iov_base, initrds[i].iov_len);
    p += initrds[i].iov_len;
    size_t padding = align_up(initrds[i].iov_len, INITRD_PIECE_ALIGNMENT) - initrds[i].iov_len;
    memset(p, 0, padding);
    p += padding;
  }
  if (start + total != p)
    efi_assert("PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p", INITRD_SOURCE_PATH, __LINE__, __func__);

  *ret_final_initrd = {start, total};
  *ret_final_initrd_pages = pages.n_pages;
  // Every piece has been copied.
  initrd_slots_free(initrd_slots);
  return EFI_SUCCESS;
}

void initrd_slots_free(iovec initrd_slots[INITRD_SLOT_COUNT]) {
  for (size_t slot = 0; slot < INITRD_SLOT_COUNT; slot++) {
    if (slot_points_into_image(slot)) continue;
    iovec *v = &initrd_slots[slot];
    if (slot_holds_secret(slot) && v->iov_base) memset(v->iov_base, 0, v->iov_len);
    iovec_done(v);
  }
}

}  // namespace mirvane
