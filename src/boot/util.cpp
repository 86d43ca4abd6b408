// Allocation helpers, configuration-table lookup, EFI variable access, and files and
// volumes through the Simple File System protocol.
#include "boot/util.h"

#include "boot/device-path-util.h"

namespace mirvane {

// Wraps firmware boot and runtime services in helpers that either halt on failure, as the page and
// pool allocators do, or return the EFI status. Everything goes through the three table pointers
// below, which are null until they are set, so no helper may run before that. A load by device
// path finds the volume, opens its root and passes the rest of the path to the whole-file reader,
// which sizes its buffer from the file's information record and fills it in chunks. Scope guards
// own each handle and buffer on the way, and ownership passes to the caller only on success.
EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

// Without the non-volatile attribute the variables last only until the next reset.
constexpr UINT32 STRING_VARIABLE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void *xmalloc(size_t size) {
  void *p = nullptr;
  // The allocation happens inside the assertion, so ASSERT must evaluate its argument in every
  // build. Callers use the result unchecked; its contents are uninitialised.
  ASSERT(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
  return p;
}

void *xmalloc_multiply(size_t n, size_t size) {
  // An overflowing product halts here instead of wrapping to a small block that the caller would
  // then overrun.
  ASSERT(MUL_ASSIGN_SAFE(&size, n));
  return xmalloc(size);
}

// The caller must supply the old size, as it bounds the copy. Growing from 64 to 192 bytes copies
// 64 and leaves the other 128 uninitialised. A null p with size 0 acts as a plain allocation.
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
  // Null is accepted so that empty guards and a first xrealloc can call this unconditionally.
  if (p) BS->FreePool(p);
}

Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                    EFI_PHYSICAL_ADDRESS start) {
  // AllocatePages reads this as the limit or wanted address, depending on type, and overwrites it
  // with the address it chose.
  EFI_PHYSICAL_ADDRESS addr = start;
  ASSERT(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
  return {addr, n_pages};
}

static void release_unaligned(EFI_PHYSICAL_ADDRESS addr, size_t unaligned_pages) {
  // An empty head or tail is normal and must not reach FreePages, where a failure would halt.
  if (unaligned_pages == 0) return;
  ASSERT(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);
}

Pages xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                            size_t alignment, EFI_PHYSICAL_ADDRESS start) {
  // align_up masks with alignment - 1, which rounds correctly only for powers of two.
  ASSERT(ISPOWEROF2(alignment));
  // AllocatePages already returns 4096-byte aligned addresses, so nothing extra is needed.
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

  // For 3 pages aligned to 0x10000, extra is 16 and 19 pages are allocated. If they start at
  // 0x105000, aligned is 0x110000, the head is 11 pages, and the tail is 5 pages from 0x113000.
  // With an aligned start the head is 0 and the tail takes all 16.
  EFI_PHYSICAL_ADDRESS aligned = align_up(addr, alignment);
  size_t head = efi_size_to_pages(aligned - addr);
  release_unaligned(addr, head);
  release_unaligned(aligned + n_pages * EFI_PAGE_SIZE, extra - head);
  return {aligned, n_pages};
}

// The result points into memory owned by whoever installed the table, so the caller must not free
// it.
void *config_table_lookup(const EFI_GUID *guid) {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (memcmp(&ST->ConfigurationTable[i].VendorGuid, guid, sizeof(EFI_GUID)) == 0)
      return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}

EFI_STATUS efivar_write_str16(const EFI_GUID *vendor, const char16_t *name, const char16_t *value) {
  // Size is in bytes and includes the NUL: "ab" gives 6. Null gives 0, which SetVariable treats as
  // deletion.
  size_t size = value ? (strlen16(value) + 1) * sizeof(char16_t) : 0;
  return RT->SetVariable(name, vendor, STRING_VARIABLE_ATTRIBUTES, size, value);
}

EFI_STATUS efivar_read_raw(const EFI_GUID *vendor, const char16_t *name, uint32_t *ret_attributes,
                           void **ret_data, size_t *ret_size) {
  UINTN size = 0;
  // A probe with no buffer: the firmware answers EFI_BUFFER_TOO_SMALL and stores the needed byte
  // count in size.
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

  // Outputs are touched only after the second read succeeds. If the caller did not ask for the
  // data, buf still owns it and frees it on return.
  if (ret_attributes) *ret_attributes = attributes;
  if (ret_size) *ret_size = size;
  if (ret_data) *ret_data = buf.release();
  return EFI_SUCCESS;
}

// ---- files and volumes ----------------------------------------------------------------

EFI_STATUS volume_open_root(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_root) {
  ASSERT(ret_root);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  EFI_STATUS status =
      BS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&fs));
  if (status != EFI_SUCCESS) return status;
  EFI_FILE_PROTOCOL *root = nullptr;
  status = fs->OpenVolume(fs, &root);
  if (status != EFI_SUCCESS) return status;
  *ret_root = root;
  return EFI_SUCCESS;
}

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret_info) {
  ASSERT_TEXT(handle, "handle");
  ASSERT(ret_info);
  UINTN size = FILE_INFO_SIZE_INITIAL;
  pool_ptr<EFI_FILE_INFO> info(static_cast<EFI_FILE_INFO *>(xmalloc(size)));
  EFI_STATUS status = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info.get());
  // The failed call has put the required size into size, so one retry with a block of that length
  // follows.
  if (status == EFI_BUFFER_TOO_SMALL) {
    info.reset();
    info.reset(static_cast<EFI_FILE_INFO *>(xmalloc(size)));
    status = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info.get());
  }
  if (status != EFI_SUCCESS) return status;
  *ret_info = info.release();
  return EFI_SUCCESS;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const char16_t *path, EFI_FILE_PROTOCOL **ret_dir) {
  ASSERT_TEXT(root, "root");
  ASSERT(ret_dir);
  EFI_FILE_PROTOCOL *opened = nullptr;
  EFI_STATUS status = root->Open(root, &opened, path, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) return status;
  // Owning the handle before the type check closes it on each error return below, including when
  // path names a regular file.
  file_handle dir(opened);

  pool_ptr<EFI_FILE_INFO> info;
  status = get_file_info(dir.get(), info.out());
  if (status != EFI_SUCCESS) return status;
  if (!(info.get()->Attribute & EFI_FILE_DIRECTORY)) return EFI_LOAD_ERROR;
  *ret_dir = dir.release();
  return EFI_SUCCESS;
}

EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size) {
  ASSERT_TEXT(handle, "handle");
  ASSERT(buffer && buffer_size);
  if (!*buffer) {
    *buffer = static_cast<EFI_FILE_INFO *>(xmalloc(FILE_INFO_SIZE_INITIAL));
    *buffer_size = FILE_INFO_SIZE_INITIAL;
  }
  // Read overwrites its size argument with the entry's length, so the buffer's capacity is kept
  // apart in *buffer_size.
  UINTN size = *buffer_size;
  EFI_STATUS status = handle->Read(handle, &size, *buffer);
  // A directory read that fails this way does not advance the position, so the retry returns the
  // same entry.
  if (status == EFI_BUFFER_TOO_SMALL) {
    free(*buffer);
    *buffer = static_cast<EFI_FILE_INFO *>(xmalloc(size));
    *buffer_size = size;
    status = handle->Read(handle, &size, *buffer);
  }
  // A zero-length read marks the end of the directory. The status stays EFI_SUCCESS, so callers
  // detect the end by the null *buffer.
  if (status == EFI_SUCCESS && size == 0) {
    free(*buffer);
    *buffer = nullptr;
    *buffer_size = 0;
  }
  return status;
}

// Reads up to size bytes in firmware reads of at most FILE_READ_CHUNK; a read of 0 bytes
// (the file ended early) stops the loop. *ret_done is the number of bytes read.
static EFI_STATUS chunked_read(EFI_FILE_PROTOCOL *handle, char *buffer, uint64_t size, size_t *ret_done) {
  size_t done = 0;
  uint64_t remaining = size;
  while (remaining > 0) {
    // A file of 2.5 MiB takes three reads: 1 MiB, 1 MiB and 512 KiB.
    UINTN chunk = remaining < FILE_READ_CHUNK ? UINTN(remaining) : UINTN(FILE_READ_CHUNK);
    EFI_STATUS status = handle->Read(handle, &chunk, buffer + done);
    if (status != EFI_SUCCESS) return status;
    if (chunk == 0) break;
    // A larger count would make the unsigned subtraction below wrap and the loop run past the
    // buffer.
    ASSERT(chunk <= remaining);
    done += chunk;
    remaining -= chunk;
  }
  *ret_done = done;
  return EFI_SUCCESS;
}

// The whole of an open file, into a buffer with zero bytes after what was read.
static EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, char **ret_data, size_t *ret_size) {
  ASSERT_TEXT(handle, "handle");
  uint64_t file_size = 0;
  {
    // The inner scope frees the information record before the file buffer is allocated.
    pool_ptr<EFI_FILE_INFO> info;
    EFI_STATUS status = get_file_info(handle, info.out());
    if (status != EFI_SUCCESS) return status;
    file_size = info.get()->FileSize;
  }
  if (file_size > FILE_READ_MAX) return EFI_BAD_BUFFER_SIZE;

  // A file that fits the limit may still not fit the pool: that is the file's fault, so
  // it is reported rather than halting the machine.
  size_t terminator = size_t(file_size % 2) + 2;
  void *raw = nullptr;
  // A 5-byte file gets 3 extra bytes, 8 in all, so an aligned 16-bit NUL fits at offset 6; a
  // 4-byte file gets 2.
  if (BS->AllocatePool(EfiLoaderData, size_t(file_size) + terminator, &raw) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  pool_ptr<char> buffer(static_cast<char *>(raw));

  size_t done = 0;
  EFI_STATUS status = chunked_read(handle, buffer.get(), file_size, &done);
  if (status != EFI_SUCCESS) return status;
  memset(buffer.get() + done, 0, terminator);
  *ret_data = buffer.release();
  *ret_size = done;
  return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const char16_t *name, char **ret_data, size_t *ret_size) {
  ASSERT_TEXT(dir, "dir");
  ASSERT_TEXT(name, "name");
  ASSERT(ret_data && ret_size);
  EFI_FILE_PROTOCOL *opened = nullptr;
  EFI_STATUS status = dir->Open(dir, &opened, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) return status;
  file_handle file(opened);
  return file_handle_read(file.get(), ret_data, ret_size);
}

EFI_STATUS load_file_from_simple_filesystem(const EFI_DEVICE_PATH *device_path, char **ret_data, size_t *ret_size) {
  ASSERT_TEXT(device_path, "device_path");
  // LocateDevicePath advances this pointer past the nodes that matched the volume; what remains is
  // the file's path on it.
  EFI_DEVICE_PATH *remaining = const_cast<EFI_DEVICE_PATH *>(device_path);
  EFI_HANDLE volume = nullptr;
  EFI_STATUS status = BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining, &volume);
  if (status != EFI_SUCCESS) return status;

  EFI_FILE_PROTOCOL *opened = nullptr;
  status = volume_open_root(volume, &opened);
  if (status != EFI_SUCCESS) return status;
  // The root must stay open until file_read returns, because the name is opened relative to it.
  file_handle root(opened);

  pool_ptr<char16_t> name;
  if (device_path_to_str(remaining, name.out()) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  // A path that ends at the volume names no file.
  if (!name) return EFI_INVALID_PARAMETER;
  return file_read(root.get(), name.get(), ret_data, ret_size);
}

// In place: '/' becomes '\' and runs of '\' collapse to one.
static void convert_efi_path(char16_t *path) {
  ASSERT_TEXT(path, "path");
  size_t out = 0;
  for (size_t in = 0; path[in]; in++) {
    char16_t c = path[in] == u'/' ? u'\\' : path[in];
    // The check looks at what was already written, so mixed runs collapse too: "/EFI/\a" becomes
    // "\EFI\a". As out never passes in, no unread character is overwritten.
    if (c == u'\\' && out > 0 && path[out - 1] == u'\\') continue;
    path[out++] = c;
  }
  path[out] = u'\0';
}

// In place: takes out a boot counter "+N" or "+N-M" that ends the text or stands before
// a '.'; the first '+' of the text is the only candidate.
static void remove_boot_counter(char16_t *path) {
  char16_t *plus = path;
  while (*plus && *plus != u'+') plus++;
  if (!*plus) return;

  uint64_t number = 0;
  const char16_t *tail = nullptr;
  // Only tail matters; the parsed values are discarded. For "linux+3-1.efi" it stops first at
  // "-1.efi", then at ".efi".
  if (!parse_number16(plus + 1, &number, &tail)) return;
  if (*tail == u'-' && !parse_number16(tail + 1, &number, &tail)) return;
  if (*tail == u'\0') {
    *plus = u'\0';
    return;
  }
  // Text such as "+3x" is no counter and leaves the path unchanged.
  if (*tail != u'.') return;
  size_t i = 0;
  // Copies forward, NUL included, which suits the overlap because the destination lies before the
  // source: "linux+3.efi" becomes "linux.efi".
  do plus[i] = tail[i];
  while (tail[i++]);
}

char16_t *image_extra_dir(const EFI_DEVICE_PATH *file_path) {
  if (!file_path) return nullptr;
  for (const EFI_DEVICE_PATH *node = file_path; !device_path_is_end(node); node = device_path_next_node(node))
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) return nullptr;

  pool_ptr<char16_t> text;
  if (device_path_to_str(file_path, text.out()) != EFI_SUCCESS) return nullptr;
  // A path of only the End node names no image.
  if (!text) return nullptr;
  convert_efi_path(text.get());
  remove_boot_counter(text.get());
  // For "\EFI\foo+3.efi" the result is "\EFI\foo.efi.extra.d". The counter has to go before the
  // suffix is added, so the directory name stays the same as the count changes.
  return format_alloc("%ls.extra.d", text.get());
}

}  // namespace mirvane
