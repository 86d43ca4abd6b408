// The C memory functions the compiler emits calls to, and the globals of the helpers.
#include "testefi.h"

extern "C" {

void *memcpy(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  auto *s = static_cast<const unsigned char *>(src);
  while (n--) *d++ = *s++;
  return dest;
}

void *memmove(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  auto *s = static_cast<const unsigned char *>(src);
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dest;
}

void *memset(void *dest, int c, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  while (n--) *d++ = static_cast<unsigned char>(c);
  return dest;
}

int memcmp(const void *a, const void *b, size_t n) {
  auto *x = static_cast<const unsigned char *>(a);
  auto *y = static_cast<const unsigned char *>(b);
  for (; n; n--, x++, y++)
    if (*x != *y) return *x - *y;
  return 0;
}

}  // extern "C"

namespace testefi {

EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;
EFI_RUNTIME_SERVICES *RT;
EFI_HANDLE self;

void init(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  self = image;
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
}

pool_buf::~pool_buf() {
  if (ptr) BS->FreePool(ptr);
}

EFI_STATUS locate(const EFI_GUID &guid, void **interface) {
  return BS->LocateProtocol(&guid, nullptr, interface);
}

const void *find_configuration_table(const EFI_GUID &guid) {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (efi_guid_equal(ST->ConfigurationTable[i].VendorGuid, guid)) return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}

}  // namespace testefi
