// The main flow of tovak after decompression.
#include "main.h"

#include "config.h"
#include "console.h"
#include "display-info.h"
#include "eventlog.h"
#include "exit.h"
#include "globals.h"
#include "gop.h"
#include "initrd.h"
#include "random-seed.h"
#include "smbios.h"

namespace tovak {

// Runs the last stage before the kernel starts: it gathers display data, loads the initrd,
// installs a random seed and an empty reservation list, then hands over. stub_main fixes the
// order, and apply_runtime_properties reports through the shared StubOptions, so it has to run
// before the handoff. Failures in the display, initrd, seed and reservation steps do not stop the
// boot.
constexpr EFI_GUID MEMRESERVE_TABLE_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// The head of the kernel's memory-reservation list, published empty.
struct MemreserveEntry {
  UINT32 size;
  UINT32 count;
  UINT64 next;
};
static_assert(sizeof(MemreserveEntry) == 16);

static constexpr UINT64 NO_LIMIT = ~0ULL;
static constexpr UINT64 INITRD_WINDOW_ALIGN = 0x40000000;   // 1 GiB
static constexpr UINT64 INITRD_WINDOW_SIZE = 0x800000000000;  // 2^47

void apply_runtime_properties() {
  auto *props = static_cast<const EFI_RT_PROPERTIES_TABLE *>(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
  // A missing table leaves novamap as it was; the flag is only ever set here, never cleared.
  if (props && !(props->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)) StubOptions.novamap = 1;
}

static void install_memreserve() {
  void *pool = nullptr;
  if (EFI_ERROR(ST->BootServices->AllocatePool(EfiLoaderData, sizeof(MemreserveEntry), &pool))) {
    stub_err("Failed to allocate memreserve entry!\n");
    return;
  }
  auto *entry = static_cast<MemreserveEntry *>(pool);
  // Pool memory arrives uninitialised, so the empty list has to be written out field by field.
  entry->size = 0;
  entry->count = 0;
  entry->next = 0;
  if (EFI_ERROR(ST->BootServices->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, entry)))
    stub_err("Failed to install memreserve config table!\n");
}

EFI_STATUS stub_main(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT64 kernel, char *cmdline) {
  check_vamap_quirk();
  DisplayInfo *display = display_info_create();
  if (display && EFI_ERROR(gop_fill_display_info(display, nullptr))) {
    display_info_free(display);
    // Keeps the call at the end from freeing the same record twice.
    display = nullptr;
  }
  eventlog_locate();
  // Rounds the kernel address down to 1 GiB and adds the window: a kernel at 0x48200000 gives
  // 0x40000000 + 0x800000000000 = 0x800040000000.
  UINT64 hard_limit = (kernel & ~(INITRD_WINDOW_ALIGN - 1)) + INITRD_WINDOW_SIZE;
  (void)initrd_load_and_publish(loaded_image, NO_LIMIT, hard_limit, nullptr);
  (void)install_random_seed();
  apply_runtime_properties();
  install_memreserve();
  EFI_STATUS status = handoff_to_kernel(image, loaded_image, kernel, cmdline);
  display_info_free(display);
  return status;
}

}  // namespace tovak
