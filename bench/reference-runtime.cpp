// The C runtime of the reference decoder image. An EFI application has no C library: the
// platform's copies are the firmware's CopyMem and SetMem (the same ones tovak's runtime
// uses while boot services are up) and its heap is the pool.
#include <stddef.h>

#include "globals.h"

extern "C" {

void *memcpy(void *dest, const void *src, size_t n) {
  tovak::ST->BootServices->CopyMem(dest, src, n);
  return dest;
}
void *memmove(void *dest, const void *src, size_t n) {
  tovak::ST->BootServices->CopyMem(dest, src, n);
  return dest;
}
void *memset(void *dest, int c, size_t n) {
  tovak::ST->BootServices->SetMem(dest, n, static_cast<UINT8>(c));
  return dest;
}

void *malloc(size_t n) {
  void *p = nullptr;
  return EFI_ERROR(tovak::ST->BootServices->AllocatePool(EfiLoaderData, n, &p)) ? nullptr : p;
}
void *calloc(size_t count, size_t size) {
  if (size && count > ~size_t(0) / size) return nullptr;
  void *p = malloc(count * size);
  if (p) memset(p, 0, count * size);
  return p;
}
void free(void *p) {
  if (p) tovak::ST->BootServices->FreePool(p);
}

}  // extern "C"
