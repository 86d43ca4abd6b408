// The firmware table globals, allocation helpers that halt instead of failing, buffer
// pairs, sorting, configuration-table lookup and EFI variable access of mirvane-stub.
#pragma once

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "efi/efi.h"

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

}  // namespace mirvane
