// In-memory simple file systems and device-path-from-text.
#include "fake_files.h"

#include <efi/device-path.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "fake_firmware.h"

namespace fake {

namespace {

// Serves files out of a map per volume: install_volume() puts the protocol on a handle,
// open_volume() gives a root record, and file_open() resolves names against the record it is
// called on. Handles store a path, not a pointer to data, and look the contents up again when they
// need them; no data for the path means the handle is treated as a directory. Records live in one
// files_state, created on first use and deleted by the reset hook, so protocol pointers must not
// be kept across a reset. The services pass through enter() first, for counting and injected
// failures.
struct fake_volume;

// One per open handle, made by new_file() and destroyed by file_close(). The position is a byte
// offset for a file and an entry index for a directory.
struct open_file {
  EFI_FILE_PROTOCOL protocol;  // first: the protocol pointer finds the record
  fake_volume *volume;
  std::u16string path;  // empty for the root
  size_t position;
  bool writable;  // opened with EFI_FILE_MODE_WRITE
};

struct fake_volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first
  file_tree files;
  volume_options options;
};

// The vectors own their records through unique_ptr, so protocol and path pointers given to the
// firmware stay valid while the vectors grow.
struct files_state {
  std::vector<std::unique_ptr<fake_volume>> volumes;
  std::vector<std::unique_ptr<open_file>> files;
  std::vector<std::u16string> opened;
  int open_count = 0;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL text{};
  std::map<std::u16string, std::vector<uint8_t>> known_paths;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> paths;
};

files_state *state() {
  static files_state *s = nullptr;
  static bool hooked = false;
  // Hook and service names carry over a reset, so they are registered once; the state itself is
  // rebuilt on next use.
  if (!hooked) {
    hooked = true;
    fw().register_services({"Fs.OpenVolume", "File.Open", "File.Read", "File.GetInfo", "File.Close",
                            "File.Write", "File.SetPosition", "File.Flush",
                            "DevicePathFromText.ConvertTextToDevicePath"});
    fw().on_reset([] {
      delete s;
      s = nullptr;
    });
  }
  if (!s) s = new files_state;
  return s;
}

// Gives the form names are compared in: "\EFI\Boot" becomes "efi\boot". Only A to Z are folded,
// and a trailing backslash stays.
std::u16string normalise(std::u16string path) {
  while (!path.empty() && path[0] == u'\\') path.erase(0, 1);
  for (char16_t &c : path)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return path;
}

bool names_directory(const std::u16string &key) { return !key.empty() && key.back() == u'\\'; }

// Scans the tree because its keys keep the case they were given. nullptr covers both a directory
// and a missing name; file_open() tells them apart with is_directory().
std::vector<uint8_t> *find(fake_volume *v, const std::u16string &path) {
  for (auto &[name, data] : v->files)
    if (!names_directory(name) && normalise(name) == normalise(path)) return &data;
  return nullptr;
}

bool is_read_only_file(fake_volume *v, const std::u16string &path) {
  for (const std::u16string &name : v->options.read_only_files)
    if (normalise(name) == normalise(path)) return true;
  return false;
}

// The root, a path that leads to a file, or a path named as a directory.
bool is_directory(fake_volume *v, const std::u16string &path) {
  std::u16string dir = normalise(path);
  while (!dir.empty() && dir.back() == u'\\') dir.pop_back();
  if (dir.empty()) return true;
  // The closing backslash keeps a whole component together: "efi\" matches "efi\boot.efi" but not
  // "efi2\boot.efi".
  dir += u'\\';
  for (auto &entry : v->files)
    if (normalise(entry.first).compare(0, dir.size(), dir) == 0) return true;
  return false;
}

// A name opened from `dir`: absolute with a leading backslash, else below dir.
std::u16string resolve(const std::u16string &dir, const std::u16string &name) {
  // From "EFI", the name "BOOT" gives "EFI\BOOT", while "\BOOT" stays as it is.
  if (!name.empty() && name[0] == u'\\') return name;
  if (dir.empty()) return name;
  return dir + u"\\" + name;
}

struct dir_entry {
  std::u16string name;
  bool directory;
  uint64_t size;
};

// The entries right below a directory, in the tree's order.
std::vector<dir_entry> list_directory(fake_volume *v, const std::u16string &path) {
  std::u16string prefix = normalise(path);
  while (!prefix.empty() && prefix.back() == u'\\') prefix.pop_back();
  if (!prefix.empty()) prefix += u'\\';
  std::vector<dir_entry> out;
  for (auto &[key, data] : v->files) {
    std::u16string name = key;
    while (!name.empty() && name[0] == u'\\') name.erase(0, 1);
    if (normalise(name).compare(0, prefix.size(), prefix) != 0) continue;
    // Cut from the unfolded name, so entries keep their case; folding does not change the length.
    // With prefix "efi\", the key "EFI\Boot\a.efi" leaves "Boot\a.efi" and lists the directory
    // "Boot".
    std::u16string rest = name.substr(prefix.size());
    size_t slash = rest.find(u'\\');
    bool directory = slash != std::u16string::npos;
    std::u16string child = rest.substr(0, slash);
    // Happens for the key that names the listed directory itself.
    if (child.empty()) continue;
    bool seen = false;
    // Without this check, a subdirectory holding several files would be listed once per file.
    for (const dir_entry &e : out) seen = seen || normalise(e.name) == normalise(child);
    if (!seen) out.push_back({child, directory, directory ? 0 : data.size()});
  }
  return out;
}

// Affects GetInfo alone; file_read() goes by the real bytes.
uint64_t reported_size(fake_volume *v, const std::u16string &path, uint64_t real) {
  for (auto &[name, size] : v->options.file_sizes)
    if (normalise(name) == normalise(path)) return size;
  return real;
}

open_file *file_of(EFI_FILE_PROTOCOL *p) { return reinterpret_cast<open_file *>(p); }

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64, UINT64);
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *);
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *, UINTN *, void *);
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *, void *);
EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL *, UINTN *, const void *);
EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL *, UINT64);
EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL *);

EFI_FILE_PROTOCOL *new_file(fake_volume *v, std::u16string path, bool writable = false) {
  files_state *s = state();
  auto f = std::make_unique<open_file>();
  memset(&f->protocol, 0, sizeof(f->protocol));
  f->protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
  f->protocol.Open = file_open;
  f->protocol.Close = file_close;
  f->protocol.Read = file_read;
  f->protocol.GetInfo = file_get_info;
  f->protocol.Write = file_write;
  f->protocol.SetPosition = file_set_position;
  f->protocol.Flush = file_flush;
  f->volume = v;
  f->path = std::move(path);
  f->position = 0;
  f->writable = writable;
  s->files.push_back(std::move(f));
  s->open_count++;
  return &s->files.back()->protocol;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, EFI_FILE_PROTOCOL **root) {
  if (EFI_STATUS st = fw().enter("Fs.OpenVolume")) return st;
  *root = new_file(reinterpret_cast<fake_volume *>(fs), u"");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
                            UINT64 attributes) {
  if (EFI_STATUS st = fw().enter("File.Open")) return st;
  std::u16string path(name);
  // Logged before the checks, so names that fail to open are recorded too.
  state()->opened.push_back(path);
  open_file *dir = file_of(self);
  fake_volume *v = dir->volume;
  if (mode != EFI_FILE_MODE_READ && !v->options.writable) return EFI_WRITE_PROTECTED;
  constexpr UINT64 read_write = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  if (mode != EFI_FILE_MODE_READ && mode != read_write && mode != (EFI_FILE_MODE_CREATE | read_write))
    return EFI_INVALID_PARAMETER;
  path = resolve(dir->path, path);
  bool writing = (mode & EFI_FILE_MODE_WRITE) != 0;
  // EFI_FILE_MODE_CREATE matters just for a missing name: an existing file keeps its contents.
  if (!find(v, path) && !is_directory(v, path)) {
    if (!(mode & EFI_FILE_MODE_CREATE)) return EFI_NOT_FOUND;
    size_t slash = path.find_last_of(u'\\');
    // "a\b" has the parent "a"; "b" has the empty root, which is_directory() accepts. Missing
    // parents are not created.
    std::u16string parent = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
    if (!is_directory(v, parent)) return EFI_NOT_FOUND;
    std::u16string key = path;
    while (!key.empty() && key[0] == u'\\') key.erase(0, 1);
    // The backslash is what marks a directory without files, as find() and is_directory() read it.
    if (attributes & EFI_FILE_DIRECTORY) key += u'\\';
    v->files[key];
  } else if (writing && find(v, path) && is_read_only_file(v, path)) {
    return EFI_ACCESS_DENIED;
  }
  *out = new_file(v, path, writing);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self) {
  if (EFI_STATUS st = fw().enter("File.Close")) return st;
  files_state *s = state();
  // Compares addresses before touching the record, so a second Close is reported instead of
  // reading freed memory.
  for (auto it = s->files.begin(); it != s->files.end(); ++it)
    if (&(*it)->protocol == self) {
      s->files.erase(it);
      s->open_count--;
      return EFI_SUCCESS;
    }
  fw().problem("File.Close of a file that is not open");
  return EFI_INVALID_PARAMETER;
}

// One entry per Read, the position counting entries; 0 bytes at the end.
EFI_STATUS read_directory(open_file *f, UINTN *size, void *buffer) {
  // Built anew for each Read, so the index refers to the tree as it is now.
  std::vector<dir_entry> entries = list_directory(f->volume, f->path);
  if (f->position >= entries.size()) {
    *size = 0;
    return EFI_SUCCESS;
  }
  const dir_entry &e = entries[f->position];
  // "a.txt" needs 12 bytes after the fixed part: five characters and the terminator, two bytes
  // each.
  size_t need = EFI_FILE_INFO_NAME_OFFSET + (e.name.size() + 1) * 2;
  // The position is left alone, so a retry with a larger buffer gets the same entry.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *info = static_cast<EFI_FILE_INFO *>(buffer);
  memset(info, 0, EFI_FILE_INFO_NAME_OFFSET);
  info->Size = need;
  info->FileSize = e.size;
  info->PhysicalSize = e.size;
  info->Attribute = e.directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
  memcpy(info->FileName, e.name.c_str(), (e.name.size() + 1) * 2);
  f->position++;
  *size = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
  if (EFI_STATUS st = fw().enter("File.Read")) return st;
  open_file *f = file_of(self);
  const std::vector<uint8_t> *data = find(f->volume, f->path);
  if (!data) return read_directory(f, size, buffer);
  // A position past the end leaves 0 rather than wrapping. With 10 bytes left and 64 asked for, n
  // is 10; a max_read of 4 cuts it to 4.
  size_t left = f->position < data->size() ? data->size() - f->position : 0;
  size_t n = std::min<size_t>(*size, left);
  if (f->volume->options.max_read) n = std::min(n, f->volume->options.max_read);
  if (f->volume->options.empty_reads) n = 0;
  if (n) memcpy(buffer, data->data() + f->position, n);
  f->position += n;
  *size = n;
  return EFI_SUCCESS;
}

EFI_STATUS file_system_info(fake_volume *v, UINTN *size, void *buffer) {
  size_t need = EFI_FILE_SYSTEM_INFO_LABEL_OFFSET + (v->options.label.size() + 1) * 2;
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *info = static_cast<EFI_FILE_SYSTEM_INFO *>(buffer);
  memset(info, 0, EFI_FILE_SYSTEM_INFO_LABEL_OFFSET);
  info->Size = need;
  info->ReadOnly = !v->options.writable;
  info->VolumeSize = 64ull << 20;
  info->FreeSpace = 32ull << 20;
  info->BlockSize = 512;
  memcpy(info->VolumeLabel, v->options.label.c_str(), (v->options.label.size() + 1) * 2);
  *size = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL *self, UINTN *size, const void *buffer) {
  if (EFI_STATUS st = fw().enter("File.Write")) return st;
  open_file *f = file_of(self);
  std::vector<uint8_t> *data = find(f->volume, f->path);
  if (!data) return EFI_UNSUPPORTED;
  if (!f->writable) return EFI_ACCESS_DENIED;
  size_t n = *size;
  // A short write still succeeds; the count taken goes back through *size.
  if (f->volume->options.max_write) n = std::min(n, f->volume->options.max_write);
  // Writing 2 bytes at position 5 of a 3-byte file grows it to 7, with bytes 3 and 4 zero.
  if (data->size() < f->position + n) data->resize(f->position + n, 0);
  if (n) memcpy(data->data() + f->position, buffer, n);
  f->position += n;
  *size = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL *self, UINT64 position) {
  if (EFI_STATUS st = fw().enter("File.SetPosition")) return st;
  open_file *f = file_of(self);
  const std::vector<uint8_t> *data = find(f->volume, f->path);
  // A directory can just be rewound, which restarts its listing.
  if (!data) return position == 0 ? (f->position = 0, EFI_SUCCESS) : EFI_UNSUPPORTED;
  // UINT64_MAX asks for the end. A position past the end is kept as is: reads there give 0 bytes
  // and writes fill the gap.
  f->position = position == UINT64_MAX ? data->size() : position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL *self) {
  if (EFI_STATUS st = fw().enter("File.Flush")) return st;
  return file_of(self)->writable ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer) {
  if (EFI_STATUS st = fw().enter("File.GetInfo")) return st;
  open_file *f = file_of(self);
  if (efi_guid_equal(*type, EFI_FILE_SYSTEM_INFO_ID)) return file_system_info(f->volume, size, buffer);
  if (!efi_guid_equal(*type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  const std::vector<uint8_t> *data = find(f->volume, f->path);
  size_t need = EFI_FILE_INFO_NAME_OFFSET + (f->path.size() + 1) * 2;
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *info = static_cast<EFI_FILE_INFO *>(buffer);
  memset(info, 0, EFI_FILE_INFO_NAME_OFFSET);
  info->Size = need;
  info->FileSize = data ? reported_size(f->volume, f->path, data->size()) : 0;
  info->PhysicalSize = info->FileSize;
  info->Attribute = data ? EFI_FILE_ARCHIVE : EFI_FILE_DIRECTORY;
  if (data && is_read_only_file(f->volume, f->path)) info->Attribute |= EFI_FILE_READ_ONLY;
  memcpy(info->FileName, f->path.c_str(), (f->path.size() + 1) * 2);
  *size = need;
  return EFI_SUCCESS;
}

void end_node(std::vector<uint8_t> &v) { v.insert(v.end(), {END_DEVICE_PATH_TYPE, 0xff, 4, 0}); }

EFI_DEVICE_PATH_PROTOCOL *EFIAPI text_to_path(const CHAR16 *text) {
  if (fw().enter("DevicePathFromText.ConvertTextToDevicePath")) return nullptr;
  files_state *s = state();
  std::u16string t(text);
  std::vector<uint8_t> bytes;
  // The text must match a known key exactly, case included.
  auto it = s->known_paths.find(t);
  bytes = it != s->known_paths.end() ? it->second : file_path_node(t);
  void *pool = nullptr;
  // Allocated through the service table, so the caller owns the path as pool memory, and a failing
  // AllocatePool gives nullptr.
  if (fw().boot_services()->AllocatePool(EfiBootServicesData, bytes.size(), &pool)) return nullptr;
  memcpy(pool, bytes.data(), bytes.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pool);
}

}  // namespace

std::vector<uint8_t> volume_device_path(uint32_t vendor_id) {
  // The length 20 is the 4-byte header plus the 16-byte GUID, whose first field is vendor_id, so
  // different ids give different paths.
  std::vector<uint8_t> v = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  EFI_GUID g = {vendor_id, 0x7e57, 0x7e57, {0xf1, 0x1e, 0, 0, 0, 0, 0, 1}};
  const uint8_t *gb = reinterpret_cast<const uint8_t *>(&g);
  v.insert(v.end(), gb, gb + 16);
  end_node(v);
  return v;
}

std::vector<uint8_t> file_path_node(const std::u16string &path) {
  // Counts header, characters and terminator, stored low byte first: 150 characters give 4 + 151 *
  // 2 = 306, so the bytes are 0x32 and 0x01.
  size_t len = 4 + (path.size() + 1) * 2;
  std::vector<uint8_t> v = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(len), uint8_t(len >> 8)};
  const uint8_t *pb = reinterpret_cast<const uint8_t *>(path.c_str());
  v.insert(v.end(), pb, pb + (path.size() + 1) * 2);
  end_node(v);
  return v;
}

EFI_HANDLE install_volume(file_tree files, EFI_HANDLE handle, uint32_t vendor_id, volume_options options) {
  files_state *s = state();
  auto v = std::make_unique<fake_volume>();
  v->protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  v->protocol.OpenVolume = open_volume;
  v->files = std::move(files);
  v->options = options;
  // A null handle is replaced by the new one, which the device path below must share.
  handle = fw().install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->protocol);
  if (vendor_id) {
    s->paths.push_back(std::make_unique<std::vector<uint8_t>>(volume_device_path(vendor_id)));
    fw().install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, s->paths.back()->data());
  }
  // Moving the unique_ptr leaves the volume where it is, so the protocol pointer installed above
  // still holds.
  s->volumes.push_back(std::move(v));
  return handle;
}

const file_tree &volume_files(EFI_HANDLE handle) {
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(fw().protocol_on(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  if (!fs) throw std::invalid_argument("volume_files: no volume on this handle");
  // The reference shows later writes too and ends with the reset.
  return reinterpret_cast<fake_volume *>(fs)->files;
}

int open_file_handles() { return state()->open_count; }
const std::vector<std::u16string> &opened_names() { return state()->opened; }

void install_device_path_from_text(std::map<std::u16string, std::vector<uint8_t>> known) {
  files_state *s = state();
  s->known_paths = std::move(known);
  s->text.ConvertTextToDevicePath = text_to_path;
  fw().install_protocol(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &s->text);
}

}  // namespace fake
