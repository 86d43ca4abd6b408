// The firmware table globals, allocation helpers that halt instead of failing, buffer
// pairs, sorting, configuration-table lookup and EFI variable access of mirvane-stub;
// volumes, directories and whole-file reads through the Simple File System protocol, and
// the name of an image's drop-in directory. The file routines log nothing: callers do.
#pragma once

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "efi/efi.h"
#include "efi/simple-file-system.h"

namespace mirvane {

// Set by the entry point before anything else runs; every firmware call goes through them.
extern EFI_SYSTEM_TABLE *ST;
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;

// Overflow-checked arithmetic: false (and *a unchanged) when the result does not fit.
constexpr bool MUL_ASSIGN_SAFE(size_t *a, size_t b) {
  size_t r;
  if (__builtin_mul_overflow(*a, b, &r)) return false;
  *a = r;
  return true;
}
constexpr bool INC_SAFE(size_t *a, size_t b) {
  size_t r;
  if (__builtin_add_overflow(*a, b, &r)) return false;
  *a = r;
  return true;
}
constexpr bool ISPOWEROF2(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }
template <typename T, typename... U>
constexpr bool IN_SET(T x, U... set) {
  return ((x == set) || ...);
}

constexpr size_t align_up(size_t v, size_t alignment) { return (v + alignment - 1) & ~(alignment - 1); }

// Pool memory (EfiLoaderData); the caller frees with free.
void *xmalloc(size_t size);
void *xmalloc_multiply(size_t n, size_t size);
// Always a new block: copies min(old_size, new_size) bytes and frees p.
void *xrealloc(void *p, size_t old_size, size_t new_size);
void free(void *p);

template <typename T>
T *xnew(size_t n = 1) {
  return static_cast<T *>(xmalloc_multiply(n, sizeof(T)));
}
inline void *xmemdup(const void *p, size_t size) { return memcpy(xmalloc(size), p, size); }

// Frees a pool pointer when it goes out of scope, unless released.
template <typename T>
struct pool_ptr {
  T *ptr = nullptr;
  pool_ptr() = default;
  explicit pool_ptr(T *p) : ptr(p) {}
  pool_ptr(const pool_ptr &) = delete;
  pool_ptr &operator=(const pool_ptr &) = delete;
  ~pool_ptr() { free(ptr); }
  T *get() const { return ptr; }
  T *release() {
    T *p = ptr;
    ptr = nullptr;
    return p;
  }
  void reset(T *p = nullptr) {
    free(ptr);
    ptr = p;
  }
  T **out() {
    reset();
    return &ptr;
  }
  explicit operator bool() const { return ptr != nullptr; }
};

// Runs a callable at the end of the scope unless dismissed.
template <typename F>
struct scope_exit {
  F fn;
  bool active = true;
  explicit scope_exit(F f) : fn(f) {}
  scope_exit(const scope_exit &) = delete;
  ~scope_exit() {
    if (active) fn();
  }
  void dismiss() { active = false; }
};

// A run of 4096-byte pages; the owner releases exactly n_pages at addr with FreePages.
struct Pages {
  EFI_PHYSICAL_ADDRESS addr;
  size_t n_pages;
};

// addr is the address argument of AllocatePages for AllocateMaxAddress and AllocateAddress.
Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                    EFI_PHYSICAL_ADDRESS addr = 0);
Pages xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                            size_t alignment, EFI_PHYSICAL_ADDRESS addr = 0);

// A buffer and its length.
struct iovec {
  void *iov_base;
  size_t iov_len;
};
constexpr bool iovec_is_set(const iovec &v) { return v.iov_base && v.iov_len > 0; }
constexpr bool iovec_is_valid(const iovec &v) { return v.iov_base || v.iov_len == 0; }
// Frees the buffer and clears the pair.
inline void iovec_done(iovec *v) {
  free(v->iov_base);
  *v = {};
}

// Stable in-place insertion sort; compare is called with (earlier element, moving element).
template <typename T>
void sort_pointer_array(T **array, size_t n_members, int (*compare)(const T *a, const T *b)) {
  ASSERT(array || n_members == 0);
  if (n_members < 2) return;
  for (size_t i = 1; i < n_members; i++) {
    T *x = array[i];
    size_t k = i;
    for (; k > 0 && compare(array[k - 1], x) > 0; k--) array[k] = array[k - 1];
    array[k] = x;
  }
}

// VendorTable of the first configuration-table entry with this GUID, or NULL.
void *config_table_lookup(const EFI_GUID *guid);

// The vendor of every Loader* and Stub* variable.
constexpr EFI_GUID LOADER_VENDOR_GUID = {
    0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};

// Writes a volatile, runtime-visible UCS-2 variable (with its NUL); NULL deletes it.
EFI_STATUS efivar_write_str16(const EFI_GUID *vendor, const char16_t *name, const char16_t *value);

// Reads a variable of any size. Every output is optional; outputs are written only on
// success. The data buffer (no NUL appended) belongs to the caller.
EFI_STATUS efivar_read_raw(const EFI_GUID *vendor, const char16_t *name, uint32_t *ret_attributes,
                           void **ret_data, size_t *ret_size);

// ---- files and volumes ----------------------------------------------------------------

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
