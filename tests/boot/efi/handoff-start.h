// Loading and starting \uki.efi from the helper's own volume, with the load options in
// \options.txt (UTF-8, first line) when that file exists; shared by the hand-off test
// helpers. Reports "@@<tag> load-image", "@@<tag> image-handle", "@@<tag> start" and
// "@@<tag> exit".
#pragma once

#include "efi/efi.h"
#include "lib/testefi.h"

namespace testefi {

inline EFI_STATUS set_options_from_file(EFI_HANDLE child, pool_buf *options) {
  pool_buf text;
  if (EFI_ERROR(read_own_file(u"\\options.txt", &text))) return EFI_SUCCESS;
  UINTN len = 0;
  const char *t = static_cast<const char *>(text.ptr);
  while (len < text.size && t[len] != '\n' && t[len] != '\r') len++;
  UINTN bytes = 0;
  EFI_STATUS s = utf8_to_utf16(t, len, options, &bytes);
  if (EFI_ERROR(s)) return s;
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  s = BS->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&li));
  if (EFI_ERROR(s)) return s;
  li->LoadOptions = options->ptr;
  li->LoadOptionsSize = static_cast<UINT32>(bytes);
  return EFI_SUCCESS;
}

inline EFI_STATUS start_uki(const char *tag) {
  pool_buf image;
  EFI_STATUS s = read_own_file(u"\\uki.efi", &image);
  if (EFI_ERROR(s)) return report_status(tag, "error-read-image", s);
  pool_buf device_path;
  s = file_device_path(u"\\uki.efi", &device_path);
  if (EFI_ERROR(s)) return report_status(tag, "error-device-path", s);
  EFI_HANDLE child = nullptr;
  s = BS->LoadImage(false, self, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(device_path.ptr), image.ptr, image.size,
                    &child);
  print_framed_hex(tag, "load-image", s);
  print_framed_hex(tag, "image-handle", reinterpret_cast<UINT64>(child));
  if (EFI_ERROR(s)) {
    if (child) BS->UnloadImage(child);
    return s;
  }
  pool_buf options;
  s = set_options_from_file(child, &options);
  if (EFI_ERROR(s)) return report_status(tag, "error-load-options", s);
  print_framed(tag, "start");
  s = BS->StartImage(child, nullptr, nullptr);
  print_framed_hex(tag, "exit", s);
  return s;
}

}  // namespace testefi
