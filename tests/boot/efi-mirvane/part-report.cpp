// Reports what the support library finds out about the disk and the volume it was started
// from, as framed lines "@@PART <key> <value>": the text of its device and file paths,
// its partition's GUID, its drop-in directory, the EFI System Partition beside it (path
// and a file on it), a file on the basic-data partition, the entries of
// \loader\credentials on its own volume and a file read through a built device path.
// Then it starts its own copy on the basic-data partition (\probe\part-report.efi) with
// the load options "nested", which reports the same under "@@PART-DATA" from there.
// Returns EFI_WARN_STALE_DATA, so the launcher can tell it ran to its end.
#include <stdarg.h>

#include "boot/device-path-util.h"
#include "boot/efi-string.h"
#include "boot/part-discovery.h"
#include "boot/util.h"
#include "efi/gpt.h"

namespace mirvane {

namespace {

constexpr EFI_GUID BASIC_DATA_PART_GUID = {
    0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}};
constexpr char16_t NESTED_OPTIONS[] = u"nested";
constexpr char16_t NESTED_IMAGE[] = u"\\probe\\part-report.efi";

// The tag of the framed lines: "PART", or "PART-DATA" in the nested copy.
const char *tag = "PART";

// Straight to ConOut: the serial text carries no attribute changes between the lines.
void report(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  pool_ptr<char16_t> text(printf_internal(EFI_SUCCESS, format, ap, true));
  va_end(ap);
  ST->ConOut->OutputString(ST->ConOut, text.get());
}

void report_error(const char *key, EFI_STATUS status) { report("@@%s %s-error 0x%lx\n", tag, key, status); }

void report_path(const char *key, const EFI_DEVICE_PATH *dp) {
  pool_ptr<char16_t> text;
  EFI_STATUS status = device_path_to_str(dp, text.out());
  if (status != EFI_SUCCESS) return report_error(key, status);
  report("@@%s %s %ls\n", tag, key, text ? text.get() : u"");
}

void report_data(const char *key, EFI_STATUS status, char *data) {
  pool_ptr<char> owned(data);
  if (status != EFI_SUCCESS) return report_error(key, status);
  report("@@%s %s %s\n", tag, key, data);
}

void report_partition_file(const char *key, const EFI_GUID *type, EFI_HANDLE device, const char16_t *name) {
  EFI_FILE_PROTOCOL *opened = nullptr;
  EFI_STATUS status = partition_open(type, device, &opened);
  if (status != EFI_SUCCESS) return report_error(key, status);
  file_handle root(opened);
  char *data = nullptr;
  size_t size = 0;
  status = file_read(root.get(), name, &data, &size);
  report_data(key, status, data);
}

void report_directory(EFI_HANDLE device, const char16_t *path) {
  EFI_FILE_PROTOCOL *opened = nullptr;
  EFI_STATUS status = volume_open_root(device, &opened);
  if (status != EFI_SUCCESS) return report_error("entry", status);
  file_handle root(opened);
  status = open_directory(root.get(), path, &opened);
  if (status != EFI_SUCCESS) return report_error("entry", status);
  file_handle dir(opened);

  EFI_FILE_INFO *info = nullptr;
  size_t size = 0;
  for (;;) {
    status = readdir(dir.get(), &info, &size);
    if (status != EFI_SUCCESS) {
      free(info);
      return report_error("entry", status);
    }
    if (!info) return;
    report("@@%s entry %ls %lu\n", tag, info->FileName, info->FileSize);
  }
}

void report_device_path_file(EFI_HANDLE device, const char16_t *name) {
  pool_ptr<EFI_DEVICE_PATH> path;
  EFI_STATUS status = make_file_device_path(device, name, path.out());
  if (status != EFI_SUCCESS) return report_error("loaded", status);
  report_path("loaded-path", path.get());
  char *data = nullptr;
  size_t size = 0;
  status = load_file_from_simple_filesystem(path.get(), &data, &size);
  report_data("loaded", status, data);
}

// Loads the copy on the basic-data partition through the firmware and starts it.
void start_nested_copy(EFI_HANDLE image, EFI_HANDLE device) {
  pool_ptr<EFI_DEVICE_PATH> data_path;
  EFI_STATUS status = find_device(&BASIC_DATA_PART_GUID, device, data_path.out());
  if (status != EFI_SUCCESS) return report_error("nested", status);
  EFI_DEVICE_PATH *remaining = data_path.get();
  EFI_HANDLE data = nullptr;
  status = BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining, &data);
  if (status != EFI_SUCCESS) return report_error("nested", status);
  pool_ptr<EFI_DEVICE_PATH> file;
  status = make_file_device_path(data, NESTED_IMAGE, file.out());
  if (status != EFI_SUCCESS) return report_error("nested", status);

  EFI_HANDLE child = nullptr;
  status = BS->LoadImage(false, image, file.get(), nullptr, 0, &child);
  if (status != EFI_SUCCESS) return report_error("nested", status);
  EFI_LOADED_IMAGE_PROTOCOL *child_image = nullptr;
  status = BS->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&child_image));
  if (status != EFI_SUCCESS) return report_error("nested", status);
  child_image->LoadOptions = const_cast<char16_t *>(NESTED_OPTIONS);
  child_image->LoadOptionsSize = sizeof NESTED_OPTIONS;
  report("@@%s nested-exit 0x%lx\n", tag, BS->StartImage(child, nullptr, nullptr));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;

  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  EFI_STATUS status = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded));
  if (status != EFI_SUCCESS) {
    report_error("loaded-image", status);
    return status;
  }
  EFI_HANDLE device = loaded->DeviceHandle;
  bool nested = loaded->LoadOptions && loaded->LoadOptionsSize == sizeof NESTED_OPTIONS &&
                memcmp(loaded->LoadOptions, NESTED_OPTIONS, sizeof NESTED_OPTIONS) == 0;
  if (nested) tag = "PART-DATA";

  EFI_DEVICE_PATH *device_path = nullptr;
  status = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&device_path));
  if (status != EFI_SUCCESS) {
    report_error("device", status);
    return status;
  }
  report_path("device", device_path);
  report_path("file", loaded->FilePath);

  pool_ptr<char16_t> uuid(device_partition_uuid_string(device));
  report("@@%s uuid %ls\n", tag, uuid ? uuid.get() : u"(none)");
  pool_ptr<char16_t> extra(image_extra_dir(loaded->FilePath));
  report("@@%s extra-dir %ls\n", tag, extra ? extra.get() : u"(none)");

  pool_ptr<EFI_DEVICE_PATH> esp;
  status = find_device(&EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, device, esp.out());
  if (status == EFI_SUCCESS)
    report_path("esp", esp.get());
  else
    report_error("esp", status);
  report_partition_file("esp-file", &EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, device, u"\\probe\\esp.txt");
  report_partition_file("data-file", &BASIC_DATA_PART_GUID, device, u"\\probe\\data.txt");
  report_directory(device, u"\\loader\\credentials");
  report_device_path_file(device, u"\\probe\\esp.txt");
  if (!nested) start_nested_copy(image, device);
  report("@@%s done 1\n", tag);
  return EFI_WARN_STALE_DATA;
}

}  // namespace mirvane
