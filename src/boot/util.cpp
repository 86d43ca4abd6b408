// Allocation helpers, configuration-table lookup and EFI variable access.
#include "boot/util.h"

namespace mirvane {

EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

constexpr UINT32 STRING_VARIABLE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void *xmalloc(size_t size) {
  void *p = nullptr;
  ASSERT(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
  return p;
}

void *xmalloc_multiply(size_t n, size_t size) {
  ASSERT(MUL_ASSIGN_SAFE(&size, n));
  return xmalloc(size);
}

void *xrealloc(void *p, size_t old_size, size_t new_size) {
  ASSERT(p || old_size == 0);
  void *t = xmalloc(new_size);
  size_t keep = old_size < new_size ? old_size : new_size;
  if (keep > 0) {
    ASSERT(p);
    memcpy(t, p, keep);
  }
  free(p);
  return t;
}

void free(void *p) {
  if (p) BS->FreePool(p);
}

Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                    EFI_PHYSICAL_ADDRESS start) {
  EFI_PHYSICAL_ADDRESS addr = start;
  ASSERT(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
  return {addr, n_pages};
}

static void release_unaligned(EFI_PHYSICAL_ADDRESS addr, size_t unaligned_pages) {
  if (unaligned_pages == 0) return;
  ASSERT(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);
}

Pages xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                            size_t alignment, EFI_PHYSICAL_ADDRESS start) {
  ASSERT(ISPOWEROF2(alignment));
  if (alignment <= EFI_PAGE_SIZE) {
    EFI_PHYSICAL_ADDRESS aligned = start;
    ASSERT(BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS);
    return {aligned, n_pages};
  }

  // Over-allocate by the alignment, then give back the head before the aligned start and
  // the tail after the n_pages the caller keeps.
  size_t extra = efi_size_to_pages(alignment);
  size_t total_pages = n_pages;
  ASSERT(INC_SAFE(&total_pages, extra));
  EFI_PHYSICAL_ADDRESS addr = start;
  ASSERT(BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS aligned = align_up(addr, alignment);
  size_t head = efi_size_to_pages(aligned - addr);
  release_unaligned(addr, head);
  release_unaligned(aligned + n_pages * EFI_PAGE_SIZE, extra - head);
  return {aligned, n_pages};
}

void *config_table_lookup(const EFI_GUID *guid) {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (memcmp(&ST->ConfigurationTable[i].VendorGuid, guid, sizeof(EFI_GUID)) == 0)
      return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}

EFI_STATUS efivar_write_str16(const EFI_GUID *vendor, const char16_t *name, const char16_t *value) {
  size_t size = value ? (strlen16(value) + 1) * sizeof(char16_t) : 0;
  return RT->SetVariable(name, vendor, STRING_VARIABLE_ATTRIBUTES, size, value);
}

EFI_STATUS efivar_read_raw(const EFI_GUID *vendor, const char16_t *name, uint32_t *ret_attributes,
                           void **ret_data, size_t *ret_size) {
  UINTN size = 0;
  EFI_STATUS status = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS) {  // exists and is empty
    if (ret_attributes) *ret_attributes = 0;
    if (ret_data) *ret_data = nullptr;
    if (ret_size) *ret_size = 0;
    return EFI_SUCCESS;
  }
  if (status != EFI_BUFFER_TOO_SMALL) return status;

  pool_ptr<void> buf(xmalloc(size));
  uint32_t attributes = 0;
  status = RT->GetVariable(name, vendor, ret_attributes ? &attributes : nullptr, &size, buf.get());
  if (status != EFI_SUCCESS) return status;

  if (ret_attributes) *ret_attributes = attributes;
  if (ret_size) *ret_size = size;
  if (ret_data) *ret_data = buf.release();
  return EFI_SUCCESS;
}

}  // namespace mirvane
