// Volumes, directories and whole-file reads through the Simple File System protocol,
// and the name of an image's drop-in directory. Nothing here logs: callers do.
#pragma once

#include "boot/util.h"
#include "efi/efi.h"
#include "efi/simple-file-system.h"

namespace mirvane {

// Closes an open file or directory when it goes out of scope, unless released.
struct file_handle {
  EFI_FILE_PROTOCOL *ptr = nullptr;
  file_handle() = default;
  explicit file_handle(EFI_FILE_PROTOCOL *p) : ptr(p) {}
  file_handle(const file_handle &) = delete;
  file_handle &operator=(const file_handle &) = delete;
  ~file_handle() { reset(); }
  EFI_FILE_PROTOCOL *get() const { return ptr; }
  EFI_FILE_PROTOCOL *operator->() const { return ptr; }
  EFI_FILE_PROTOCOL *release() {
    EFI_FILE_PROTOCOL *p = ptr;
    ptr = nullptr;
    return p;
  }
  void reset(EFI_FILE_PROTOCOL *p = nullptr) {
    if (ptr) (void)ptr->Close(ptr);
    ptr = p;
  }
  EFI_FILE_PROTOCOL **out() {
    reset();
    return &ptr;
  }
  explicit operator bool() const { return ptr != nullptr; }
};

// Pool copies of the file names of a directory scan, always NULL-terminated; owns the
// names and the array. A full array grows to count + NAME_LIST_GROWTH entries.
constexpr size_t NAME_LIST_GROWTH = 16;
struct name_list {
  char16_t **items = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  name_list() = default;
  name_list(const name_list &) = delete;
  name_list &operator=(const name_list &) = delete;
  ~name_list() {
    for (size_t i = 0; i < count; i++) free(items[i]);
    free(items);
  }

  // False when the array cannot grow any further.
  bool append(const char16_t *name) {
    if (capacity - count < 2) {
      size_t new_capacity = count, bytes = 0;
      if (!INC_SAFE(&new_capacity, NAME_LIST_GROWTH)) return false;
      bytes = new_capacity;
      if (!MUL_ASSIGN_SAFE(&bytes, sizeof(char16_t *))) return false;
      items = static_cast<char16_t **>(xrealloc(items, capacity * sizeof(char16_t *), bytes));
      capacity = new_capacity;
    }
    items[count++] = xstrdup16(name);
    items[count] = nullptr;
    return true;
  }
};

// Whole files are read up to this size (inclusive), in firmware reads of at most FILE_READ_CHUNK.
constexpr uint64_t FILE_READ_MAX = uint64_t(1) << 34;
constexpr size_t FILE_READ_CHUNK = size_t(1) << 20;
// The first EFI_FILE_INFO buffer: the fixed part and 256 UCS-2 units of name.
constexpr size_t FILE_INFO_SIZE_INITIAL = EFI_FILE_INFO_NAME_OFFSET + 256 * sizeof(char16_t);

// The root directory of the file system on device. The caller closes it.
[[nodiscard]] EFI_STATUS volume_open_root(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_root);

// Opens path below root (or any open directory) for reading; EFI_LOAD_ERROR when it is
// not a directory. The caller closes *ret_dir.
[[nodiscard]] EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const char16_t *path, EFI_FILE_PROTOCOL **ret_dir);

// Reads the next entry of a directory into *buffer (of *buffer_size bytes), which the
// caller starts as NULL and 0 and keeps across the iteration. At the end of the directory
// the buffer is freed and *buffer is NULL. On an error the buffer stays the caller's.
[[nodiscard]] EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size);

// The information record of an open file. The caller frees *ret_info.
[[nodiscard]] EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret_info);

// Reads the file name (relative to dir, or absolute) whole. *ret_data holds the *ret_size
// bytes read followed by at least two zero bytes (an 8-bit and an aligned 16-bit NUL).
// The caller frees *ret_data.
[[nodiscard]] EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const char16_t *name, char **ret_data, size_t *ret_size);

// Reads the file a full device path names (volume path, then file-path nodes) whole,
// as file_read does.
[[nodiscard]] EFI_STATUS load_file_from_simple_filesystem(const EFI_DEVICE_PATH *device_path, char **ret_data,
                                                          size_t *ret_size);

// The image's own path text (from its file-path nodes), boot counter removed, with
// ".extra.d" appended; NULL when the path holds other nodes or has no text. The caller frees it.
char16_t *image_extra_dir(const EFI_DEVICE_PATH *file_path);

}  // namespace mirvane
