// Exit from boot services and the hand-over to the kernel.
#include "exit.h"

#include <libfdt.h>

#include "config.h"
#include "console.h"
#include "fdt-build.h"
#include "files.h"
#include "globals.h"
#include "memory.h"
#include "pages.h"
#include "zimg.h"

namespace tovak {

// Takes the machine out of firmware boot services and into the kernel. Control runs from
// handoff_to_kernel through choosing and building the device tree to exit_boot_services_with_map,
// which hands the final memory map to a callback. ExitCallbackContext carries the buffers in and
// the map and entry count back out. The tree and the runtime map are allocated before the final
// map is read, because an allocation changes the map and makes its key stale. After the exit only
// runtime services and plain memory access remain.
static constexpr UINT64 NO_LIMIT = ~0ULL;
static constexpr UINT64 VIRTUAL_START_INVALID = ~0ULL;

// Can run twice for one exit, so it overwrites the results of an earlier run. The tree was built
// with full-size placeholders, which lets the second run patch it without allocating.
EFI_STATUS exit_boot_callback(MemoryMapRecord *map, ExitCallbackContext *context) {
  context->memory_map = map;
  EFI_STATUS status = build_runtime_virtmap(map->descriptors(), map->memory_map_size, map->descriptor_size,
                                            context->runtime_map, context->runtime_capacity,
                                            &context->runtime_entry_count);
  if (EFI_ERROR(status)) return status;
  return chosen_write_memmap(reinterpret_cast<void *>(context->new_fdt), map);
}

EFI_STATUS exit_boot_services_with_map(EFI_HANDLE image, ExitCallbackContext *context, exit_callback callback) {
  // Comes before the map is read, so that any change it causes is already in the map.
  if (StubOptions.disable_early_pci_dma) pci_bridges_stop_dma();
  MemoryMapRecord *map = nullptr;
  EFI_STATUS status = fetch_memory_map(&map, true);
  if (EFI_ERROR(status)) return status;
  status = callback(map, context);
  // Boot services still work here. The table is withdrawn before the record it refers to is freed.
  if (EFI_ERROR(status)) {
    ST->BootServices->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
    ST->BootServices->FreePool(map);
    return status;
  }
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  // The key tells the firmware which state of the map the caller has seen; a stale one is answered
  // with EFI_INVALID_PARAMETER, the only status that leads to the retry.
  status = bs->ExitBootServices(image, map->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed since it was read: read it once more into the same record, with no
  // allocation in between, and try again.
  status = refetch_memory_map(map);
  if (EFI_ERROR(status)) return status;
  // The new map can differ in size and entries, so the virtual map and the /chosen values are made
  // again from it.
  status = callback(map, context);
  if (EFI_ERROR(status)) return status;
  return bs->ExitBootServices(image, map->map_key);
}

// Plain substring search without word boundaries: "quiet dtb=a" and "xdtb=a" both contain "dtb=".
static bool contains(const char *text, const char *word) {
  UINTN n = strlen(word);
  for (; *text; text++)
    if (strncmp(text, word, n) == 0) return true;
  return false;
}

// Steps by the firmware's descriptor size, which may exceed the size of the struct. A zero size
// skips the loop instead of spinning, and an incomplete descriptor at the end is left alone.
static void invalidate_runtime_virtual_addresses(MemoryMapRecord *map) {
  for (UINTN off = 0; map->descriptor_size && off + map->descriptor_size <= map->memory_map_size;
       off += map->descriptor_size) {
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map->descriptors()) + off);
    if (d->Attribute & EFI_MEMORY_RUNTIME) d->VirtualStart = VIRTUAL_START_INVALID;
  }
}

// The source tree: a "dtb=" file when Secure Boot is off, else the firmware's table.
struct source_tree {
  // NULL makes build_fdt start from an empty tree.
  const void *fdt = nullptr;
  UINT64 size = 0;
  // Set when the tree lies in pages loaded here, which must be freed on failure; the firmware's
  // table is not ours to free.
  bool from_files = false;
};

static EFI_STATUS choose_source_tree(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *cmdline,
                                     source_tree *out) {
  // Only a definite "disabled" lets a file in; every other mode takes the else branch, which
  // merely prints a notice.
  if (secure_boot_mode() == SECURE_BOOT_DISABLED) {
    EFI_PHYSICAL_ADDRESS addr = 0;
    UINT64 size = 0;
    EFI_STATUS status =
        load_option_files(loaded_image, DTB_OPTION, DTB_OPTION_BYTES, NO_LIMIT, NO_LIMIT, &addr, &size);
    if (status == EFI_SUCCESS) {
      *out = {reinterpret_cast<const void *>(addr), size, true};
    } else if (status != EFI_NOT_READY) {
      // EFI_NOT_READY means that no file data was named and is no error. Any other failure stops
      // the boot rather than falling back to another tree.
      stub_err("Failed to load device tree!\n");
      return status;
    }
  } else if (cmdline && contains(cmdline, "dtb=")) {
    stub_err("Ignoring DTB from command line.\n");
  }

  if (out->from_files) {
    stub_info("Using DTB from command line\n");
  } else if ((out->fdt = firmware_fdt_lookup(&out->size))) {
    stub_info("Using DTB from configuration table\n");
  } else {
    stub_info("Generating empty DTB\n");
  }
  return EFI_SUCCESS;
}

// Owns the new tree's pages until the exit succeeds: each failure after the allocation frees them,
// and every cause is reported as EFI_LOAD_ERROR.
static EFI_STATUS build_and_exit(EFI_HANDLE image, const source_tree &source, const char *cmdline,
                                 ExitCallbackContext *context) {
  EFI_PHYSICAL_ADDRESS fdt = 0;
  stub_info("Exiting boot services...\n");
  if (EFI_ERROR(pages_alloc(NEW_FDT_SIZE, &fdt, NO_LIMIT))) {
    stub_err("Unable to allocate memory for new device tree.\n");
    return EFI_LOAD_ERROR;
  }
  if (EFI_ERROR(build_fdt(source.fdt, source.size, reinterpret_cast<void *>(fdt), cmdline))) {
    stub_err("Unable to construct new device tree.\n");
    pages_free(NEW_FDT_SIZE, fdt);
    return EFI_LOAD_ERROR;
  }
  context->new_fdt = fdt;
  if (EFI_ERROR(exit_boot_services_with_map(image, context, exit_boot_callback))) {
    stub_err("Exit boot services failed.\n");
    pages_free(NEW_FDT_SIZE, fdt);
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_with_new_fdt(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT64 *out_fdt,
                                  const char *cmdline) {
  ExitCallbackContext context = {};
  UINTN desc_size = 0;
  UINT32 desc_ver = 0;
  // With novamap the runtime map stays NULL and SetVirtualAddressMap is skipped at the end.
  if (!StubOptions.novamap) {
    EFI_STATUS status = alloc_runtime_map(&context.runtime_map, &context.runtime_capacity, &desc_size, &desc_ver);
    if (EFI_ERROR(status)) {
      stub_err("Unable to retrieve UEFI memory map.\n");
      return status;
    }
  }

  source_tree source;
  EFI_STATUS status = choose_source_tree(loaded_image, cmdline, &source);
  if (!EFI_ERROR(status)) status = build_and_exit(image, source, cmdline, &context);
  if (EFI_ERROR(status)) {
    if (source.from_files) pages_free(source.size, EFI_PHYSICAL_ADDRESS(UINTN(source.fdt)));
    if (context.runtime_map) ST->BootServices->FreePool(context.runtime_map);
    return EFI_LOAD_ERROR;
  }

  // Boot services are gone: nothing prints and nothing fails from here on.
  *out_fdt = context.new_fdt;
  if (StubOptions.novamap) return EFI_SUCCESS;
  // The size is in bytes: 5 entries of 48 bytes give 240. The count is widened before the
  // multiplication.
  status = ST->RuntimeServices->SetVirtualAddressMap(UINTN(context.runtime_entry_count) * desc_size, desc_size,
                                                     desc_ver, context.runtime_map);
  // It is too late to return an error, so the kernel learns of it through the marked descriptors
  // in the map that /chosen points to.
  if (EFI_ERROR(status)) invalidate_runtime_virtual_addresses(context.memory_map);
  return EFI_SUCCESS;
}

EFI_STATUS handoff_to_kernel(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT64 kernel,
                             const char *cmdline) {
  UINT64 fdt = 0;
  EFI_STATUS status = exit_boot_with_new_fdt(image, loaded_image, &fdt, cmdline);
  // The tree was packed, so its total size is the used length and not the 2 MiB buffer. The error
  // message below relies on jump_to_kernel not returning.
  if (!EFI_ERROR(status)) jump_to_kernel(kernel, fdt, fdt_totalsize(reinterpret_cast<const void *>(fdt)));
  stub_err("Failed to update FDT and exit boot services\n");
  return status;
}

}  // namespace tovak
