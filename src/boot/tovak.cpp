// The kernel hand-off: header checks, the choice between the firmware's image loader
// and our own, the own loader (section copy, NX marking, the patched loaded-image record),
// the initrd registration around the start, and the clean-up after a failed start.
#include "boot/tovak.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/initrd.h"
#include "boot/pe.h"
#include "boot/secure-boot.h"
#include "efi/device-path.h"

namespace mirvane {

namespace {

#pragma pack(push, 1)
struct KernelDevicePath {
  MEMMAP_DEVICE_PATH memmap;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)
static_assert(sizeof(KernelDevicePath) == 28);

struct KernelInfo {
  uint32_t entry_point;
  uint32_t compat_entry_point;
  uint32_t size_of_image;
  uint32_t section_alignment;
};

// The memory-mapped path the kernel is loaded "from" on both ways.
EFI_DEVICE_PATH *kernel_device_path_new(const iovec &kernel) {
  KernelDevicePath *dp = xnew<KernelDevicePath>();
  uint64_t start = reinterpret_cast<uint64_t>(kernel.iov_base);
  *dp = KernelDevicePath{
      .memmap =
          {
              .Header = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {sizeof(MEMMAP_DEVICE_PATH), 0}},
              .MemoryType = EfiLoaderData,
              .StartingAddress = start,
              .EndingAddress = start + kernel.iov_len - 1,
          },
      .end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}},
  };
  return reinterpret_cast<EFI_DEVICE_PATH *>(dp);
}

bool protocol_present(const EFI_GUID *guid) {
  void *interface = nullptr;
  return !EFI_ERROR(BS->LocateProtocol(guid, nullptr, &interface));
}

// The firmware loads the kernel only under Secure Boot with shim involved: its image
// loader, or its lock protocol with both security protocols there for the override.
bool use_firmware_loader() {
  if (!secure_boot_is_enabled()) return false;
  if (shim_loader_present()) return true;
  if (!shim_lock_present()) return false;
  return protocol_present(&EFI_SECURITY_ARCH_PROTOCOL_GUID) && protocol_present(&EFI_SECURITY2_ARCH_PROTOCOL_GUID);
}

// The kernel's load options are exactly the settled command line. Without one it gets
// none: options left in the record (the stub's own, or a loader's) were never settled or
// measured, and the kernel image would take them as its command line.
void hand_over_command_line(EFI_LOADED_IMAGE_PROTOCOL *record, const char16_t *cmdline) {
  record->LoadOptions = const_cast<char16_t *>(cmdline);
  record->LoadOptionsSize = cmdline ? uint32_t((strlen16(cmdline) + 1) * sizeof(char16_t)) : 0;
}

// ---- own loader ------------------------------------------------------------------------

// The bound checks of one section, in the order they are made, with the message each
// failure is reported with. All arithmetic is 32-bit, as the header fields are.
struct SectionBounds {
  uint32_t virtual_address, virtual_size, raw_size, raw_pointer, size_of_image;
  size_t file_size;
};

const char *section_bounds_error(const SectionBounds &s) {
  uint32_t end;
  if (__builtin_add_overflow(s.virtual_address, s.raw_size, &end))
    return "Invalid PE section, SizeOfRawData + VirtualAddress, overflows";
  if (end > s.size_of_image) return "Section would write outside of memory";
  if (s.raw_size > s.virtual_size) return "Invalid PE section, raw data size is greater than virtual size";
  if (__builtin_add_overflow(s.virtual_address, s.virtual_size, &end))
    return "Invalid PE section, VirtualSize + VirtualAddress overflows";
  if (end > s.size_of_image) return "Section virtual size would write outside of memory";
  if (__builtin_add_overflow(s.raw_pointer, s.raw_size, &end))
    return "Invalid PE section, PointerToRawData + SizeOfRawData overflows";
  if (end > s.file_size) return "Invalid PE section, raw data extends outside of file";
  return nullptr;
}

// The code sections made read-only and executable so far: undone, then freed, when the
// owner goes out of scope (the kernel never returned to us on success).
struct MarkedRanges {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto = nullptr;
  NxSection *ranges = nullptr;
  size_t n_ranges = 0;

  MarkedRanges() = default;
  MarkedRanges(const MarkedRanges &) = delete;
  MarkedRanges &operator=(const MarkedRanges &) = delete;
  ~MarkedRanges() {
    for (size_t i = 0; i < n_ranges; i++) memory_mark_rw_nx(memory_proto, ranges + i);
    free(ranges);
  }
  // Records the range before marking it, so a half-marked section is undone too.
  EFI_STATUS mark(uint64_t address, uint64_t size) {
    ranges = static_cast<NxSection *>(
        xrealloc(ranges, n_ranges * sizeof(NxSection), (n_ranges + 1) * sizeof(NxSection)));
    ranges[n_ranges] = NxSection{.address = address, .size = size};
    return memory_mark_ro_x(memory_proto, ranges + n_ranges++);
  }
};

struct PagesOwner {
  Pages pages;
  explicit PagesOwner(Pages p) : pages(p) {}
  PagesOwner(const PagesOwner &) = delete;
  PagesOwner &operator=(const PagesOwner &) = delete;
  ~PagesOwner() { (void)BS->FreePages(pages.addr, pages.n_pages); }
};

// Copies one section into the pages and marks it when it is code. A bound failure leaves
// its message in *ret_message; a marking failure has logged its own.
EFI_STATUS load_section(const IMAGE_SECTION_HEADER &h, const iovec &kernel, uint32_t size_of_image,
                        uint64_t pages, MarkedRanges *marked, const char **ret_message) {
  if (h.PointerToRelocations != 0) {
    *ret_message = "Inner kernel image contains sections with relocations, which we do not support.";
    return EFI_LOAD_ERROR;
  }
  if (h.SizeOfRawData == 0) return EFI_SUCCESS;
  const char *error = section_bounds_error(SectionBounds{
      .virtual_address = h.VirtualAddress,
      .virtual_size = h.VirtualSize,
      .raw_size = h.SizeOfRawData,
      .raw_pointer = h.PointerToRawData,
      .size_of_image = size_of_image,
      .file_size = kernel.iov_len,
  });
  if (error) {
    *ret_message = error;
    return EFI_LOAD_ERROR;
  }

  uint8_t *dest = reinterpret_cast<uint8_t *>(pages + h.VirtualAddress);
  memcpy(dest, static_cast<const uint8_t *>(kernel.iov_base) + h.PointerToRawData, h.SizeOfRawData);
  memset(dest + h.SizeOfRawData, 0, h.VirtualSize - h.SizeOfRawData);

  if (marked->memory_proto && (h.Characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE)))
    return marked->mark(pages + h.VirtualAddress, h.VirtualSize);
  return EFI_SUCCESS;
}

// Restores the parent's loaded-image record when the kernel is done with it.
struct LoadedImagePatch {
  EFI_LOADED_IMAGE_PROTOCOL *record;
  EFI_LOADED_IMAGE_PROTOCOL saved;
  void restore() { *record = saved; }
};

// Presents the kernel as the stub's own image: its path, its pages and the command line.
// Everything else of the record stays.
void present_kernel_as_parent(EFI_LOADED_IMAGE_PROTOCOL *record, EFI_DEVICE_PATH *device_path, uint64_t pages,
                              uint32_t size_of_image, const char16_t *cmdline) {
  record->FilePath = device_path;
  record->ImageBase = reinterpret_cast<void *>(pages);
  record->ImageSize = size_of_image;
  hand_over_command_line(record, cmdline);
}

// Copies (and marks) every section; a bound failure leaves its message in *ret_message.
EFI_STATUS load_sections(const IMAGE_SECTION_HEADER *sections, size_t n_sections, const iovec &kernel,
                         uint32_t size_of_image, uint64_t pages, MarkedRanges *marked, const char **ret_message) {
  for (size_t i = 0; i < n_sections; i++) {
    EFI_STATUS status = load_section(sections[i], kernel, size_of_image, pages, marked, ret_message);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// The memory attribute protocol when the kernel asks for NX protection (NULL when it
// does not); *ret stays NULL when the lookup fails.
EFI_STATUS memory_attribute_protocol_for(const void *kernel_base, EFI_MEMORY_ATTRIBUTE_PROTOCOL **ret) {
  if (!pe_kernel_check_nx_compat(kernel_base)) return EFI_SUCCESS;
  void *proto = nullptr;
  EFI_STATUS status = BS->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &proto);
  if (EFI_ERROR(status)) return status;
  *ret = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL *>(proto);
  return EFI_SUCCESS;
}

// Calls the native entry point, else the compat one; with neither nothing runs.
EFI_STATUS enter_kernel(const KernelInfo &info, uint64_t pages, EFI_HANDLE parent_image) {
  if (info.entry_point != 0) return kernel_entry_call(pages + info.entry_point, parent_image, ST);
  if (info.compat_entry_point != 0) return kernel_entry_call(pages + info.compat_entry_point, parent_image, ST);
  return EFI_SUCCESS;
}

} // namespace

bool validate_payload(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                      size_t file_size) {
  ASSERT(ctx);
  const PayloadValidationContext *payload = static_cast<const PayloadValidationContext *>(ctx);
  if (device_path != payload->device_path) return false;
  return !file_buffer || (file_buffer == payload->addr && file_size == payload->len);
}

EFI_STATUS memory_mark_ro_x(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, const NxSection *nx_section) {
  ASSERT(memory_proto);
  EFI_STATUS status =
      memory_proto->SetMemoryAttributes(memory_proto, nx_section->address, nx_section->size, EFI_MEMORY_RO);
  if (EFI_ERROR(status)) return log_error_status(status, "Cannot make kernel image read-only: %m");
  status = memory_proto->ClearMemoryAttributes(memory_proto, nx_section->address, nx_section->size, EFI_MEMORY_XP);
  if (EFI_ERROR(status)) return log_error_status(status, "Cannot make kernel image executable: %m");
  return EFI_SUCCESS;
}

void memory_mark_rw_nx(EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto, const NxSection *nx_section) {
  ASSERT(nx_section);
  EFI_STATUS status =
      memory_proto->SetMemoryAttributes(memory_proto, nx_section->address, nx_section->size, EFI_MEMORY_XP);
  if (EFI_ERROR(status)) {
    log_error_status(status, "Cannot make kernel image non-executable: %m");
    return;
  }
  status = memory_proto->ClearMemoryAttributes(memory_proto, nx_section->address, nx_section->size, EFI_MEMORY_RO);
  if (EFI_ERROR(status)) log_error_status(status, "Cannot make kernel image writable: %m");
}

EFI_STATUS load_via_boot_services(EFI_HANDLE parent_image, const iovec &kernel, EFI_DEVICE_PATH *kernel_device_path,
                                  const char16_t *cmdline, const iovec &initrd, uint32_t compat_entry_point) {
  PayloadValidationContext context = {
      .addr = kernel.iov_base,
      .len = kernel.iov_len,
      .device_path = kernel_device_path,
  };
  if (!shim_loader_present() && secure_boot_is_enabled()) security_override_install(validate_payload, &context);
  EFI_HANDLE kernel_image = nullptr;
  EFI_STATUS status =
      BS->LoadImage(false, parent_image, kernel_device_path, kernel.iov_base, kernel.iov_len, &kernel_image);
  if (!shim_loader_present()) security_override_uninstall();
  if (EFI_ERROR(status)) {
    log_error_status(EFI_LOAD_ERROR, "Error loading inner kernel with shim: %m");
    if (kernel_image) (void)BS->UnloadImage(kernel_image);
    return EFI_LOAD_ERROR;
  }
  scope_exit unload([&] { (void)BS->UnloadImage(kernel_image); });

  EFI_LOADED_IMAGE_PROTOCOL *kernel_loaded_image = nullptr;
  status = BS->HandleProtocol(kernel_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                              reinterpret_cast<void **>(&kernel_loaded_image));
  if (EFI_ERROR(status))
    return log_error_status(EFI_LOAD_ERROR, "Error getting kernel image from protocol from shim: %m");

  hand_over_command_line(kernel_loaded_image, cmdline);

  EFI_HANDLE initrd_handle = nullptr;
  if (iovec_is_set(initrd)) {
    status = initrd_register(initrd, &initrd_handle);
    if (EFI_ERROR(status)) {
      log_error_status(status, "Error registering initrd: %m");
      initrd_unregister(initrd_handle);
      return status;
    }
  }

  pre_handover_log_pause();
  status = BS->StartImage(kernel_image, nullptr, nullptr);
  if (status == EFI_UNSUPPORTED && compat_entry_point != 0)
    status = kernel_entry_call(reinterpret_cast<uint64_t>(kernel_loaded_image->ImageBase) + compat_entry_point,
                               kernel_image, ST);

  log_error_status(status, "Error starting kernel image with shim: %m");
  initrd_unregister(initrd_handle);
  return status;
}

EFI_STATUS tovak_exec(EFI_HANDLE parent_image, const char16_t *cmdline, const iovec &kernel, const iovec &initrd) {
  ASSERT(parent_image);
  ASSERT(iovec_is_set(kernel));
  ASSERT(iovec_is_valid(initrd));

  KernelInfo info;
  EFI_STATUS status = pe_kernel_info(kernel.iov_base, kernel.iov_len, &info.entry_point, &info.compat_entry_point,
                                     &info.size_of_image, &info.section_alignment);
  if (EFI_ERROR(status)) return log_error_status(status, "Bad kernel image: %m");

  EFI_LOADED_IMAGE_PROTOCOL *parent_loaded_image = nullptr;
  status = BS->HandleProtocol(parent_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                              reinterpret_cast<void **>(&parent_loaded_image));
  if (EFI_ERROR(status)) return log_error_status(status, "Cannot get parent loaded image: %m");

  pool_ptr<EFI_DEVICE_PATH> device_path(kernel_device_path_new(kernel));
  if (use_firmware_loader())
    return load_via_boot_services(parent_image, kernel, device_path.get(), cmdline, initrd, info.compat_entry_point);

  // The own loader.
  status = pe_kernel_check_no_relocation(kernel.iov_base);
  if (EFI_ERROR(status)) return status;
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto = nullptr;
  status = memory_attribute_protocol_for(kernel.iov_base, &memory_proto);
  if (EFI_ERROR(status))
    log_debug_status(status, "No EFI_MEMORY_ATTRIBUTE_PROTOCOL found, skipping NX_COMPAT support.");

  const IMAGE_SECTION_HEADER *sections = nullptr;
  size_t n_sections = 0;
  status = pe_section_table_from_base(kernel.iov_base, kernel.iov_len, &sections, &n_sections, nullptr);
  if (EFI_ERROR(status)) return log_error_status(EFI_LOAD_ERROR, "Cannot read sections: %m");

  PagesOwner pages{xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, efi_size_to_pages(info.size_of_image),
                                         info.section_alignment)};
  // Declared after the pages: the marks are undone before the pages are freed.
  MarkedRanges marked;
  marked.memory_proto = memory_proto;

  const char *message = nullptr;
  status = load_sections(sections, n_sections, kernel, info.size_of_image, pages.pages.addr, &marked, &message);
  if (EFI_ERROR(status)) return message ? log_error_status(status, "%s", message) : status;

  LoadedImagePatch patch = {.record = parent_loaded_image, .saved = *parent_loaded_image};
  present_kernel_as_parent(parent_loaded_image, device_path.get(), pages.pages.addr, info.size_of_image, cmdline);

  EFI_HANDLE initrd_handle = nullptr;
  if (iovec_is_set(initrd)) {
    status = initrd_register(initrd, &initrd_handle);
    if (EFI_ERROR(status)) {
      patch.restore();
      log_error_status(status, "Error registering initrd: %m");
      initrd_unregister(initrd_handle);
      return status;
    }
  }

  pre_handover_log_pause();
  status = enter_kernel(info, pages.pages.addr, parent_image);
  patch.restore();
  log_error_status(status, "Error starting kernel image: %m");
  initrd_unregister(initrd_handle);
  return status;
}

} // namespace mirvane
