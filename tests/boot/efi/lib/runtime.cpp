// The globals of the helpers and the few firmware look-ups they share. The C memory
// functions come from tests/boot/libc/string.c.
#include "testefi.h"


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
