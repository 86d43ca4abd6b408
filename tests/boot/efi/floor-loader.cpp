// The least a loader must do to start a kernel, as the floor of the boot-overhead
// benchmark: it copies the kernel carried in its own ".kernel" section (appended by the
// image builder) into fresh pages, makes the copy visible to instruction fetch, exits boot
// services and enters the kernel at offset 0 with x0 = the firmware's device tree (0
// without one) and x1..x3 = 0. It prints nothing on the way; a failure is reported as
// "@@FLOOR <key> <status>" and the machine is shut down.
#include "efi/efi.h"
#include "lib/testefi.h"

namespace testefi {

namespace {

constexpr char KERNEL_SECTION[8] = {'.', 'k', 'e', 'r', 'n', 'e', 'l', 0};
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
constexpr UINTN PE_OFFSET_FIELD = 0x3c;
constexpr UINTN COFF_SECTION_COUNT = 6;
constexpr UINTN COFF_OPTIONAL_SIZE = 20;
constexpr UINTN COFF_HEADER_SIZE = 24;  // with the "PE\0\0" signature
constexpr UINTN SECTION_HEADER_SIZE = 40;
constexpr UINTN SECTION_VIRTUAL_SIZE = 8;
constexpr UINTN SECTION_VIRTUAL_ADDRESS = 12;

typedef void (*kernel_entry)(UINT64 dt, UINT64 x1, UINT64 x2, UINT64 x3);

template <typename T>
T read_at(const UINT8 *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The in-memory bytes of the named section of the loaded image at base.
EFI_STATUS find_section(const UINT8 *base, const char (&name)[8], const UINT8 **data, UINTN *size) {
  const UINT8 *pe = base + read_at<UINT32>(base + PE_OFFSET_FIELD);
  UINT16 count = read_at<UINT16>(pe + COFF_SECTION_COUNT);
  const UINT8 *section = pe + COFF_HEADER_SIZE + read_at<UINT16>(pe + COFF_OPTIONAL_SIZE);
  for (UINT16 i = 0; i < count; i++, section += SECTION_HEADER_SIZE) {
    bool same = true;
    for (UINTN c = 0; c < sizeof name; c++) same = same && section[c] == static_cast<UINT8>(name[c]);
    if (!same) continue;
    *data = base + read_at<UINT32>(section + SECTION_VIRTUAL_ADDRESS);
    *size = read_at<UINT32>(section + SECTION_VIRTUAL_SIZE);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS load_and_enter() {
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  EFI_STATUS s = BS->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&image));
  if (EFI_ERROR(s)) return report_status("FLOOR", "error-loaded-image", s);
  const UINT8 *kernel = nullptr;
  UINTN size = 0;
  s = find_section(static_cast<const UINT8 *>(image->ImageBase), KERNEL_SECTION, &kernel, &size);
  if (EFI_ERROR(s)) return report_status("FLOOR", "error-no-kernel-section", s);
  EFI_PHYSICAL_ADDRESS base = 0;
  s = BS->AllocatePages(AllocateAnyPages, EfiLoaderCode, efi_size_to_pages(size), &base);
  if (EFI_ERROR(s)) return report_status("FLOOR", "error-allocate", s);
  BS->CopyMem(reinterpret_cast<void *>(base), kernel, size);
  sync_caches(base, size);
  auto dt = reinterpret_cast<UINT64>(find_configuration_table(EFI_DTB_TABLE_GUID));
  s = exit_boot_services();
  if (EFI_ERROR(s)) return report_status("FLOOR", "error-exit-boot-services", s);
  reinterpret_cast<kernel_entry>(base)(dt, 0, 0, 0);
  return EFI_LOAD_ERROR;  // the kernel never returns
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  EFI_STATUS s = load_and_enter();
  print_framed_hex("FLOOR-END", "status", s);
  RT->ResetSystem(EfiResetShutdown, s, 0, nullptr);
  return s;
}

}  // namespace testefi
