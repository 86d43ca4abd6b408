// Loading, measuring and publishing the initrd.
#include "initrd.h"

#include "console.h"
#include "efi/device-path.h"
#include "efi/load-file.h"
#include "files.h"
#include "globals.h"
#include "measure.h"
#include "pages.h"

namespace tovak {

// The vendor media node marking the initrd's LoadFile2 handle, then the end node.
struct __attribute__((packed)) initrd_media_path {
  EFI_DEVICE_PATH_PROTOCOL vendor;
  EFI_GUID guid;
  EFI_DEVICE_PATH_PROTOCOL end;
};
// The firmware parses these bytes as a device path, so no padding may slip in: a 4-byte header and
// the 16-byte GUID make the vendor node's length of 20, and the 4-byte end node brings the total
// to 24.
static_assert(sizeof(initrd_media_path) == 24);

static constexpr initrd_media_path TOVAK_INITRD_MEDIA = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
    TOVAK_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, 0xff, {4, 0}},
};

EFI_STATUS initrd_from_loadfile2(initrd_range *out, UINT64 max_address) {
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<initrd_media_path *>(&TOVAK_INITRD_MEDIA));
  EFI_HANDLE handle = nullptr;
  EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
  // LocateDevicePath moves path past the node it matched, so both LoadFile calls below pass only
  // what remains, the end node. The local pointer moves; the constant itself is not written.
  EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (EFI_ERROR(status)) return status;
  status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&load_file);
  if (EFI_ERROR(status)) return status;

  UINTN size = 0;
  // A null buffer of size 0 can only ask for the length, which makes EFI_BUFFER_TOO_SMALL the one
  // good answer. Anything else, even success, becomes EFI_LOAD_ERROR.
  if (load_file->LoadFile(load_file, path, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  EFI_PHYSICAL_ADDRESS base = 0;
  status = pages_alloc(size, &base, max_address);
  if (EFI_ERROR(status)) return status;
  // LoadFile may change the count it is given; the separate copy keeps size equal to what
  // pages_alloc received, as pages_free needs.
  UINTN loaded = size;
  if (EFI_ERROR(load_file->LoadFile(load_file, path, false, &loaded, reinterpret_cast<void *>(base)))) {
    pages_free(size, base);
    return EFI_LOAD_ERROR;
  }
  // Written only after a complete load, so on an error the caller's range keeps its old value.
  out->base = base;
  out->size = size;
  return EFI_SUCCESS;
}

static EFI_STATUS install_initrd_table(const initrd_range &initrd, InitrdTable **out_table) {
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  void *pool = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(InitrdTable), &pool);
  if (EFI_ERROR(status)) return status;
  auto *table = static_cast<InitrdTable *>(pool);
  table->base = initrd.base;
  table->size = initrd.size;
  status = bs->InstallConfigurationTable(&TOVAK_EFI_INITRD_MEDIA_GUID, table);
  if (EFI_ERROR(status)) {
    bs->FreePool(table);
    return status;
  }
  if (out_table) *out_table = table;
  return EFI_SUCCESS;
}

// Common error exit that passes the status through. For a range still at {0, 0} pages_free does
// nothing, so it also serves loads that failed before yielding pages.
static EFI_STATUS initrd_failed(const initrd_range &initrd, EFI_STATUS status) {
  pages_free(initrd.size, initrd.base);
  stub_err("Failed to load initrd: 0x%lx\n", status);
  return status;
}

EFI_STATUS initrd_load_and_publish(EFI_LOADED_IMAGE_PROTOCOL *image, UINT64 soft_limit, UINT64 hard_limit,
                                   InitrdTable **out_table) {
  if (StubOptions.noinitrd) return EFI_SUCCESS;

  initrd_range initrd = {0, 0};
  EFI_STATUS status = initrd_from_loadfile2(&initrd, hard_limit);
  if (!EFI_ERROR(status)) {
    stub_info("Loaded initrd from TOVAK_EFI_INITRD_MEDIA_GUID device path\n");
  } else if (status == EFI_NOT_FOUND && image) {
    // Files are tried only after EFI_NOT_FOUND. A LoadFile2 provider that exists but fails is
    // reported as an error, not replaced by another initrd.
    status = load_option_files(image, INITRD_OPTION, INITRD_OPTION_BYTES, soft_limit, hard_limit, &initrd.base,
                               &initrd.size);
    // Both codes count as having no initrd: no table is installed and *out_table stays unwritten.
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (!EFI_ERROR(status)) stub_info("Loaded initrd from command line option\n");
  }
  if (EFI_ERROR(status)) return initrd_failed(initrd, status);

  // A failed measurement costs only this message; the initrd is still published.
  if (initrd.size != 0 && !EFI_ERROR(measure_tagged_buffer(initrd.base, initrd.size, MEASURE_INITRD)))
    stub_info("Measured initrd data into PCR 9\n");

  status = install_initrd_table(initrd, out_table);
  if (EFI_ERROR(status)) return initrd_failed(initrd, status);
  return EFI_SUCCESS;
}

}  // namespace tovak
