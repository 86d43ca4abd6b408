// The combination of the initrd pieces into one page run, and the initrd's LoadFile2
// publication: registration with eviction of earlier publishers, withdrawal, and the
// LoadFile service the kernel image calls.
#include "boot/initrd.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"

namespace mirvane {

// The length fields are stored low byte first: 20 for the vendor node (4 header bytes and a
// 16-byte GUID) and 4 for the end node, 24 bytes together.
const InitrdMediaDevicePath TOVAK_INITRD_MEDIA = {
    .vendor =
        {
            .Header = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
            .Guid = TOVAK_EFI_INITRD_MEDIA_GUID,
        },
    .end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}},
};

namespace {

// Each failed attempt evicts one publisher, so this bounds how many are removed before
// initrd_register gives up.
constexpr unsigned INITRD_REGISTER_ATTEMPTS = 16;
// Linux expects each cpio archive in a concatenated initrd to start at a multiple of 4 and skips
// zero bytes between archives.
constexpr size_t INITRD_PIECE_ALIGNMENT = 4;
constexpr size_t PAGE_SIZE = 4096;

// The firmware identifies an installed interface by its address, so installing and uninstalling
// must both pass this same pointer. The cast only fits the non-const parameter; the object stays
// unmodified.
void *initrd_media_interface() {
  return const_cast<void *>(static_cast<const void *>(&TOVAK_INITRD_MEDIA));
}

// The padded total of the list; false when a rounding or the sum overflows.
bool padded_total(const iovec *initrds, size_t n_initrds, size_t *ret_total) {
  size_t total = 0;
  for (size_t i = 0; i < n_initrds; i++) {
    size_t len = initrds[i].iov_len;
    // Adds 3, then clears the low two bits: 5 becomes 8, and 8 goes through 11 back to 8. The
    // checked addition catches a length so close to the maximum that adding 3 would wrap to a tiny
    // value.
    if (!INC_SAFE(&len, INITRD_PIECE_ALIGNMENT - 1)) return false;
    len &= ~(INITRD_PIECE_ALIGNMENT - 1);
    if (!INC_SAFE(&total, len)) return false;
  }
  *ret_total = total;
  return true;
}

} // namespace

EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, iovec initrd_slots[INITRD_SLOT_COUNT],
                           iovec *ret_final_initrd, size_t *ret_final_initrd_pages) {
  ASSERT(initrds || n_initrds == 0);
  // A single piece is passed on without a copy. The slots are not freed here because the result
  // may be the buffer of one of them, and a page count of 0 tells the caller that no page run was
  // allocated.
  if (n_initrds <= 1) {
    *ret_final_initrd = n_initrds == 1 ? initrds[0] : iovec{};
    *ret_final_initrd_pages = 0;
    return EFI_SUCCESS;
  }

  size_t total = 0;
  // Checked before the allocation, so on this error the slots and both outputs are untouched.
  if (!padded_total(initrds, n_initrds, &total)) return EFI_OUT_OF_RESOURCES;
  // Rounds up without an addition that could overflow: 8192 bytes give 2 pages, 8196 give 3.
  size_t n_pages = total / PAGE_SIZE + (total % PAGE_SIZE != 0);
  Pages pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, n_pages);

  uint8_t *start = reinterpret_cast<uint8_t *>(pages.addr), *p = start;
  for (size_t i = 0; i < n_initrds; i++) {
    memcpy(p, initrds[i].iov_base, initrds[i].iov_len);
    p += initrds[i].iov_len;
    size_t padding = align_up(initrds[i].iov_len, INITRD_PIECE_ALIGNMENT) - initrds[i].iov_len;
    // Fresh pages have undefined content, so the gap is zeroed explicitly. With pieces of 5 and 8
    // bytes, offsets 5 to 7 become zero, the second piece starts at 8 and the total is 16.
    memset(p, 0, padding);
    p += padding;
  }
  // The loop pads each piece on its own, apart from padded_total; this check fails if the two ever
  // disagree about the size.
  ASSERT_TEXT(start + total == p, "PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p");

  *ret_final_initrd = {start, total};
  *ret_final_initrd_pages = pages.n_pages;
  // Every piece has been copied.
  initrd_slots_free(initrd_slots);
  return EFI_SUCCESS;
}

// The record borrows the initrd's bytes, so the caller must keep them in place until
// initrd_unregister has run.
static InitrdDevice *initrd_device_new(const iovec &initrd) {
  InitrdDevice *device = xnew<InitrdDevice>();
  *device = InitrdDevice{
      .load_file2 = {.LoadFile = initrd_loadfile2_serve},
      .data = initrd.iov_base,
      .size = initrd.iov_len,
  };
  return device;
}

EFI_STATUS initrd_register(const iovec &initrd, EFI_HANDLE *ret_initrd_handle) {
  for (unsigned attempt = 0; attempt < INITRD_REGISTER_ATTEMPTS; attempt++) {
    // LocateDevicePath moves the pointer it is given past the part it matched, so each attempt
    // starts again from the full path.
    EFI_DEVICE_PATH_PROTOCOL *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(initrd_media_interface());
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status == EFI_NOT_FOUND) {
      // Owned by the pool_ptr until the installation succeeds, so the error return below frees the
      // record.
      pool_ptr<InitrdDevice> device(initrd_device_new(initrd));
      status = BS->InstallMultipleProtocolInterfaces(ret_initrd_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                     initrd_media_interface(), &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                                     device.get(), static_cast<void *>(nullptr));
      if (EFI_ERROR(status)) return log_debug_status(status, "Failed to install new initrd device: %m");
      // From here on the firmware holds the record's address; initrd_unregister frees it later.
      device.release();
      return log_debug("Installed new initrd of size %zu.", initrd.iov_len);
    }
    if (EFI_ERROR(status)) return log_debug_status(status, "Failed to locate TOVAK_INITRD_MEDIA device: %m");

    // Somebody publishes on the path: remove its device path so the path no longer leads
    // to it, and try again.
    void *device_path = nullptr;
    // Uninstalling needs the exact pointer the other publisher installed, which is not our own
    // constant, so it is read back from the handle.
    status = BS->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &device_path);
    if (EFI_ERROR(status))
      return log_debug_status(status, "Failed to acquire DevicePath protocol on TOVAK_INITRD_MEDIA device: %m");
    status = BS->UninstallMultipleProtocolInterfaces(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, device_path,
                                                     static_cast<void *>(nullptr));
    if (EFI_ERROR(status))
      return log_debug_status(status, "Unable to release DevicePath protocol from old handle: %m");
    log_debug("Successfully unregistered previous TOVAK_INITRD_MEDIA device.");
  }
  return log_debug_status(EFI_DEVICE_ERROR,
                          "Unable to free TOVAK_INITRD_MEDIA device path after %u attempts, giving up.",
                          INITRD_REGISTER_ATTEMPTS);
}

void initrd_unregister(EFI_HANDLE initrd_handle) {
  if (!initrd_handle) return;
  void *interface = nullptr;
  // The interface pointer is the address of the InitrdDevice itself, since load_file2 is its first
  // member. That is why it can be cast back and freed below.
  EFI_STATUS status = BS->HandleProtocol(initrd_handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) {
    log_debug_status(status, "Failed to acquire LoadFile2 protocol on our own initrd handle: %m");
    // The rest cannot be withdrawn without the record, but the path must no longer lead
    // to bytes the caller is about to free.
    (void)BS->UninstallMultipleProtocolInterfaces(initrd_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                  initrd_media_interface(), static_cast<void *>(nullptr));
    return;
  }
  (void)BS->UninstallMultipleProtocolInterfaces(initrd_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                initrd_media_interface(), static_cast<void *>(nullptr));
  // Done after the device path is gone, so that a lookup of the path no longer reaches the handle
  // while its service is being removed.
  status = BS->UninstallMultipleProtocolInterfaces(initrd_handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, interface,
                                                   static_cast<void *>(nullptr));
  if (EFI_ERROR(status)) {
    // The firmware may still reach the record: it stays allocated, but serves nothing
    // any more, since the caller frees the bytes it points at.
    log_debug_status(status, "Failed to uninstall LoadFile2 protocol from our own initrd handle: %m");
    InitrdDevice *device = static_cast<InitrdDevice *>(interface);
    device->data = nullptr;
    device->size = 0;
    return;
  }
  free(interface);
}

// Callers usually call twice: first with a NULL buffer to learn the size, then with a buffer of
// that size. FilePath is checked for NULL but otherwise not looked at.
EFI_STATUS EFIAPI initrd_loadfile2_serve(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                         BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer) {
  if (!This || !FilePath || !BufferSize) return EFI_INVALID_PARAMETER;
  // UEFI reserves LoadFile2 for loads that are not boot selections, so a TRUE BootPolicy is
  // refused.
  if (BootPolicy) return EFI_UNSUPPORTED;
  const InitrdDevice *device = reinterpret_cast<const InitrdDevice *>(This);
  // Also the answer of a record that initrd_unregister emptied but could not remove.
  if (device->size == 0 || !device->data) return EFI_NOT_FOUND;
  // For a 5000-byte initrd and a 4096-byte buffer, nothing is copied and *BufferSize becomes 5000.
  if (!Buffer || *BufferSize < device->size) {
    *BufferSize = device->size;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Buffer, device->data, device->size);
  *BufferSize = device->size;
  return EFI_SUCCESS;
}

} // namespace mirvane
