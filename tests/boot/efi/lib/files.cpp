// Files on the application's own volume, its device path, and UTF-8 conversion.
#include "efi/device-path.h"
#include "efi/simple-file-system.h"
#include "testefi.h"

namespace testefi {

namespace {

// Closes the file on every return path. Since read_own_file declares root before file, the file is
// closed before its volume root.
struct file_closer {
  EFI_FILE_PROTOCOL *file = nullptr;
  ~file_closer() {
    if (file) file->Close(file);
  }
};

EFI_STATUS own_loaded_image(EFI_LOADED_IMAGE_PROTOCOL **out) {
  return BS->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(out));
}

// Goes from this application's handle to its loaded image, then to the device it came from and
// that device's file system. init() must have set self and BS first.
EFI_STATUS open_own_root(file_closer *root) {
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  EFI_STATUS s = own_loaded_image(&image);
  if (EFI_ERROR(s)) return s;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  s = BS->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&fs));
  if (EFI_ERROR(s)) return s;
  return fs->OpenVolume(fs, &root->file);
}

EFI_STATUS file_size(EFI_FILE_PROTOCOL *file, UINT64 *size) {
  // EFI_FILE_INFO ends in a file name of variable length, so a first call without a buffer asks
  // for the size needed.
  UINTN info_size = 0;
  EFI_STATUS s = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, nullptr);
  // Success is not expected from the call without a buffer. It becomes an error so that the caller
  // never takes an unset *size as valid.
  if (s != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(s) ? s : EFI_DEVICE_ERROR;
  pool_buf info;
  s = BS->AllocatePool(EfiLoaderData, info_size, &info.ptr);
  if (EFI_ERROR(s)) return s;
  s = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info.ptr);
  if (EFI_ERROR(s)) return s;
  *size = static_cast<EFI_FILE_INFO *>(info.ptr)->FileSize;
  return EFI_SUCCESS;
}

UINTN strsize16(const CHAR16 *s) {
  UINTN n = 0;
  while (s[n]) n++;
  return (n + 1) * sizeof(CHAR16);
}

// Decodes one UTF-8 sequence at text[*pos]; returns U+FFFD for malformed input.
UINT32 next_code_point(const UINT8 *text, UINTN size, UINTN *pos) {
  // At least one byte is consumed per call, which keeps the loop in utf8_to_utf16 moving on
  // malformed input. The caller must ensure *pos < size.
  UINT8 c = text[(*pos)++];
  if (c < 0x80) return c;
  UINTN extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
  if (extra == 0 || c >= 0xf8) return 0xfffd;
  // Keeps the payload bits of the lead byte: mask 0x1f, 0x0f or 0x07 for one, two or three
  // continuation bytes. For e2 82 ac, cp goes 0x2, 0x82, 0x20ac.
  UINT32 cp = c & (0x3f >> extra);
  for (UINTN i = 0; i < extra; i++) {
    // The byte that breaks the sequence is not consumed and is decoded afresh next time: c3 41
    // gives U+FFFD, then "A".
    if (*pos >= size || (text[*pos] & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (text[(*pos)++] & 0x3f);
  }
  // Rejects overlong forms, such as c0 80 for zero, by the smallest value each length may encode.
  constexpr UINT32 min_for_length[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_for_length[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0xfffd;
  return cp;
}

}  // namespace

// Fills *out only on full success. It must come in empty, because its ptr is overwritten without
// being freed.
EFI_STATUS read_own_file(const CHAR16 *path, pool_buf *out) {
  file_closer root, file;
  EFI_STATUS s = open_own_root(&root);
  if (EFI_ERROR(s)) return s;
  s = root.file->Open(root.file, &file.file, path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(s)) return s;
  UINT64 size = 0;
  s = file_size(file.file, &size);
  if (EFI_ERROR(s)) return s;
  pool_buf buf;
  // The two extra bytes hold a CHAR16 terminator that out->size leaves out, so an empty file still
  // yields a valid buffer with size 0.
  s = BS->AllocatePool(EfiLoaderData, size + 2, &buf.ptr);
  if (EFI_ERROR(s)) return s;
  // Read() replaces the requested count with the count delivered, so a short read shows up as a
  // mismatch below.
  UINTN read = size;
  s = file.file->Read(file.file, &read, buf.ptr);
  if (EFI_ERROR(s)) return s;
  if (read != size) return EFI_END_OF_FILE;
  static_cast<UINT8 *>(buf.ptr)[size] = 0;
  static_cast<UINT8 *>(buf.ptr)[size + 1] = 0;
  out->ptr = buf.release();
  out->size = size;
  return EFI_SUCCESS;
}

EFI_STATUS utf8_to_utf16(const char *text, UINTN size, pool_buf *out, UINTN *out_bytes) {
  pool_buf buf;
  // Every code point takes at most two units and at least one byte of input.
  EFI_STATUS s = BS->AllocatePool(EfiLoaderData, (size * 2 + 1) * sizeof(CHAR16), &buf.ptr);
  if (EFI_ERROR(s)) return s;
  auto *dst = static_cast<CHAR16 *>(buf.ptr);
  auto *src = reinterpret_cast<const UINT8 *>(text);
  UINTN n = 0;
  for (UINTN pos = 0; pos < size;) {
    UINT32 cp = next_code_point(src, size, &pos);
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair: U+1F600 leaves 0xf600, which gives 0xd83d and
      // 0xde00.
      cp -= 0x10000;
      dst[n++] = static_cast<CHAR16>(0xd800 | (cp >> 10));
      dst[n++] = static_cast<CHAR16>(0xdc00 | (cp & 0x3ff));
    } else {
      dst[n++] = static_cast<CHAR16>(cp);
    }
  }
  dst[n] = 0;
  *out_bytes = (n + 1) * sizeof(CHAR16);
  out->ptr = buf.release();
  out->size = *out_bytes;
  return EFI_SUCCESS;
}

EFI_STATUS file_device_path(const CHAR16 *path, pool_buf *out) {
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  EFI_STATUS s = own_loaded_image(&image);
  if (EFI_ERROR(s)) return s;
  EFI_DEVICE_PATH_PROTOCOL *volume = nullptr;
  s = BS->HandleProtocol(image->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&volume));
  if (EFI_ERROR(s)) return s;
  UINTN volume_size = 0;
  // Adds up the nodes before the end node, which is left out so that the file node can take its
  // place.
  for (auto *n = reinterpret_cast<UINT8 *>(volume);;) {
    auto *node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(n);
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    UINT16 len = device_path_node_length(*node);
    // A length below the header size cannot be a valid node, and a zero length would keep the walk
    // on the same node forever.
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_INVALID_PARAMETER;
    volume_size += len;
    n += len;
  }
  UINTN name_size = strsize16(path);
  UINTN node_size = SIZE_OF_FILEPATH_DEVICE_PATH + name_size;
  // A node stores its length in 16 bits, low byte first, and that length covers both the header
  // and the terminated name.
  if (node_size > 0xffff) return EFI_INVALID_PARAMETER;
  pool_buf buf;
  s = BS->AllocatePool(EfiLoaderData, volume_size + node_size + END_DEVICE_PATH_LENGTH, &buf.ptr);
  if (EFI_ERROR(s)) return s;
  auto *p = static_cast<UINT8 *>(buf.ptr);
  memcpy(p, volume, volume_size);
  p += volume_size;
  EFI_DEVICE_PATH_PROTOCOL file{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                {UINT8(node_size & 0xff), UINT8(node_size >> 8)}};
  memcpy(p, &file, sizeof file);
  memcpy(p + sizeof file, path, name_size);
  p += node_size;
  EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
  memcpy(p, &end, sizeof end);
  out->size = volume_size + node_size + END_DEVICE_PATH_LENGTH;
  out->ptr = buf.release();
  return EFI_SUCCESS;
}

}  // namespace testefi
