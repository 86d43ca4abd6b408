// The PE entry point of mirvane-stub and the main flow that takes the image from the
// firmware to the kernel.
#include "boot/stub.h"

#include "boot/boot-secret.h"
#include "boot/cmdline.h"
#include "boot/console.h"
#include "boot/device-path-util.h"
#include "boot/devicetree.h"
#include "boot/efi-log.h"
#include "boot/export-vars.h"
#include "boot/initrd-assembly.h"
#include "boot/initrd.h"
#include "boot/measure-smbios.h"
#include "boot/measure.h"
#include "boot/pe.h"
#include "boot/secure-boot.h"
#include "boot/splash.h"
#include "boot/tovak.h"
#include "boot/util.h"
#include "efi/load-file.h"

namespace mirvane {

constexpr uint32_t EVENT_TAG_PROFILE = 0x13aed6db;
constexpr uint32_t EVENT_TAG_DTB_ADDON = 0x6c46f751;

// Everything the main flow collects on the way to the kernel; starts zeroed.
struct RunState {
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
  uint32_t profile;
  char16_t *cmdline;
  SectionLocation sections[KNOWN_SECTION_COUNT];
  uint8_t boot_secret[BOOT_SECRET_SIZE];
  bool boot_secret_set;
  char *uname;
  char16_t *cmdline_addons;
  NamedAddon *initrd_addons;
  size_t n_initrd_addons;
  NamedAddon *ucode_addons;
  size_t n_ucode_addons;
  NamedAddon *dt_addons;
  size_t n_dt_addons;
  InstalledDevicetree installed_devicetree;
  iovec initrd_slots[INITRD_SLOT_COUNT];
  int kernel_image_measured;
  int kernel_parameters_measured;
  int initrd_sysexts_measured;
  int initrd_confexts_measured;
  iovec *all_initrds;
  size_t n_all_initrds;
  iovec final_initrd;
  size_t final_initrd_pages;
};

static void init_run_state(RunState *s) {
  *s = {};
  s->kernel_image_measured = MEASURED_NOTHING;
  s->kernel_parameters_measured = MEASURED_NOTHING;
  s->initrd_sysexts_measured = MEASURED_NOTHING;
  s->initrd_confexts_measured = MEASURED_NOTHING;
}

// Puts back the table that was current before the latest installation and frees that
// installation's pages once they are not the installed table. That holds too when the
// reinstallation fails because the latest installation never got installed: removing
// an absent table fails, and its pages would otherwise be lost.
static void devicetree_restore(InstalledDevicetree *record) {
  if (record->n_pages == 0) return;
  (void)BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, record->previous_table);
  void *pages = reinterpret_cast<void *>(record->pages_addr);
  if (config_table_lookup(&EFI_DTB_TABLE_GUID) == pages) return;
  (void)BS->FreePages(record->pages_addr, record->n_pages);
  *record = {};
}

// Releases what the flow collected, in a fixed order; what was never set is skipped.
static void run_cleanup(RunState *s) {
  named_addon_free_array(s->ucode_addons, s->n_ucode_addons);
  s->ucode_addons = nullptr;
  s->n_ucode_addons = 0;
  named_addon_free_array(s->initrd_addons, s->n_initrd_addons);
  s->initrd_addons = nullptr;
  s->n_initrd_addons = 0;
  named_addon_free_array(s->dt_addons, s->n_dt_addons);
  s->dt_addons = nullptr;
  s->n_dt_addons = 0;
  if (s->boot_secret_set) memset(s->boot_secret, 0, sizeof(s->boot_secret));
  free(s->all_initrds);
  s->all_initrds = nullptr;
  s->n_all_initrds = 0;
  free(s->uname);
  s->uname = nullptr;
  initrd_slots_free(s->initrd_slots);
  free(s->cmdline_addons);
  s->cmdline_addons = nullptr;
  free(s->cmdline);
  s->cmdline = nullptr;
  devicetree_restore(&s->installed_devicetree);
}

static bool section_present(const RunState *s, KnownSection section) { return s->sections[section].mem_size != 0; }

// The bytes of a located section, where the firmware loaded them.
static const void *section_bytes(const RunState *s, KnownSection section) {
  return static_cast<const uint8_t *>(s->loaded_image->ImageBase) + s->sections[section].mem_offset;
}

// A profile other than 0 is measured into PCR 12 as its UCS-2 decimal text, NUL included.
static void measure_profile(RunState *s) {
  if (s->profile == 0) return;
  pool_ptr<char16_t> text(format_alloc("%u", s->profile));
  bool measured = false;
  (void)tpm_log_tagged_event(PCR_KERNEL_CONFIG, reinterpret_cast<uintptr_t>(text.get()),
                             (strlen16(text.get()) + 1) * sizeof(char16_t), EVENT_TAG_PROFILE, text.get(), &measured);
  s->kernel_parameters_measured = combine_measured_flag(MEASURED_NOTHING, measured);
}

// The base sections, then those of the selected profile over them; the image must carry
// the kernel.
static EFI_STATUS find_sections(RunState *s) {
  const IMAGE_SECTION_HEADER *section_table = nullptr;
  size_t n_section_table = 0, size_of_image = 0;
  EFI_STATUS status = pe_section_table_from_base(s->loaded_image->ImageBase, s->loaded_image->ImageSize,
                                                 &section_table, &n_section_table, &size_of_image);
  if (EFI_ERROR(status)) return log_error_status(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

  size_t validate_base = reinterpret_cast<uintptr_t>(s->loaded_image->ImageBase);
  status = pe_locate_profile_sections(section_table, n_section_table, PROFILE_BASE, validate_base, size_of_image,
                                      s->sections);
  if (EFI_ERROR(status)) return log_error_status(EFI_NOT_FOUND, "Unable to locate embedded base PE sections: %m");

  if (s->profile != PROFILE_BASE) {
    status = pe_locate_profile_sections(section_table, n_section_table, s->profile, validate_base, size_of_image,
                                        s->sections);
    // Profile 0 falls back to the base sections: an image without profiles boots them.
    if (EFI_ERROR(status) && s->profile != 0)
      return log_error_status(EFI_NOT_FOUND, "Unable to locate embedded per-profile PE sections: %m");
  }

  if (!section_present(s, KNOWN_SECTION_TOVAK)) return log_error_status(EFI_NOT_FOUND, "Image lacks .tovak section.");
  measure_profile(s);
  return EFI_SUCCESS;
}

// Every present section except .pcrsig, in table order: its name with the NUL, then its
// bytes as loaded, both into PCR 11 and described by the name. The order makes PCR 11
// predictable from the image.
static void measure_sections(RunState *s) {
  s->kernel_image_measured = MEASURED_NOTHING;
  for (int i = KNOWN_SECTION_TOVAK; i <= KNOWN_SECTION_EFIFW; i++) {
    KnownSection section = KnownSection(i);
    if (section == KNOWN_SECTION_PCRSIG || !section_present(s, section)) continue;
    const char *name = known_section_names[section];
    pool_ptr<char16_t> description(xstr8_to_16(name));
    bool measured = false;
    (void)tpm_log_ipl_event(PCR_IMAGE_SECTIONS, reinterpret_cast<uintptr_t>(name), strlen8(name) + 1,
                            description.get(), &measured);
    s->kernel_image_measured = combine_measured_flag(s->kernel_image_measured, measured);
    measured = false;
    (void)tpm_log_ipl_event(PCR_IMAGE_SECTIONS, reinterpret_cast<uintptr_t>(section_bytes(s, section)),
                            s->sections[section].mem_size, description.get(), &measured);
    s->kernel_image_measured = combine_measured_flag(s->kernel_image_measured, measured);
  }
}

// A copy of the .uname text, cut at a NUL inside the section.
static void pe_section_to_str8(RunState *s) {
  if (!section_present(s, KNOWN_SECTION_UNAME)) return;
  s->uname = xstrndup8(static_cast<const char *>(section_bytes(s, KNOWN_SECTION_UNAME)),
                       s->sections[KNOWN_SECTION_UNAME].mem_size);
}

// ---- addons ---------------------------------------------------------------------------

namespace {

// Loading addons is a step of the main flow: its messages carry the name of the routine
// of that step (load_addons, load_addons_from_dir), whichever helper writes them.
constexpr char LOAD_ADDONS[] = "load_addons";
constexpr char LOAD_ADDONS_FROM_DIR[] = "load_addons_from_dir";

// The assertion, located like the messages.
void assert_addons(bool ok, const char *text, int line = __builtin_LINE()) {
  if (!ok) [[unlikely]]
    efi_assert(text, LOG_SOURCE_PATH, unsigned(line), LOAD_ADDONS);
}

// The results one call appends to, as the caller passed them.
struct AddonResults {
  char16_t **cmdline;
  NamedAddon **dt;
  size_t *n_dt;
  NamedAddon **initrd;
  size_t *n_initrd;
  NamedAddon **ucode;
  size_t *n_ucode;
};

// The sections whose presence makes a file an addon at all.
constexpr KnownSection addon_payload_sections[] = {
    KNOWN_SECTION_CMDLINE, KNOWN_SECTION_DTB, KNOWN_SECTION_DTBAUTO, KNOWN_SECTION_INITRD, KNOWN_SECTION_UCODE,
};

// A visible regular file named "*.addon.efi" (ASCII case ignored), ASCII only, not too long.
bool addon_entry_wanted(const EFI_FILE_INFO *info) {
  const char16_t *name = info->FileName;
  if (name[0] == u'.' || (info->Attribute & EFI_FILE_DIRECTORY)) return false;
  size_t n = 0;
  for (; name[n]; n++)
    if (name[n] > 0x7F) return false;
  return n <= ADDON_NAME_MAX && endswith_no_case_internal(name, ADDON_SUFFIX);
}

// The names of the addons in directory; the directory is open only for the scan.
EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const char16_t *directory, name_list *names) {
  file_handle dir;
  pool_ptr<EFI_FILE_INFO> dirent;
  size_t dirent_size = 0;

  EFI_STATUS status = open_directory(root, directory, dir.out());
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(status))
    return log_full_as(LOAD_ADDONS_FROM_DIR, status, LOG_ERR, "Failed to open addons directory '%ls': %m", directory);

  for (;;) {
    status = readdir(dir.get(), &dirent.ptr, &dirent_size);
    if (EFI_ERROR(status))
      return log_full_as(LOAD_ADDONS_FROM_DIR, status, LOG_ERR, "Failed to read addons directory of loaded image: %m");
    if (!dirent) return EFI_SUCCESS;
    if (!addon_entry_wanted(dirent.get())) continue;
    if (!names->append(dirent.get()->FileName))
      return log_full_as(LOAD_ADDONS_FROM_DIR, EFI_OUT_OF_RESOURCES, LOG_ERR, "Out of memory.");
  }
}

// LoadImage of the addon file. Under Secure Boot with the first-stage loader's lock
// protocol (and not its own image loader), the firmware's check defers to that loader's
// verification for exactly this one load. *ret_image may be set even on failure.
EFI_STATUS addon_load_image(EFI_HANDLE stub_image, EFI_DEVICE_PATH *file_path, EFI_HANDLE *ret_image) {
  bool verify_with_shim = shim_lock_present() && !shim_loader_present() && secure_boot_is_enabled();
  if (verify_with_shim) security_override_install(shim_verify_validator, nullptr);

  // A failed read leaves NULL and 0: the firmware then reads the file through the path.
  pool_ptr<char> buffer;
  size_t size = 0;
  (void)load_file_from_simple_filesystem(file_path, buffer.out(), &size);
  EFI_STATUS status = BS->LoadImage(false, stub_image, file_path, buffer.get(), size, ret_image);

  if (verify_with_shim) security_override_uninstall();
  return status;
}

// The known sections of the loaded addon, chosen as for the unified image (.dtbauto by
// the addon's own .hwids), located in the image as the firmware placed it.
EFI_STATUS locate_addon_sections(const EFI_LOADED_IMAGE_PROTOCOL *addon, SectionLocation *sections) {
  assert_addons(addon->ImageBase, "base");
  const IMAGE_SECTION_HEADER *section_table = nullptr;
  size_t n_section_table = 0, size_of_image = 0;
  EFI_STATUS status =
      pe_section_table_from_base(addon->ImageBase, addon->ImageSize, &section_table, &n_section_table, &size_of_image);
  if (EFI_ERROR(status)) return status;
  pe_locate_sections(section_table, n_section_table, known_section_names,
                     reinterpret_cast<uintptr_t>(addon->ImageBase), size_of_image, sections);
  return EFI_SUCCESS;
}

const void *addon_section_bytes(const EFI_LOADED_IMAGE_PROTOCOL *addon, const SectionLocation &section) {
  return static_cast<const uint8_t *>(addon->ImageBase) + section.mem_offset;
}

// Whether the addon may contribute: it carries something usable, no kernel, and, when
// both sides name a kernel release, the one the unified image was built for.
bool addon_accepted(const EFI_LOADED_IMAGE_PROTOCOL *addon, const SectionLocation *sections, const char16_t *name,
                    const char *uname) {
  bool applicable = false;
  for (KnownSection s : addon_payload_sections) applicable = applicable || sections[s].mem_size != 0;
  if (!applicable) {
    log_full_as(LOAD_ADDONS, EFI_SUCCESS, LOG_DEBUG,
                "No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in %ls, ignoring.", name);
    return false;
  }
  if (sections[KNOWN_SECTION_TOVAK].mem_size != 0) {
    log_full_as(LOAD_ADDONS, EFI_SUCCESS, LOG_ERR, "%ls is a UKI, not an addon, ignoring.", name);
    return false;
  }
  const SectionLocation &addon_uname = sections[KNOWN_SECTION_UNAME];
  if (uname && addon_uname.mem_size != 0 &&
      strncmp8(uname, static_cast<const char *>(addon_section_bytes(addon, addon_uname)), addon_uname.mem_size) != 0) {
    log_full_as(LOAD_ADDONS, EFI_SUCCESS, LOG_ERR, ".uname mismatch between %ls and UKI, ignoring", name);
    return false;
  }
  return true;
}

// One more entry: a copy of the name and a copy of the section's bytes.
void named_addon_append(NamedAddon **array, size_t *n, const char16_t *name, const void *bytes, size_t size) {
  assert_addons(*array || *n == 0, "p || old_size == 0");
  *array = static_cast<NamedAddon *>(xrealloc(*array, *n * sizeof(NamedAddon), (*n + 1) * sizeof(NamedAddon)));
  (*array)[*n] = {xstrdup16(name), {xmemdup(bytes, size), size}};
  (*n)++;
}

void add_addon_contributions(const EFI_LOADED_IMAGE_PROTOCOL *addon, const SectionLocation *sections,
                             const char16_t *name, const AddonResults &results) {
  auto present = [sections](KnownSection s) { return sections[s].mem_size != 0; };
  auto append = [&](KnownSection s, NamedAddon **array, size_t *n) {
    named_addon_append(array, n, name, addon_section_bytes(addon, sections[s]), sections[s].mem_size);
  };

  if (present(KNOWN_SECTION_CMDLINE)) {
    const SectionLocation &cmdline = sections[KNOWN_SECTION_CMDLINE];
    char16_t *text = xstrn8_to_16(static_cast<const char *>(addon_section_bytes(addon, cmdline)), cmdline.mem_size);
    cmdline_sanitize(text);
    cmdline_join(results.cmdline, text);
  }
  if (present(KNOWN_SECTION_DTBAUTO))
    append(KNOWN_SECTION_DTBAUTO, results.dt, results.n_dt);
  else if (present(KNOWN_SECTION_DTB))
    append(KNOWN_SECTION_DTB, results.dt, results.n_dt);
  if (present(KNOWN_SECTION_INITRD)) append(KNOWN_SECTION_INITRD, results.initrd, results.n_initrd);
  if (present(KNOWN_SECTION_UCODE)) append(KNOWN_SECTION_UCODE, results.ucode, results.n_ucode);
}

// One addon: loaded, its sections taken when it is accepted, unloaded. Only the failures
// that end the whole directory are returned; a refused addon gives EFI_SUCCESS.
EFI_STATUS load_one_addon(EFI_HANDLE stub_image, EFI_HANDLE device, const char16_t *directory, const char16_t *name,
                          const char *uname, const AddonResults &results) {
  pool_ptr<EFI_DEVICE_PATH> file_path;
  pool_ptr<char16_t> path_text(format_alloc("%ls\\%ls", directory, name));
  EFI_HANDLE image = nullptr;
  scope_exit unload([&image] {
    if (image) (void)BS->UnloadImage(image);
  });

  EFI_STATUS status = make_file_device_path(device, path_text.get(), file_path.out());
  if (EFI_ERROR(status))
    return log_full_as(LOAD_ADDONS, status, LOG_ERR, "Error making device path for %ls: %m", path_text.get());

  status = addon_load_image(stub_image, file_path.get(), &image);
  if (EFI_ERROR(status)) {
    log_full_as(LOAD_ADDONS, status, LOG_ERR, "Failed to read '%ls' from '%ls', ignoring: %m", name, path_text.get());
    return EFI_SUCCESS;
  }

  EFI_LOADED_IMAGE_PROTOCOL *addon = nullptr;
  status = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&addon));
  if (EFI_ERROR(status)) return log_full_as(LOAD_ADDONS, status, LOG_ERR, "Failed to find protocol in %ls: %m", name);

  SectionLocation sections[KNOWN_SECTION_COUNT] = {};
  if (EFI_ERROR(locate_addon_sections(addon, sections))) {
    log_full_as(LOAD_ADDONS, EFI_LOAD_ERROR, LOG_ERR,
                "Unable to locate embedded .cmdline/.dtb/.dtbauto/.efifw/.initrd/.ucode sections in %ls, ignoring: %m",
                name);
    return EFI_SUCCESS;
  }
  if (addon_accepted(addon, sections, name, uname)) add_addon_contributions(addon, sections, name, results);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *directory,
                       const char *uname, char16_t **cmdline_addons, NamedAddon **dt_addons, size_t *n_dt_addons,
                       NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                       size_t *n_ucode_addons) {
  assert_addons(stub_image, "stub_image");
  assert_addons(loaded_image, "loaded_image");
  assert_addons(directory, "directory");
  assert_addons(cmdline_addons && dt_addons && n_dt_addons && initrd_addons && n_initrd_addons && ucode_addons &&
                    n_ucode_addons,
                "results");
  const AddonResults results = {cmdline_addons, dt_addons,    n_dt_addons,   initrd_addons,
                                n_initrd_addons, ucode_addons, n_ucode_addons};

  EFI_HANDLE device = loaded_image->DeviceHandle;
  if (!device) return EFI_SUCCESS;

  // Released in reverse order: the names, then the root.
  file_handle root;
  name_list names;
  EFI_STATUS status = volume_open_root(device, root.out());
  if (status == EFI_UNSUPPORTED) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return log_full_as(LOAD_ADDONS, status, LOG_ERR, "Unable to open root directory: %m");

  status = load_addons_from_dir(root.get(), directory, &names);
  if (EFI_ERROR(status) || names.count == 0) return status;

  sort_pointer_array(names.items, names.count, strcmp16);

  for (size_t i = 0; i < names.count; i++) {
    status = load_one_addon(stub_image, device, directory, names.items[i], uname, results);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}


// The global addons, then the image's own from its ".extra.d" directory, into the same
// results: global ones always come first.
static void load_all_addons(EFI_HANDLE image, RunState *s) {
  EFI_STATUS status = load_addons(image, s->loaded_image, GLOBAL_ADDONS_DIR, s->uname, &s->cmdline_addons,
                                  &s->dt_addons, &s->n_dt_addons, &s->initrd_addons, &s->n_initrd_addons,
                                  &s->ucode_addons, &s->n_ucode_addons);
  if (EFI_ERROR(status)) log_error_status(status, "Error loading global addons, ignoring: %m");

  pool_ptr<char16_t> dir(image_extra_dir(s->loaded_image->FilePath));
  if (!dir) return;
  status = load_addons(image, s->loaded_image, dir.get(), s->uname, &s->cmdline_addons, &s->dt_addons,
                       &s->n_dt_addons, &s->initrd_addons, &s->n_initrd_addons, &s->ucode_addons, &s->n_ucode_addons);
  if (EFI_ERROR(status)) log_error_status(status, "Error loading UKI-specific addons, ignoring: %m");
}

// One installation into the flow's record. An earlier installation that failed after
// allocating its pages left them recorded but never installed: the new installation takes
// the record over, so they are freed first, or they would be lost. When the new one fails
// before allocating its pages, the record goes back to the earlier installation: its
// previous_table would otherwise name those very pages, still installed, and the clean-up
// would free them.
static EFI_STATUS install_devicetree(RunState *s, const void *dtb, size_t size) {
  InstalledDevicetree &record = s->installed_devicetree;
  if (record.n_pages != 0 && config_table_lookup(&EFI_DTB_TABLE_GUID) != reinterpret_cast<void *>(record.pages_addr)) {
    (void)BS->FreePages(record.pages_addr, record.n_pages);
    record = InstalledDevicetree{.pages_addr = 0, .n_pages = 0, .previous_table = record.previous_table};
  }
  InstalledDevicetree before = s->installed_devicetree;
  EFI_STATUS status = devicetree_install_from_memory(&s->installed_devicetree, dtb, size);
  if (EFI_ERROR(status) && s->installed_devicetree.pages_addr == before.pages_addr &&
      s->installed_devicetree.n_pages == before.n_pages)
    s->installed_devicetree = before;
  return status;
}

// The chosen .dtbauto, else the .dtb; measured with the sections into PCR 11 already.
static void install_embedded_devicetree(RunState *s) {
  KnownSection section = section_present(s, KNOWN_SECTION_DTBAUTO) ? KNOWN_SECTION_DTBAUTO : KNOWN_SECTION_DTB;
  if (!section_present(s, section)) return;
  EFI_STATUS status = install_devicetree(s, section_bytes(s, section), s->sections[section].mem_size);
  if (EFI_ERROR(status)) log_error_status(status, "Error loading embedded devicetree, ignoring: %m");
}

// Each devicetree addon in load order, over the tree installed before it, measured into
// PCR 12. A failed measurement stops the loop: no later addon goes in unmeasured.
static void install_addon_devicetrees(RunState *s) {
  for (size_t i = 0; i < s->n_dt_addons; i++) {
    const NamedAddon &addon = s->dt_addons[i];
    EFI_STATUS status = install_devicetree(s, addon.contents.iov_base, addon.contents.iov_len);
    if (EFI_ERROR(status)) {
      log_error_status(status, "Error loading addon devicetree, ignoring: %m");
      continue;
    }
    bool measured = false;
    status = tpm_log_tagged_event(PCR_KERNEL_CONFIG, reinterpret_cast<uintptr_t>(addon.contents.iov_base),
                                  addon.contents.iov_len, EVENT_TAG_DTB_ADDON, addon.file_name, &measured);
    if (EFI_ERROR(status)) {
      log_error_status(status, "Unable to extend PCR %i with DTB addon '%ls': %m", int(PCR_KERNEL_CONFIG),
                       addon.file_name);
      return;
    }
    s->kernel_parameters_measured = combine_measured_flag(s->kernel_parameters_measured, measured);
  }
}

// ---- the previous initrd and the measured addons of the initrd list ------------------

namespace {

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
    return log_full_as(pass, status, LOG_ERR, "Unable to extend PCR %i with %s addon '%ls': %m", PCR_KERNEL_CONFIG,
                       kind, addon.file_name);
  *kernel_parameters_measured = combine_measured_flag(*kernel_parameters_measured, measured);
  append_initrd(addon.contents, all_initrds, n_all_initrds);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS acquire_previous_initrd(iovec initrd_slots[INITRD_SLOT_COUNT]) {
  iovec initrd = {};
  EFI_STATUS status = load_previous_initrd(&initrd);
  if (status == EFI_NOT_FOUND) return log_debug_status(status, "No previous initrd registered.");
  if (EFI_ERROR(status)) return log_warning_status(status, "Failed to read previously registered initrd, ignoring.");
  initrd_slots[INITRD_SLOT_PREVIOUS] = initrd;
  return log_debug("Successfully loaded previously registered initrd (%zu bytes).", initrd.iov_len);
}

void measure_and_append_ucode_addons(const NamedAddon *ucode_addons, size_t n_ucode_addons,
                                     int *kernel_parameters_measured, iovec **all_initrds, size_t *n_all_initrds) {
  ASSERT(ucode_addons || n_ucode_addons == 0);
  for (size_t i = n_ucode_addons; i > 0; i--)
    if (EFI_ERROR(measure_and_append_addon(__func__, ucode_addons[i - 1], EVENT_TAG_UCODE_ADDON, "UCODE",
                                           kernel_parameters_measured, all_initrds, n_all_initrds)))
      return;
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

// The stack-protector guard is fresh only from here on, so the routines that run while
// it is seeded are kept apart from it: run is never inlined into the entry point.
__attribute__((noinline)) EFI_STATUS run(EFI_HANDLE image) {
  RunState s;
  init_run_state(&s);
  scope_exit cleanup([&s] { run_cleanup(&s); });

  // 1. Log level from the SMBIOS OEM string, before anything is logged.
  log_set_max_level_from_smbios();

  // 2. The stub's own loaded image.
  EFI_STATUS status =
      BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&s.loaded_image));
  if (EFI_ERROR(status)) return log_error_status(status, "Error getting a LoadedImageProtocol handle: %m");

  // 3. Arguments, profile and command line from the shell or the load options.
  process_arguments(image, s.loaded_image, &s.profile, &s.cmdline);

  // 4. Sections of the image and of the selected profile.
  status = find_sections(&s);
  if (EFI_ERROR(status)) return status;

  // 5. PCR 11 measurement of the sections.
  measure_sections(&s);

  // 6. Splash; a picture that cannot be shown does not affect the boot.
  if (section_present(&s, KNOWN_SECTION_SPLASH))
    (void)graphics_splash(static_cast<const uint8_t *>(section_bytes(&s, KNOWN_SECTION_SPLASH)),
                          s.sections[KNOWN_SECTION_SPLASH].mem_size);
  // 7. Random seed.
  refresh_random_seed(s.loaded_image);
  // 8. Boot secret: zeroed here, wiped by the clean-up from now on.
  memset(s.boot_secret, 0, sizeof(s.boot_secret));
  s.boot_secret_set = true;
  (void)prepare_boot_secret(s.loaded_image, s.sections[KNOWN_SECTION_OSREL], s.boot_secret);

  // 9. The kernel release string, for matching addons.
  pe_section_to_str8(&s);

  // 10. Command line settled against the embedded one.
  settle_command_line(s.loaded_image, s.sections, &s.cmdline, &s.kernel_parameters_measured);
  // 11. Addons.
  load_all_addons(image, &s);
  // 12. Command-line appends: addons, SMBIOS text, console=.
  cmdline_append_addons(&s.cmdline, s.cmdline_addons, &s.kernel_parameters_measured);
  cmdline_append_smbios_extra(&s.cmdline, &s.kernel_parameters_measured);
  cmdline_append_console(&s.cmdline);
  // 13-14. Exported variables: the Loader* ones where absent, then the stub's own.
  export_common_variables(s.loaded_image);
  export_stub_variables(s.loaded_image, s.profile);
  // 15. SMBIOS measurement into PCR 1.
  measure_smbios();
  // 16-17. Device trees: embedded, then addons.
  install_embedded_devicetree(&s);
  install_addon_devicetrees(&s);
  // 18-21. Initrd pieces: previous, sidecar archives, embedded archives, embedded sections.
  (void)acquire_previous_initrd(s.initrd_slots);
  generate_sidecar_initrds(s.loaded_image, s.initrd_slots, &s.kernel_parameters_measured,
                           &s.initrd_sysexts_measured, &s.initrd_confexts_measured);
  generate_embedded_initrds(s.loaded_image, s.sections, s.boot_secret, s.initrd_slots);
  lookup_embedded_initrds(s.loaded_image, s.sections, s.initrd_slots);
  // 22. The ordered list: microcode addons, the slots, initrd addons.
  measure_and_append_ucode_addons(s.ucode_addons, s.n_ucode_addons, &s.kernel_parameters_measured,
                                  &s.all_initrds, &s.n_all_initrds);
  append_initrd_slots(s.initrd_slots, &s.all_initrds, &s.n_all_initrds);
  measure_and_append_initrd_addons(s.initrd_addons, s.n_initrd_addons, &s.kernel_parameters_measured,
                                   &s.all_initrds, &s.n_all_initrds);
  // 23. StubPcr* variables.
  export_stub_pcr_variables(s.kernel_image_measured, s.kernel_parameters_measured, s.initrd_sysexts_measured,
                            s.initrd_confexts_measured);
  // 24. The combined initrd; a lone piece is handed over where it lies.
  status = combine_initrds(s.all_initrds, s.n_all_initrds, s.initrd_slots, &s.final_initrd, &s.final_initrd_pages);
  if (EFI_ERROR(status)) return status;

  // 25. Kernel hand-off; it returns only when the kernel could not be started.
  iovec kernel = {const_cast<void *>(section_bytes(&s, KNOWN_SECTION_TOVAK)), s.sections[KNOWN_SECTION_TOVAK].mem_size};
  status = tovak_exec(image, s.cmdline, kernel, s.final_initrd);

  // 26. Back to text mode, release the combined initrd, wiped first: it may hold
  // credentials and the boot secret.
  (void)console_set_graphics_mode(false);
  if (s.final_initrd_pages != 0) {
    memset(s.final_initrd.iov_base, 0, s.final_initrd.iov_len);
    (void)BS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(s.final_initrd.iov_base), s.final_initrd_pages);
  }
  // 27. Clean-up (scope exit).
  return status;
}

extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image,
                                                                           EFI_SYSTEM_TABLE *system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
  stack_guard_init();

  EFI_STATUS status = run(image);
  pre_handover_log_pause();
  return status;
}

}  // namespace mirvane
