// The C-named functions the compiler calls (memcpy, memset, memmove, memcmp, memchr), the
// stack-protector pair it expects, and the image's own load address.
#include "boot/crt.h"
#include "boot/efi-log.h"
#include "boot/efi-string.h"

// The compiler guards stack frames with the global __security_cookie and checks them with
// __security_check_cookie; both are the program's own guard word and failure hook.
#pragma comment(linker, "/alternatename:__security_cookie=?stack_guard@mirvane@@3_KA")

// The linker's symbol at the first byte of the loaded image.
extern "C" const uint8_t __ImageBase;

extern "C" {

__attribute__((no_stack_protector)) void __security_check_cookie(uintptr_t cookie) {
  if (cookie != mirvane::stack_guard) mirvane::stack_check_failed();
}

void *memcpy(void *dst, const void *src, size_t n) { return mirvane::memcpy(dst, src, n); }

void *memset(void *p, int c, size_t n) { return mirvane::memset(p, c, n); }

int memcmp(const void *a, const void *b, size_t n) { return mirvane::memcmp(a, b, n); }

void *memchr(const void *p, int c, size_t n) { return mirvane::memchr(p, c, n); }

void *memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<volatile uint8_t *>(dst);
  auto *s = static_cast<const uint8_t *>(src);
  if (d == s || n == 0) return dst;
  if (d < s) {
    for (size_t i = 0; i < n; i++) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; i--) d[i - 1] = s[i - 1];
  }
  return dst;
}

}  // extern "C"

namespace mirvane {

uintptr_t image_load_address() { return reinterpret_cast<uintptr_t>(&__ImageBase); }

}  // namespace mirvane
