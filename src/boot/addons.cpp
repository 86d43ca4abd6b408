// Addons: the scan of an addon directory, the verified load of each addon and the
// contributions taken from its sections.
#include "boot/addons.h"

#include "boot/cmdline.h"
#include "boot/device-path-util.h"
#include "boot/file-util.h"
#include "boot/pe.h"
#include "boot/secure-boot.h"
#include "boot/util.h"

namespace mirvane {

namespace {

// Loading addons is a step of the main flow: its messages carry the main flow's source
// path and the name of the routine of that step (load_addons, load_addons_from_dir).
constexpr char STUB_SOURCE_PATH[] = "../src/boot/stub";
constexpr char LOAD_ADDONS[] = "load_addons";
constexpr char LOAD_ADDONS_FROM_DIR[] = "load_addons_from_dir";

// A message format together with the line it is written on.
struct located_format {
  const char *text;
  int line;
  located_format(const char *t, int l = __builtin_LINE()) : text(t), line(l) {}
};

// One message with the main flow's prefix; returns status, as every log call does.
EFI_STATUS log_step(const char *function, EFI_STATUS status, LogLevel level, int line, const char *format, ...) {
  if (level > log_max_level) return status;
  va_list ap;
  va_start(ap, format);
  pool_ptr<char16_t> text(printf_internal(status, format, ap, /* allocate= */ true));
  va_end(ap);
  return log_message(status, level, "%s:%i@%s: %ls", STUB_SOURCE_PATH, line, function, text.get());
}

// The line of the call is taken where the format is written.
template <typename... A>
EFI_STATUS log_addons(const char *function, EFI_STATUS status, LogLevel level, located_format format, A... args) {
  return log_step(function, status, level, format.line, format.text, args...);
}

// The assertion, located like the messages.
void assert_addons(bool ok, const char *text, int line = __builtin_LINE()) {
  if (!ok) [[unlikely]]
    efi_assert(text, STUB_SOURCE_PATH, unsigned(line), LOAD_ADDONS);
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
    return log_addons(LOAD_ADDONS_FROM_DIR, status, LOG_ERR, "Failed to open addons directory '%ls': %m", directory);

  for (;;) {
    status = readdir(dir.get(), &dirent.ptr, &dirent_size);
    if (EFI_ERROR(status))
      return log_addons(LOAD_ADDONS_FROM_DIR, status, LOG_ERR, "Failed to read addons directory of loaded image: %m");
    if (!dirent) return EFI_SUCCESS;
    if (!addon_entry_wanted(dirent.get())) continue;
    if (!names->append(dirent.get()->FileName))
      return log_addons(LOAD_ADDONS_FROM_DIR, EFI_OUT_OF_RESOURCES, LOG_ERR, "Out of memory.");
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
    log_addons(LOAD_ADDONS, EFI_SUCCESS, LOG_DEBUG,
               "No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in %ls, ignoring.", name);
    return false;
  }
  if (sections[KNOWN_SECTION_TOVAK].mem_size != 0) {
    log_addons(LOAD_ADDONS, EFI_SUCCESS, LOG_ERR, "%ls is a UKI, not an addon, ignoring.", name);
    return false;
  }
  const SectionLocation &addon_uname = sections[KNOWN_SECTION_UNAME];
  if (uname && addon_uname.mem_size != 0 &&
      strncmp8(uname, static_cast<const char *>(addon_section_bytes(addon, addon_uname)), addon_uname.mem_size) != 0) {
    log_addons(LOAD_ADDONS, EFI_SUCCESS, LOG_ERR, ".uname mismatch between %ls and UKI, ignoring", name);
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
    return log_addons(LOAD_ADDONS, status, LOG_ERR, "Error making device path for %ls: %m", path_text.get());

  status = addon_load_image(stub_image, file_path.get(), &image);
  if (EFI_ERROR(status)) {
    log_addons(LOAD_ADDONS, status, LOG_ERR, "Failed to read '%ls' from '%ls', ignoring: %m", name, path_text.get());
    return EFI_SUCCESS;
  }

  EFI_LOADED_IMAGE_PROTOCOL *addon = nullptr;
  status = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&addon));
  if (EFI_ERROR(status)) return log_addons(LOAD_ADDONS, status, LOG_ERR, "Failed to find protocol in %ls: %m", name);

  SectionLocation sections[KNOWN_SECTION_COUNT] = {};
  if (EFI_ERROR(locate_addon_sections(addon, sections))) {
    log_addons(LOAD_ADDONS, EFI_LOAD_ERROR, LOG_ERR,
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
  if (EFI_ERROR(status)) return log_addons(LOAD_ADDONS, status, LOG_ERR, "Unable to open root directory: %m");

  status = load_addons_from_dir(root.get(), directory, &names);
  if (EFI_ERROR(status) || names.count == 0) return status;

  sort_pointer_array(names.items, names.count, strcmp16);

  for (size_t i = 0; i < names.count; i++) {
    status = load_one_addon(stub_image, device, directory, names.items[i], uname, results);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace mirvane
