// Starts an image from its own volume with load options, as a boot entry with optional
// data would. \launch.txt holds the image path on its first line and the load options
// (UTF-8) on the second; without a second line the image gets no load options. A file
// \launch-options.bin, when there, holds the load options exactly as they are handed over
// (UTF-16 bytes, any of them: a line feed too) and takes the second line's place. A file
// \launch-variables.bin, when there, holds variables that the launcher sets before it
// loads the image, as the running OS could have left them before a reboot (or an earlier
// boot stage in this boot): records of the vendor GUID (16 bytes), the attributes, the size
// of the UTF-16 name with its NUL and the size of the data (each a little-endian u32), then
// the name and the data. Reports
// framed lines "@@LAUNCH <key> <value>" and shuts the machine down when the image returns.
// Just before StartImage it leaves the generic timer's virtual count in TPIDR_EL0, where
// the probe kernel picks it up, so a benchmark can time the image from start to kernel.
#include "efi/efi.h"
#include "lib/testefi.h"

namespace testefi {

namespace {

constexpr CHAR16 LAUNCH_FILE[] = u"\\launch.txt";
constexpr CHAR16 RAW_OPTIONS_FILE[] = u"\\launch-options.bin";
constexpr CHAR16 VARIABLES_FILE[] = u"\\launch-variables.bin";
constexpr EFI_GUID SECURE_BOOT_VENDOR = EFI_GLOBAL_VARIABLE_GUID;

struct launch_request {
  const char *path = nullptr;
  UINTN path_len = 0;
  const char *options = nullptr;  // nullptr: no load options
  UINTN options_len = 0;
};

// Splits the text into its first two lines (CR and LF both end a line).
void parse_request(char *text, UINTN size, launch_request *req) {
  UINTN i = 0;
  req->path = text;
  while (i < size && text[i] != '\n' && text[i] != '\r') i++;
  req->path_len = i;
  if (i < size && text[i] == '\r') i++;
  if (i < size && text[i] == '\n') i++;
  if (i >= size) return;
  req->options = text + i;
  UINTN start = i;
  while (i < size && text[i] != '\n' && text[i] != '\r') i++;
  req->options_len = i - start;
}

void report_secure_boot() {
  UINT8 value = 0;
  UINTN size = sizeof value;
  EFI_STATUS s = RT->GetVariable(u"SecureBoot", &SECURE_BOOT_VENDOR, nullptr, &size, &value);
  print_framed_hex("LAUNCH", "secure-boot", EFI_ERROR(s) ? 0xff : value);
}

// The options' bytes: the raw file's as they are, else the second line's in UTF-16.
EFI_STATUS load_options_bytes(const launch_request &req, pool_buf *options, UINTN *bytes) {
  if (!EFI_ERROR(read_own_file(RAW_OPTIONS_FILE, options))) {
    *bytes = options->size;
    return EFI_SUCCESS;
  }
  if (!req.options) return EFI_NOT_FOUND;
  return utf8_to_utf16(req.options, req.options_len, options, bytes);
}

EFI_STATUS set_load_options(EFI_HANDLE child, const launch_request &req, pool_buf *options) {
  UINTN bytes = 0;
  EFI_STATUS s = load_options_bytes(req, options, &bytes);
  if (s == EFI_NOT_FOUND) return EFI_SUCCESS;  // no load options
  if (EFI_ERROR(s)) return s;
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  s = BS->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&image));
  if (EFI_ERROR(s)) return s;
  image->LoadOptions = options->ptr;
  image->LoadOptionsSize = static_cast<UINT32>(bytes);
  return EFI_SUCCESS;
}

// Where the firmware put the image, for tools that follow its code.
void report_image_base(EFI_HANDLE child) {
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  if (!EFI_ERROR(BS->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&image))))
    print_framed_hex("LAUNCH", "image-base", reinterpret_cast<UINT64>(image->ImageBase));
}

// Nothing on the way to the kernel uses the user thread register.
void stamp_start_count() {
  UINT64 count;
  asm volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(count));
  asm volatile("msr tpidr_el0, %0" ::"r"(count));
}

struct variable_record_header {
  EFI_GUID vendor;
  UINT32 attributes;
  UINT32 name_size;
  UINT32 data_size;
};
static_assert(sizeof(variable_record_header) == 28);

// Sets each variable of \launch-variables.bin and reports "@@LAUNCH set-variable <status>";
// a record that runs past the file ends the list.
void set_variables() {
  pool_buf file;
  if (EFI_ERROR(read_own_file(VARIABLES_FILE, &file))) return;
  const UINT8 *bytes = static_cast<const UINT8 *>(file.ptr);
  UINTN at = 0;
  while (file.size - at >= sizeof(variable_record_header)) {
    variable_record_header h;
    memcpy(&h, bytes + at, sizeof h);
    at += sizeof h;
    if (h.name_size < sizeof(CHAR16) || h.name_size % sizeof(CHAR16) || h.name_size > file.size - at ||
        h.data_size > file.size - at - h.name_size) {
      print_framed("LAUNCH", "error-variables-file");
      return;
    }
    pool_buf name;  // aligned for the firmware
    EFI_STATUS s = BS->AllocatePool(EfiLoaderData, h.name_size, &name.ptr);
    if (EFI_ERROR(s)) return;
    memcpy(name.ptr, bytes + at, h.name_size);
    static_cast<CHAR16 *>(name.ptr)[h.name_size / sizeof(CHAR16) - 1] = 0;
    at += h.name_size;
    s = RT->SetVariable(static_cast<CHAR16 *>(name.ptr), &h.vendor, h.attributes, h.data_size,
                        const_cast<UINT8 *>(bytes + at));
    print_framed_hex("LAUNCH", "set-variable", s);
    at += h.data_size;
  }
}

EFI_STATUS launch() {
  pool_buf text;
  EFI_STATUS s = read_own_file(LAUNCH_FILE, &text);
  if (EFI_ERROR(s)) return report_status("LAUNCH", "error-read-launch-txt", s);
  launch_request req;
  parse_request(static_cast<char *>(text.ptr), text.size, &req);
  pool_buf path;
  UINTN path_bytes = 0;
  s = utf8_to_utf16(req.path, req.path_len, &path, &path_bytes);
  if (EFI_ERROR(s)) return s;
  pool_buf image;
  s = read_own_file(static_cast<CHAR16 *>(path.ptr), &image);
  if (EFI_ERROR(s)) return report_status("LAUNCH", "error-read-image", s);
  pool_buf device_path;
  s = file_device_path(static_cast<CHAR16 *>(path.ptr), &device_path);
  if (EFI_ERROR(s)) return report_status("LAUNCH", "error-device-path", s);

  EFI_HANDLE child = nullptr;
  s = BS->LoadImage(false, self, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(device_path.ptr), image.ptr, image.size,
                    &child);
  print_framed_hex("LAUNCH", "load-image", s);
  if (EFI_ERROR(s)) {
    if (child) BS->UnloadImage(child);
    return s;
  }
  pool_buf options;
  s = set_load_options(child, req, &options);
  if (EFI_ERROR(s)) return report_status("LAUNCH", "error-load-options", s);
  report_image_base(child);
  print_framed("LAUNCH", "start");
  stamp_start_count();
  s = BS->StartImage(child, nullptr, nullptr);
  print_framed_hex("LAUNCH", "exit", s);
  return s;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  print_framed("LAUNCH-BEGIN", "launcher");
  report_secure_boot();
  set_variables();
  EFI_STATUS s = launch();
  print_framed_hex("LAUNCH-END", "status", s);
  RT->ResetSystem(EfiResetShutdown, s, 0, nullptr);
  return s;
}

}  // namespace testefi
