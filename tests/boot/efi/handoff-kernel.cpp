// A stand-in for the embedded kernel image: an EFI application that reports what the
// hand-off gave it, as framed lines "@@KERNEL <key> <value>": its loaded image (base,
// size, file path, load options), where its entry point lies, the initrd it pulls through
// LoadFile2 on the initrd media path, the device-tree and ACPI configuration tables it
// finds (their addresses, 0 when absent), and the memory-attribute calls a recording
// protocol saw so far ("@@KMEMATTR <kind> <base> <length> <attributes>"). Then it powers
// the machine off, unless its load options contain "fail-start": it then returns
// EFI_ABORTED, as a kernel that could not start.
// It holds no absolute addresses, so it links without base relocations.
#include "efi/dt-fixup.h"
#include "efi/efi.h"
#include "efi/load-file.h"
#include "handoff-memattr.h"
#include "lib/testefi.h"

namespace testefi {

extern "C" void efi_main_address();

namespace {

// The initrd's vendor media device path: vendor GUID 5568e427-68fc-4f3d-ac74-ca555231cc68.
constexpr UINT8 INITRD_MEDIA_PATH[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                         0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
constexpr UINTN INITRD_REPORT_MAX = 256;
constexpr EFI_GUID ACPI_20_TABLE_GUID = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};

UINTN device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(dp);
  UINTN size = 0;
  for (int nodes = 0; nodes < 16; nodes++) {
    UINTN len = p[size + 2] | (p[size + 3] << 8);
    if (len < 4) return size;
    size += len;
    if (p[size - len] == 0x7f && p[size - len + 1] == 0xff) return size;
  }
  return size;
}

bool options_contain(const EFI_LOADED_IMAGE_PROTOCOL *li, const char *word) {
  if (!li->LoadOptions) return false;
  const CHAR16 *s = static_cast<const CHAR16 *>(li->LoadOptions);
  UINTN n = li->LoadOptionsSize / 2;
  for (UINTN i = 0; i < n; i++) {
    UINTN k = 0;
    while (word[k] && i + k < n && s[i + k] == CHAR16(word[k])) k++;
    if (!word[k]) return true;
  }
  return false;
}

void report_loaded_image(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *li) {
  print_framed_hex("KERNEL", "image-handle", reinterpret_cast<UINT64>(image));
  print_framed_hex("KERNEL", "parent-handle", reinterpret_cast<UINT64>(li->ParentHandle));
  print_framed_hex("KERNEL", "image-base", reinterpret_cast<UINT64>(li->ImageBase));
  print_framed_hex("KERNEL", "image-size", li->ImageSize);
  print_framed_hex("KERNEL", "entry", reinterpret_cast<UINT64>(&efi_main_address));
  print_framed_hex("KERNEL", "load-options-size", li->LoadOptionsSize);
  print("@@KERNEL load-options ");
  if (li->LoadOptions) print_bytes_hex(li->LoadOptions, li->LoadOptionsSize);
  print("\n@@KERNEL file-path ");
  if (li->FilePath) print_bytes_hex(li->FilePath, device_path_size(li->FilePath));
  print("\n");
}

void report_initrd() {
  EFI_DEVICE_PATH_PROTOCOL *path =
      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(INITRD_MEDIA_PATH));
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (EFI_ERROR(s)) {
    report_status("KERNEL", "initrd-status", s);
    return;
  }
  EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
  s = BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void **>(&lf));
  if (EFI_ERROR(s)) {
    report_status("KERNEL", "initrd-status", s);
    return;
  }
  UINTN size = 0;
  s = lf->LoadFile(lf, path, false, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) {
    report_status("KERNEL", "initrd-status", s);
    return;
  }
  pool_buf buf;
  s = BS->AllocatePool(EfiLoaderData, size, &buf.ptr);
  if (EFI_ERROR(s)) return;
  s = lf->LoadFile(lf, path, false, &size, buf.ptr);
  report_status("KERNEL", "initrd-status", s);
  print_framed_hex("KERNEL", "initrd-size", size);
  print("@@KERNEL initrd ");
  print_bytes_hex(buf.ptr, size < INITRD_REPORT_MAX ? size : INITRD_REPORT_MAX);
  print("\n");
}

void report_table(const char *key, const EFI_GUID &guid) {
  print_framed_hex("KERNEL", key, reinterpret_cast<UINT64>(find_configuration_table(guid)));
}

void report_memory_attributes() {
  memattr_recorder *rec = nullptr;
  if (EFI_ERROR(locate(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, reinterpret_cast<void **>(&rec)))) return;
  if (rec->magic != MEMATTR_RECORDER_MAGIC) return;
  print_memattr_log("KMEMATTR", *rec);
}

}  // namespace

// Its address stands for where the kernel's code runs.
extern "C" void efi_main_address() {}

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  print_framed("KERNEL-BEGIN", "handoff-kernel");
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  EFI_STATUS s = BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&li));
  if (EFI_ERROR(s)) return report_status("KERNEL", "error-loaded-image", s);
  report_loaded_image(image, li);
  report_initrd();
  report_table("device-tree-table", EFI_DTB_TABLE_GUID);
  report_table("acpi-table", ACPI_20_TABLE_GUID);
  report_memory_attributes();
  if (options_contain(li, "fail-start")) {
    print_framed("KERNEL-END", "return");
    return EFI_ABORTED;
  }
  print_framed("KERNEL-END", "shutdown");
  RT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace testefi
