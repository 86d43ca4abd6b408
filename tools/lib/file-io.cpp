#include "file-io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tools {

static std::string errno_text() { return std::strerror(errno); }

status read_file(const std::string& path, bytes* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail("cannot read '" + path + "': " + errno_text());
  if (!S_ISREG(st.st_mode)) return fail("cannot read '" + path + "': not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read '" + path + "': " + errno_text());
  bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read '" + path + "': read error");
  *out = std::move(data);
  return {};
}

// Writes all of data to fd; false on a short or failed write.
static bool write_all(int fd, const bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A signal that interrupts the write before any byte was written is no error; the same range
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The mode a newly created file gets under the current umask.
static mode_t default_file_mode() {
  // umask can be read only by setting it, so it is put back at once.
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Writes data to a new temporary file beside path, named in *tmp.
static status write_temporary(const std::string& path, const bytes& data, std::string* tmp) {
  *tmp = path + ".tmp.XXXXXX";
  int fd = mkstemp(tmp->data());
  if (fd < 0) {
    tmp->clear();
    return fail("cannot create a file beside '" + path + "': " + errno_text());
  }
  bool ok = write_all(fd, data) && fchmod(fd, default_file_mode()) == 0 && fsync(fd) == 0;
  std::string why = ok ? "" : errno_text();
  if (close(fd) != 0 && ok) {
    ok = false;
    why = errno_text();
  }
  if (ok) return {};
  return fail("cannot write '" + path + "': " + why);
}

namespace {

// The files made so far, removed when the owner goes unless the write was committed.
struct pending_files {
  std::vector<std::string> paths;
  bool committed = false;
  pending_files() = default;
  pending_files(const pending_files&) = delete;
  ~pending_files() {
    if (committed) return;
    for (const std::string& p : paths) unlink(p.c_str());
  }
};

}  // namespace

// Where a path lies: absolute, with "." and ".." and the links of its existing part
// resolved.
static std::filesystem::path resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return std::filesystem::path(path).lexically_normal();
  std::filesystem::path where = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : where;
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) || resolved(a) == resolved(b);
}

// Where a chain of symbolic links ends (a file that may not be there yet).
static std::string link_end(const std::string& path) {
  constexpr int MAX_LINKS = 40;  // as the kernel allows in one lookup
  std::filesystem::path p = path;
  std::error_code ec;
  for (int i = 0; i < MAX_LINKS && std::filesystem::is_symlink(p, ec); i++) {
    std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p.string();
}

// The file an output is renamed onto: the output itself, or where its link points. Renaming
// over anything but a regular file would replace it (a device node, a pipe) with a file.
static status output_target(const std::string& path, std::string* target) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *target = path;
    return {};
  }
  *target = S_ISLNK(st.st_mode) ? link_end(path) : path;
  if (stat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail("cannot write '" + path + "': it is there and not a regular file; give a new or a regular file");
  return {};
}

status write_files_atomic(const std::vector<output_file>& files) {
  std::vector<std::string> targets;
  for (const output_file& f : files) {
    std::string target;
    if (status st = output_target(f.path, &target); !st.ok()) return st;
    for (size_t i = 0; i < targets.size(); i++)
      if (same_file(targets[i], target))
        return fail("'" + files[i].path + "' and '" + f.path + "' name one file: give each output a file of its own");
    targets.push_back(target);
  }
  pending_files made;  // the temporaries, each replaced by its output once renamed
  for (size_t i = 0; i < targets.size(); i++) {
    std::string tmp;
    status st = write_temporary(targets[i], *files[i].data, &tmp);
    if (!tmp.empty()) made.paths.push_back(tmp);
    if (!st.ok()) return st;
  }
  for (size_t i = 0; i < targets.size(); i++) {
    if (rename(made.paths[i].c_str(), targets[i].c_str()) != 0)
      return fail("cannot write '" + files[i].path + "': " + errno_text());
    made.paths[i] = targets[i];
  }
  made.committed = true;
  return {};
}

status write_file_atomic(const std::string& path, const bytes& data) { return write_files_atomic({{path, &data}}); }

}  // namespace tools
