// newc cpio archives in pool memory, and the archives of drop-in directories.
//
// Every record starts and ends at a multiple of 4 from the start of the archive, so a
// record takes round_up(110 + name size, 4) + round_up(file size, 4) bytes. The buffer
// grows to exactly that much more per record: archives hold a handful of records.
#include "boot/cpio.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/util.h"
#include "boot/measure.h"
#include "efi/simple-file-system.h"

namespace mirvane {

namespace {

constexpr char CPIO_MAGIC[] = "070701";
constexpr size_t CPIO_MAGIC_SIZE = sizeof(CPIO_MAGIC) - 1;
constexpr size_t CPIO_WORD_SIZE = 8;
constexpr uint32_t CPIO_MODE_REGULAR = 0100000;
constexpr uint32_t CPIO_MODE_DIRECTORY = 040000;
constexpr uint32_t CPIO_NUMBER_OF_LINKS = 1;
constexpr uint64_t CPIO_FILE_SIZE_MAX = UINT32_MAX;
constexpr char16_t CPIO_NAME_UNIT_MAX = 0x7f;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The trailer as the kernel's unpacker knows it, name size spelt with an upper-case B,
// followed by the name's NUL and three padding bytes.
constexpr char cpio_trailer[CPIO_TRAILER_SIZE] =
    "07070100000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000000B"
    "00000000TRAILER!!!\0\0\0";
static_assert(sizeof(cpio_trailer) == CPIO_TRAILER_SIZE);

// The varying fields of a record header; the others are 0, the link count 1.
struct record_header {
  uint32_t inode;
  uint32_t mode;
  uint32_t file_size;
  uint32_t name_size;
};

char *write_header(char *p, const record_header &h) {
  memcpy(p, CPIO_MAGIC, CPIO_MAGIC_SIZE);
  p += CPIO_MAGIC_SIZE;
  // inode, mode, uid, gid, links, mtime, file size, dev major/minor, rdev major/minor,
  // name size, check.
  const uint32_t fields[] = {h.inode, h.mode, 0, 0, CPIO_NUMBER_OF_LINKS, 0, h.file_size, 0, 0, 0, 0,
                             h.name_size, 0};
  for (uint32_t field : fields) p = write_cpio_word(p, field);
  return p;
}
static_assert(CPIO_MAGIC_SIZE + 13 * CPIO_WORD_SIZE == CPIO_HEADER_SIZE);

bool round_up4_safe(size_t *v) {
  if (*v > SIZE_MAX - 3) return false;
  *v = align_up(*v, 4);
  return true;
}

// Bytes of a record with this name size and contents size; false when a sum overflows or
// the archive would outgrow size_t.
bool record_length(size_t name_size, size_t contents_size, size_t archive_size, size_t *ret_length) {
  size_t length = CPIO_HEADER_SIZE, contents = contents_size, end = archive_size;
  if (!INC_SAFE(&length, name_size) || !round_up4_safe(&length)) return false;
  if (!round_up4_safe(&contents) || !INC_SAFE(&length, contents)) return false;
  if (!INC_SAFE(&end, length)) return false;
  *ret_length = length;
  return true;
}

// Grows the archive by length bytes (a new block, the old bytes copied); returns its start.
// The old block is wiped before it goes back to the pool: archives carry credentials.
char *archive_grow(void **cpio_buffer, size_t cpio_buffer_size, size_t length) {
  void *grown = xmalloc(cpio_buffer_size + length);
  if (cpio_buffer_size > 0) {
    memcpy(grown, *cpio_buffer, cpio_buffer_size);
    memset(*cpio_buffer, 0, cpio_buffer_size);
  }
  free(*cpio_buffer);
  *cpio_buffer = grown;
  return static_cast<char *>(grown);
}

char *copy_string8(char *p, const char *s, size_t n) {
  memcpy(p, s, n);
  return p + n;
}

// Whether a directory entry goes into a drop-in archive: a visible regular file whose name
// ends in match_suffix and not in exclude_suffix, with ASCII units only and not too long.
// A '/' would make the name a path inside the unpacked archive, reaching out of dir_path,
// so such a name (which no sound file system hands out) is left out too.
bool dropin_entry_wanted(const EFI_FILE_INFO *info, const char16_t *match_suffix, const char16_t *exclude_suffix) {
  const char16_t *name = info->FileName;
  if (name[0] == u'.') return false;
  if (info->Attribute & EFI_FILE_DIRECTORY) return false;
  if (!endswith_no_case_internal(name, match_suffix)) return false;
  if (exclude_suffix && endswith_no_case_internal(name, exclude_suffix)) return false;
  size_t n = 0;
  for (; name[n]; n++)
    if (name[n] > CPIO_NAME_UNIT_MAX || name[n] == u'/') return false;
  return n <= CPIO_DROPIN_NAME_MAX;
}

EFI_STATUS dropin_nothing_to_pack(iovec *ret_buffer, bool *ret_measured) {
  *ret_buffer = {};
  *ret_measured = false;
  return EFI_SUCCESS;
}

}  // namespace

char *write_cpio_word(char *p, uint32_t value) {
  ASSERT_TEXT(p, "p");
  for (size_t i = 0; i < CPIO_WORD_SIZE; i++) p[i] = HEX_DIGITS[(value >> (4 * (CPIO_WORD_SIZE - 1 - i))) & 0xf];
  return p + CPIO_WORD_SIZE;
}

char *pad4(char *p, const char *start) {
  ASSERT_TEXT(p, "p");
  ASSERT_TEXT(start, "start");
  ASSERT_TEXT(p >= start, "p >= start");
  while ((p - start) % 4 != 0) *p++ = '\0';
  return p;
}

char *mangle_filename(char *p, const char16_t *f) {
  ASSERT_TEXT(p, "p");
  ASSERT_TEXT(f, "f");
  for (; *f; f++) {
    ASSERT_TEXT(*f <= CPIO_NAME_UNIT_MAX, "*f <= 0x7fu");
    *p++ = char(*f);
  }
  *p++ = '\0';
  return p;
}

EFI_STATUS pack_cpio_one(const char16_t *fname, const void *contents, size_t contents_size, const CpioTarget *target,
                         uint32_t *inode_counter, void **cpio_buffer, size_t *cpio_buffer_size) {
  ASSERT_TEXT(fname, "fname");
  ASSERT_TEXT(contents || contents_size == 0, "contents || contents_size == 0");
  ASSERT_TEXT(target && target->dir_path, "target->dir_path");
  ASSERT(inode_counter && cpio_buffer && cpio_buffer_size);

  if (contents_size > CPIO_FILE_SIZE_MAX) return EFI_LOAD_ERROR;
  if (*inode_counter == UINT32_MAX) return EFI_OUT_OF_RESOURCES;

  size_t dir_len = strlen8(target->dir_path), name_size = dir_len + 1, l = 0;
  if (!INC_SAFE(&name_size, strlen16(fname)) || !INC_SAFE(&name_size, 1) || name_size > UINT32_MAX)
    return EFI_OUT_OF_RESOURCES;
  if (!record_length(name_size, contents_size, *cpio_buffer_size, &l)) return EFI_OUT_OF_RESOURCES;

  char *start = archive_grow(cpio_buffer, *cpio_buffer_size, l);
  char *a = write_header(start + *cpio_buffer_size, {*inode_counter, CPIO_MODE_REGULAR | target->file_mode,
                                                     uint32_t(contents_size), uint32_t(name_size)});
  (*inode_counter)++;
  a = copy_string8(a, target->dir_path, dir_len);
  *a++ = '/';
  a = mangle_filename(a, fname);
  a = pad4(a, start);
  if (contents_size > 0) a = static_cast<char *>(memcpy(a, contents, contents_size)) + contents_size;
  a = pad4(a, start);

  ASSERT_TEXT(a == start + *cpio_buffer_size + l, "a == (char *) *cpio_buffer + *cpio_buffer_size + l");
  *cpio_buffer_size += l;
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_dir(const char *path, uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size) {
  ASSERT_TEXT(path, "path");
  ASSERT(inode_counter && cpio_buffer && cpio_buffer_size);

  if (*inode_counter == UINT32_MAX) return EFI_OUT_OF_RESOURCES;

  size_t name_size = strlen8(path) + 1, l = 0;
  if (name_size > UINT32_MAX) return EFI_OUT_OF_RESOURCES;
  if (!record_length(name_size, 0, *cpio_buffer_size, &l)) return EFI_OUT_OF_RESOURCES;

  char *start = archive_grow(cpio_buffer, *cpio_buffer_size, l);
  char *a = write_header(start + *cpio_buffer_size,
                         {*inode_counter, CPIO_MODE_DIRECTORY | access_mode, 0, uint32_t(name_size)});
  (*inode_counter)++;
  a = copy_string8(a, path, name_size);
  a = pad4(a, start);

  ASSERT_TEXT(a == start + *cpio_buffer_size + l, "a == (char *) *cpio_buffer + *cpio_buffer_size + l");
  *cpio_buffer_size += l;
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_prefix(const CpioTarget *target, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size) {
  ASSERT_TEXT(target && target->dir_path, "target->dir_path");
  const char *path = target->dir_path;

  // Every '/' that ends a non-empty component closes one level above the last.
  for (const char *c = path; *c; c++) {
    if (*c != '/' || c == path || c[-1] == '/') continue;
    pool_ptr<char> level(xstrndup8(path, size_t(c - path)));
    if (pack_cpio_dir(level.get(), CPIO_PREFIX_DIR_MODE, inode_counter, cpio_buffer, cpio_buffer_size) !=
        EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
  }
  if (pack_cpio_dir(path, target->dir_mode, inode_counter, cpio_buffer, cpio_buffer_size) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_trailer(void **cpio_buffer, size_t *cpio_buffer_size) {
  ASSERT(cpio_buffer && cpio_buffer_size);
  size_t end = *cpio_buffer_size;
  bool fits = INC_SAFE(&end, CPIO_TRAILER_SIZE);
  ASSERT(fits);
  char *start = archive_grow(cpio_buffer, *cpio_buffer_size, CPIO_TRAILER_SIZE);
  memcpy(start + *cpio_buffer_size, cpio_trailer, CPIO_TRAILER_SIZE);
  *cpio_buffer_size = end;
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const CpioTarget *target,
                             const char16_t *target_filename, iovec *ret_buffer) {
  ASSERT_TEXT(data || data_size == 0, "data || data_size == 0");
  ASSERT_TEXT(target_filename, "target_filename");
  ASSERT_TEXT(target && target->dir_path, "target->dir_path");
  ASSERT(ret_buffer);

  pool_ptr<void> buffer;
  size_t size = 0;
  uint32_t inode = 1;

  if (pack_cpio_prefix(target, &inode, &buffer.ptr, &size) != EFI_SUCCESS)
    return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

  EFI_STATUS status = pack_cpio_one(target_filename, data, data_size, target, &inode, &buffer.ptr, &size);
  if (status != EFI_SUCCESS)
    return log_error_status(status, "Failed to pack cpio file %ls: %m", target_filename);

  (void)pack_cpio_trailer(&buffer.ptr, &size);

  // Rows without a PCR record nothing here, so there is no description to give.
  const char16_t *description = nullptr;
  status = tpm_log_ipl_event(target->pcr, EFI_PHYSICAL_ADDRESS(reinterpret_cast<uintptr_t>(buffer.get())), size,
                             description, nullptr);
  if (status != EFI_SUCCESS)
    return log_error_status(status, "Unable to add cpio TPM measurement for PCR %u (%ls): %m", target->pcr,
                            description);

  *ret_buffer = {buffer.release(), size};
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *dropin_dir,
                     const char16_t *match_suffix, const char16_t *exclude_suffix, const CpioTarget *target,
                     const char16_t *description, iovec *ret_buffer, bool *ret_measured) {
  ASSERT_TEXT(loaded_image, "loaded_image");
  ASSERT_TEXT(match_suffix, "match_suffix");
  ASSERT_TEXT(target && target->dir_path, "target->dir_path");
  ASSERT(ret_buffer && ret_measured);

  if (!loaded_image->DeviceHandle) return dropin_nothing_to_pack(ret_buffer, ret_measured);

  // Released in reverse order: names, entry buffer, directory name, directory, root.
  file_handle root, dir;
  pool_ptr<char16_t> extra_dir;
  pool_ptr<EFI_FILE_INFO> dirent;
  size_t dirent_size = 0;
  name_list names;

  EFI_STATUS status = volume_open_root(loaded_image->DeviceHandle, root.out());
  if (status == EFI_UNSUPPORTED) return dropin_nothing_to_pack(ret_buffer, ret_measured);
  if (status != EFI_SUCCESS) return log_error_status(status, "Unable to open root directory: %m");

  if (!dropin_dir) {
    extra_dir.reset(image_extra_dir(loaded_image->FilePath));
    if (!extra_dir) return dropin_nothing_to_pack(ret_buffer, ret_measured);
    dropin_dir = extra_dir.get();
  }

  status = open_directory(root.get(), dropin_dir, dir.out());
  if (status == EFI_NOT_FOUND) return dropin_nothing_to_pack(ret_buffer, ret_measured);
  if (status != EFI_SUCCESS) return log_error_status(status, "Failed to open extra directory of loaded image: %m");

  for (;;) {
    status = readdir(dir.get(), &dirent.ptr, &dirent_size);
    if (status != EFI_SUCCESS) return log_error_status(status, "Failed to read extra directory of loaded image: %m");
    if (!dirent) break;
    if (!dropin_entry_wanted(dirent.get(), match_suffix, exclude_suffix)) continue;
    if (!names.append(dirent.get()->FileName)) return log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
  }
  if (names.count == 0) return dropin_nothing_to_pack(ret_buffer, ret_measured);

  sort_pointer_array(names.items, names.count, strcmp16);

  pool_ptr<void> buffer;
  size_t size = 0;
  // A half-made archive may already hold file contents: wiped before it is freed.
  scope_exit wipe_unfinished([&] {
    if (buffer.get()) memset(buffer.get(), 0, size);
  });
  uint32_t inode = 1;
  if (pack_cpio_prefix(target, &inode, &buffer.ptr, &size) != EFI_SUCCESS)
    return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

  for (size_t i = 0; i < names.count; i++) {
    pool_ptr<char> content;
    size_t content_size = 0;
    scope_exit wipe_content([&] {
      if (content.get()) memset(content.get(), 0, content_size);
    });
    status = file_read(dir.get(), names.items[i], content.out(), &content_size);
    if (status != EFI_SUCCESS) {
      log_warning_status(status, "Failed to read %ls, ignoring: %m", names.items[i]);
      continue;
    }
    status = pack_cpio_one(names.items[i], content.get(), content_size, target, &inode, &buffer.ptr, &size);
    if (status != EFI_SUCCESS) return log_error_status(status, "Failed to pack cpio file %ls: %m", names.items[i]);
  }

  (void)pack_cpio_trailer(&buffer.ptr, &size);

  bool measured = false;
  status = tpm_log_ipl_event(target->pcr, EFI_PHYSICAL_ADDRESS(reinterpret_cast<uintptr_t>(buffer.get())), size,
                             description, &measured);
  if (status != EFI_SUCCESS)
    return log_error_status(status, "Unable to add cpio TPM measurement for PCR %u (%ls): %m", target->pcr,
                            description);

  *ret_buffer = {buffer.release(), size};
  *ret_measured = measured;
  return EFI_SUCCESS;
}

}  // namespace mirvane
