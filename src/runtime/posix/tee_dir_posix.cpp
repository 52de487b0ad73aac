// Directory listing, removal and free space on POSIX.
//
// Entries are examined with lstat: a symbolic link is reported as a
// non-directory entry carrying TEE_ATTR_SYMLINK and is never followed, so a
// walk (and a tree deletion built on it) cannot leave the tree it was given.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/posix/tee_posix_util.h"
#include "runtime/tee_file.h"

namespace {

constexpr size_t kMaxWalkPath = 511;

enum class WalkKind { kFiles, kDirs };

uint32_t AttributesOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return TEE_ATTR_SYMLINK;
  uint32_t attrs = 0;
  if (S_ISDIR(st.st_mode)) attrs |= TEE_ATTR_DIRECTORY;
  if ((st.st_mode & 0222) == 0) attrs |= TEE_ATTR_READONLY;
  return attrs == 0 ? TEE_ATTR_NORMAL : attrs;
}

int Walk(const char* dir, tee_walk_fn fn, void* user, WalkKind kind) {
  if (dir == nullptr || fn == nullptr || std::strlen(dir) >= kMaxWalkPath) return -1;
  std::string base = tee_native_path(dir);
  struct stat st;
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return -1;
  if (base.empty() || base.back() != '/') base += '/';
  int result = 0;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = -1;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat est;
    if (::lstat((base + e->d_name).c_str(), &est) != 0) continue;  // gone meanwhile
    const bool is_dir = S_ISDIR(est.st_mode);
    if (is_dir != (kind == WalkKind::kDirs)) continue;
    tee_dir_entry entry;
    entry.attributes = AttributesOf(est);
    // No birth time in struct stat; the status-change time stands in for it.
    entry.creation_time = tee_posix_filetime(est.st_ctim);
    entry.last_access_time = tee_posix_filetime(est.st_atim);
    entry.last_write_time = tee_posix_filetime(est.st_mtim);
    entry.size = is_dir ? 0 : static_cast<uint64_t>(est.st_size);
    entry.name = e->d_name;
    if (fn(&entry, dir, user) == -1) {
      result = -1;
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace

int tee_each_file_in_dir(const char* dir, tee_walk_fn fn, void* user) {
  return Walk(dir, fn, user, WalkKind::kFiles);
}

int tee_each_dir_in_dir(const char* dir, tee_walk_fn fn, void* user) {
  return Walk(dir, fn, user, WalkKind::kDirs);
}

int tee_rmdir(const char* path) {
  if (path == nullptr) return -1;
  const std::string p = tee_native_path(path);
  if (::rmdir(p.c_str()) == 0) return 0;
  if (errno != EACCES && errno != EPERM) return -1;
  // Removing needs write permission on the parent, as deleting a file does.
  return tee_posix_with_writable_parent(p, [&] { return ::rmdir(p.c_str()); });
}

uint64_t tee_disk_free_space(const char* path) {
  if (path == nullptr) return TEE_FILE_FAIL64;
  std::string p = tee_native_path(path);
  if (p.empty()) p = ".";
  // A path that does not exist yet is judged by its nearest existing ancestor.
  for (;;) {
    struct statvfs vfs;
    if (::statvfs(p.c_str(), &vfs) == 0) {
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    }
    if (errno != ENOENT && errno != ENOTDIR) return TEE_FILE_FAIL64;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::string parent = tee_posix_parent(p);
    if (parent == p) return TEE_FILE_FAIL64;
    p = parent;
  }
}
