// Loading the files named by option words in the load options.
#include "files.h"

#include "console.h"
#include "efi/device-path-from-text.h"
#include "efi/device-path.h"
#include "globals.h"
#include "memory.h"
#include "pages.h"

namespace tovak {

// Loads the files that an option word names in the image's load options and joins them in one page
// buffer. load_option_files finds each occurrence of the word and copies the name behind it;
// load_one_file then opens a volume and appends the contents. One EFI_FILE_INFO buffer is shared
// along the way: it carries the name, may get a path within the volume instead, and finally
// receives the file size. Guards close handles and free pages on early returns. The text-to-path
// protocol is cached here between calls until files_reset.
static EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *text_to_path;

void files_reset() { text_to_path = nullptr; }

void load_options_fixup(const CHAR16 **options, UINTN *size) {}

namespace {

// Closes an open file or volume root when it goes out of scope.
struct file_guard {
  EFI_FILE_PROTOCOL *file = nullptr;
  file_guard() = default;
  // A copy would close the same handle a second time.
  file_guard(const file_guard &) = delete;
  file_guard &operator=(const file_guard &) = delete;
  ~file_guard() {
    if (file) file->Close(file);
  }
};

// The page buffer holding the files of one option word.
struct file_buffer {
  // 0 means that no pages are owned; clearing it passes them on without a free.
  EFI_PHYSICAL_ADDRESS addr = 0;
  UINT64 allocated = 0;  // the size it was allocated for
  UINT64 total = 0;      // bytes loaded
  file_buffer() = default;
  file_buffer(const file_buffer &) = delete;
  file_buffer &operator=(const file_buffer &) = delete;
  ~file_buffer() {
    // Pages go back with the size they were requested with, which can differ from the bytes
    // loaded.
    if (addr) pages_free(allocated, addr);
  }
};

}  // namespace

// The mask works only for a power-of-two granule. Exact multiples, 0 included, stay as they are.
static UINT64 round_up_granule(UINT64 n) { return (n + FILE_BUFFER_GRANULE - 1) & ~(FILE_BUFFER_GRANULE - 1); }

// Opens the volume the running image was loaded from, used when the name does not lead to a volume
// itself.
static EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **root) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  EFI_STATUS status =
      ST->BootServices->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs);
  if (EFI_ERROR(status)) {
    stub_err("Failed to handle fs_proto\n");
    return status;
  }
  status = fs->OpenVolume(fs, root);
  if (EFI_ERROR(status)) stub_err("Failed to open volume\n");
  return status;
}

static EFI_STATUS open_volume_of_file_path(EFI_DEVICE_PATH_PROTOCOL *path, EFI_FILE_PROTOCOL **out_root,
                                          EFI_FILE_INFO *info) {
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  EFI_HANDLE handle = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  // LocateDevicePath moves path to the first node behind the file system's device. Only this local
  // copy moves; the caller keeps the start of the path for freeing.
  if (EFI_ERROR(bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle)) ||
      EFI_ERROR(bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs)))
    return EFI_NOT_FOUND;
  // EFI_LOAD_ERROR, unlike EFI_NOT_FOUND, does not make load_one_file try the image's own volume.
  if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_FILEPATH_DP) {
    stub_warn("Unexpected device path node type: (%x, %x)\n", path->Type, path->SubType);
    return EFI_LOAD_ERROR;
  }
  // The node's path replaces the name; it always stays NUL-terminated.
  UINTN length = UINTN(path->Length[0] | (path->Length[1] << 8));
  // The length includes the 4-byte node header: 24 leaves 20 bytes, or 10 units, and the
  // terminator goes to index 10. A length below the header size gives an empty name.
  UINTN bytes = length > sizeof(EFI_DEVICE_PATH_PROTOCOL) ? length - sizeof(EFI_DEVICE_PATH_PROTOCOL) : 0;
  UINTN max = (FILE_INFO_NAME_UNITS - 1) * sizeof(CHAR16);
  if (bytes > max) bytes = max;
  memcpy(info->FileName, reinterpret_cast<UINT8 *>(path) + sizeof(EFI_DEVICE_PATH_PROTOCOL), bytes);
  info->FileName[bytes / sizeof(CHAR16)] = 0;

  EFI_STATUS status = fs->OpenVolume(fs, out_root);
  if (EFI_ERROR(status)) stub_err("Failed to open volume\n");
  return status;
}

// EFI_UNSUPPORTED (no conversion protocol) and EFI_NOT_FOUND (no such path or file system) are the
// answers on which load_one_file falls back to the image's volume.
EFI_STATUS open_volume_by_text_path(EFI_FILE_PROTOCOL **out_root, EFI_FILE_INFO *info) {
  if (!text_to_path &&
      EFI_ERROR(ST->BootServices->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                                                 (void **)&text_to_path))) {
    // A failed lookup must not leave a value that the next call would take for the cached
    // protocol.
    text_to_path = nullptr;
    return EFI_UNSUPPORTED;
  }
  EFI_DEVICE_PATH_PROTOCOL *path = text_to_path->ConvertTextToDevicePath(info->FileName);
  if (!path) return EFI_NOT_FOUND;
  EFI_STATUS status = open_volume_of_file_path(path, out_root, info);
  ST->BootServices->FreePool(path);
  return status;
}

// Copies the name that starts at options[*pos] into info->FileName (at most 255 units,
// ending before NUL, line feed or space) and moves *pos behind the character that ended it.
static void copy_file_name(const CHAR16 *options, UINTN units, UINTN *pos, EFI_FILE_INFO *info) {
  UINTN n = 0;
  // One unit stays free for the terminator. In "a.dtb quiet" the name is "a.dtb" and the position
  // ends on the "q"; the rest of an overlong name is left for the option scan.
  while (*pos < units && n < FILE_INFO_NAME_UNITS - 1) {
    CHAR16 c = options[*pos];
    if (c == 0 || c == u'\n' || c == u' ') {
      (*pos)++;
      break;
    }
    info->FileName[n++] = c;
    (*pos)++;
  }
  info->FileName[n] = 0;
}

static void backslash_path(EFI_FILE_INFO *info) {
  for (CHAR16 *c = info->FileName; *c; c++)
    if (*c == u'/') *c = u'\\';
}

// Makes room for new_total bytes, keeping what is loaded. The space up to the next granule
// boundary counts as usable, so a small file can often be appended without moving the buffer. A
// total of 0 without a buffer allocates nothing.
static EFI_STATUS grow_buffer(file_buffer *buf, UINT64 new_total, UINT64 soft_limit, UINT64 hard_limit) {
  UINT64 capacity = buf->addr ? round_up_granule(buf->allocated) : 0;
  if (round_up_granule(new_total) <= capacity) return EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS addr = 0;
  // Preset so that the hard-limit attempt also runs when the soft limit is not the lower one and
  // the first attempt is skipped. An error other than lack of memory is not retried.
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  if (soft_limit < hard_limit) status = pages_alloc(new_total, &addr, soft_limit);
  if (status == EFI_OUT_OF_RESOURCES) status = pages_alloc(new_total, &addr, hard_limit);
  if (EFI_ERROR(status)) {
    stub_err("Failed to allocate memory for files\n");
    return status;
  }
  if (buf->addr) {
    // The old contents are copied before their pages are released.
    memcpy(reinterpret_cast<void *>(addr), reinterpret_cast<void *>(buf->addr), buf->total);
    pages_free(buf->allocated, buf->addr);
  }
  buf->addr = addr;
  buf->allocated = new_total;
  return EFI_SUCCESS;
}

static EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL *file, UINT8 *dest, UINT64 size) {
  UINT64 done = 0;
  while (done < size) {
    // Read takes the wanted size and returns the size it delivered: if 60 of 100 bytes arrive, the
    // next round asks for 40.
    UINTN chunk = size - done;
    EFI_STATUS status = file->Read(file, &chunk, dest + done);
    if (!EFI_ERROR(status) && chunk == 0) status = EFI_END_OF_FILE;  // a short file would loop for ever
    if (EFI_ERROR(status)) {
      stub_err("Failed to read file\n");
      return status;
    }
    done += chunk;
  }
  return EFI_SUCCESS;
}

// Opens the volume for the name in info, then the file, and appends it to buf.
static EFI_STATUS load_one_file(EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_INFO *info, file_buffer *buf,
                                UINT64 soft_limit, UINT64 hard_limit) {
  // Destroyed in reverse order, so the file is closed before its volume.
  file_guard volume, file;
  EFI_STATUS status = open_volume_by_text_path(&volume.file, info);
  if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND) status = open_image_volume(image, &volume.file);
  if (EFI_ERROR(status)) return status;

  // Must follow the attempt at a device path, where "/" separates nodes; file names inside a
  // volume use backslashes.
  backslash_path(info);
  status = volume.file->Open(volume.file, &file.file, info->FileName, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) {
    stub_err("Failed to open file: %ls\n", info->FileName);
    return status;
  }
  // GetInfo overwrites the buffer that held the name, so the name is not available after this
  // call.
  UINTN info_size = FILE_INFO_BUFFER_SIZE;
  status = file.file->GetInfo(file.file, &EFI_FILE_INFO_ID, &info_size, info);
  if (EFI_ERROR(status)) {
    stub_err("Failed to get file info\n");
    return status;
  }
  UINT64 size = info->FileSize;
  // Comparing with the remaining room avoids an overflowing sum; the total never passes the limit,
  // so the subtraction cannot wrap.
  if (size > MAX_PHYS_ADDRESS - buf->total) {
    stub_err("Failed to allocate memory for files\n");
    return EFI_OUT_OF_RESOURCES;
  }
  status = grow_buffer(buf, buf->total + size, soft_limit, hard_limit);
  if (EFI_ERROR(status)) return status;
  status = read_whole_file(file.file, reinterpret_cast<UINT8 *>(buf->addr) + buf->total, size);
  if (EFI_ERROR(status)) return status;
  // Counted only after a complete read, so a total covers whole files only.
  buf->total += size;
  return EFI_SUCCESS;
}

// Matches at any position, even inside a longer word. With 20 units and a 4-unit word, position 16
// is refused and 15 is the last one possible, which also keeps the comparison inside the options.
static bool option_at(const CHAR16 *options, UINTN units, UINTN pos, const CHAR16 *option, UINTN option_units) {
  if (pos + option_units >= units) return false;  // the word must be followed by something
  return memcmp(options + pos, option, option_units * sizeof(CHAR16)) == 0;
}

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, UINTN option_bytes,
                             UINT64 soft_limit, UINT64 hard_limit, EFI_PHYSICAL_ADDRESS *out_addr, UINT64 *out_size) {
  if (!out_addr || !out_size) return EFI_INVALID_PARAMETER;
  const CHAR16 *options = static_cast<const CHAR16 *>(image->LoadOptions);
  UINTN options_size = image->LoadOptionsSize;
  load_options_fixup(&options, &options_size);
  // The size is in bytes; an odd last byte is dropped, and missing options count as empty.
  UINTN units = options ? options_size / sizeof(CHAR16) : 0;
  UINTN option_units = option_bytes / sizeof(CHAR16);

  alignas(8) UINT8 info_storage[FILE_INFO_BUFFER_SIZE];
  auto *info = reinterpret_cast<EFI_FILE_INFO *>(info_storage);
  file_buffer buf;
  // The position is moved by hand, because a match goes on behind the copied name and not at the
  // next unit.
  for (UINTN pos = 0; pos < units;) {
    if (!option_at(options, units, pos, option, option_units)) {
      pos++;
      continue;
    }
    pos += option_units;
    while (pos < units && (options[pos] == u'/' || options[pos] == u'\\')) pos++;
    // Removes the name and file data left by the previous round.
    memset(info_storage, 0, sizeof(info_storage));
    copy_file_name(options, units, &pos, info);
    EFI_STATUS status = load_one_file(image, info, &buf, soft_limit, hard_limit);
    // buf frees what earlier files had loaded, and the output arguments stay untouched.
    if (EFI_ERROR(status)) return status;
  }
  // Covers both a word that never occurs and files that are all empty; in neither case were pages
  // allocated.
  if (buf.total == 0) return EFI_NOT_READY;
  *out_addr = buf.addr;
  *out_size = buf.total;
  buf.addr = 0;  // handed to the caller
  return EFI_SUCCESS;
}

}  // namespace tovak
