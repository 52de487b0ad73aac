// Listing and metadata changes for the directory sync, all relative to open
// directory handles or without following links.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "runtime/posix/tee_dir_below_posix.h"
#include "runtime/posix/tee_posix_util.h"
#include "runtime/tee_copy.h"
#include "runtime/tee_file.h"

namespace {

int Fail(int* error, int code) {
  if (error) *error = code;
  return -1;
}

int Ok(int* error) {
  if (error) *error = 0;
  return 0;
}

uint32_t AttributesOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return TEE_ATTR_SYMLINK;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return TEE_ATTR_DEVICE;
  uint32_t attrs = 0;
  if (S_ISDIR(st.st_mode)) attrs |= TEE_ATTR_DIRECTORY;
  if ((st.st_mode & 0222) == 0) attrs |= TEE_ATTR_READONLY;
  return attrs == 0 ? TEE_ATTR_NORMAL : attrs;
}

}  // namespace

tee_dir_t tee_dir_open_at(tee_dir_t base, const char* name, int* error) {
  if (!name || !*name) return Fail(error, !name ? EINVAL : ENOENT), TEE_NO_DIR;
  // O_PATH: only a handle to name entries by, cheaper than an open for reading.
  int fd = ::openat(base, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(error, errno), TEE_NO_DIR;
  Ok(error);
  return fd;
}

// One name at a time, none of them a link: for kernels without openat2.
tee_dir_t tee_dir_open_below_by_components(tee_dir_t base, const char* rel, int* error) {
  if (!rel || !*rel) return Fail(error, !rel ? EINVAL : ENOENT), TEE_NO_DIR;
  if (rel[0] == '/') return Fail(error, EXDEV), TEE_NO_DIR;
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int at = ::openat(base, ".", kFlags);  // a handle of our own, as openat2 gives
  if (at < 0) return Fail(error, errno), TEE_NO_DIR;
  for (const char* p = rel; *p;) {
    const char* end = std::strchr(p, '/');
    if (!end) end = p + std::strlen(p);
    const std::string name(p, end);
    p = *end ? end + 1 : end;
    if (name.empty() || name == ".") continue;
    int next = -1;
    int code = EXDEV;
    if (name != "..") {
      next = ::openat(at, name.c_str(), kFlags);
      code = errno;
    }
    ::close(at);
    if (next < 0) return Fail(error, code), TEE_NO_DIR;
    at = next;
  }
  Ok(error);
  return at;
}

tee_dir_t tee_dir_open_below(tee_dir_t base, const char* rel, int* error) {
  if (!rel || !*rel) return Fail(error, !rel ? EINVAL : ENOENT), TEE_NO_DIR;
  if (rel[0] == '/') return Fail(error, EXDEV), TEE_NO_DIR;
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, base, rel, &how, sizeof how);
  if (fd >= 0) return Ok(error), static_cast<tee_dir_t>(fd);
  if (errno != ENOSYS && errno != EPERM) return Fail(error, errno), TEE_NO_DIR;
  // No openat2 here (old kernel, or a sandbox that refuses the call).
  return tee_dir_open_below_by_components(base, rel, error);
}

void tee_dir_close(tee_dir_t dir) {
  if (dir >= 0) ::close(dir);
}

namespace {

void Fill(const struct stat& st, tee_list_entry* entry) {
  entry->attributes = AttributesOf(st);
  entry->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  entry->creation_time = tee_posix_filetime(st.st_ctim);
  entry->last_access_time = tee_posix_filetime(st.st_atim);
  entry->last_write_time = tee_posix_filetime(st.st_mtim);
}

}  // namespace

int tee_list_dir_at(tee_dir_t base, const char* name, std::vector<tee_list_entry>* entries,
                    int* error, tee_list_entry* self) {
  if (!name || !entries) return Fail(error, EINVAL);
  // O_NOATIME: a listing must not change what it lists (a sync that lists
  // its destination would otherwise find every directory's access time new).
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  int dfd = ::openat(base, name, kFlags | O_NOATIME);
  if (dfd < 0 && errno == EPERM) dfd = ::openat(base, name, kFlags);
  if (dfd < 0) return Fail(error, errno);
  if (self) {
    // From the open directory: cheaper than a look-up by name, and before
    // reading it, which may change its access time.
    struct stat st;
    if (::fstat(dfd, &st) != 0) {
      const int e = errno;
      ::close(dfd);
      return Fail(error, e);
    }
    self->name.clear();
    Fill(st, self);
  }
  // The directory is read straight into a buffer: no directory stream to
  // set up, one call for most directories. On the heap, as callers' stacks
  // may be small.
  constexpr size_t kBufferSize = 32 << 10;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
  if (!buffer) {
    ::close(dfd);
    return Fail(error, ENOMEM);
  }
  int rc = 0;
  for (;;) {
    const ssize_t got = ::getdents64(dfd, buffer.get(), kBufferSize);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) rc = errno;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      at += e->d_reclen;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      if (self && e->d_type == DT_DIR) {
        tee_list_entry& entry = entries->emplace_back();
        entry.name.assign(n);
        entry.attributes = TEE_ATTR_DIRECTORY;
        entry.size = entry.creation_time = entry.last_access_time = entry.last_write_time = 0;
        continue;
      }
      struct stat st;
      if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while we looked
        rc = errno;
        break;
      }
      tee_list_entry& entry = entries->emplace_back();
      entry.name.assign(n);
      Fill(st, &entry);
    }
    if (rc != 0) break;
  }
  ::close(dfd);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_list_dir(const char* dir, std::vector<tee_list_entry>* entries, int* error) {
  if (!dir) return Fail(error, EINVAL);
  // A path given whole may end in a link to a directory (a root given as a
  // link); the trailing '/' makes the open follow it.
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return tee_list_dir_at(TEE_DIR_CWD, path.c_str(), entries, error);
}

tee_entry_kind tee_entry_kind_of(const char* path) {
  struct stat st;
  if (!path || ::lstat(path, &st) != 0) return tee_entry_kind::none;
  if (S_ISREG(st.st_mode)) return tee_entry_kind::file;
  if (S_ISDIR(st.st_mode)) return tee_entry_kind::directory;
  if (S_ISLNK(st.st_mode)) return tee_entry_kind::link;
  return tee_entry_kind::other;
}

int tee_remove_entry(const char* path, int* error) {
  if (!path) return Fail(error, EINVAL);
  return ::unlink(path) == 0 ? Ok(error) : Fail(error, errno);
}

int tee_remove_dir(const char* path, int* error) {
  if (!path) return Fail(error, EINVAL);
  return ::rmdir(path) == 0 ? Ok(error) : Fail(error, errno);
}

int tee_make_dirs(const char* path, int* error) {
  if (!path || !*path) return Fail(error, EINVAL);
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (::mkdir(p.c_str(), 0777) == 0) return Ok(error);
  if (errno == EEXIST) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? Ok(error) : Fail(error, EEXIST);
  }
  if (errno != ENOENT) return Fail(error, errno);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return Fail(error, ENOENT);
  if (tee_make_dirs(p.substr(0, slash).c_str(), error) != 0) return -1;
  if (::mkdir(p.c_str(), 0777) == 0 || errno == EEXIST) return Ok(error);
  return Fail(error, errno);
}

int tee_set_entry_times(const char* path, uint64_t last_access, uint64_t last_write, int* error) {
  if (!path) return Fail(error, EINVAL);
  struct timespec ts[2] = {tee_posix_timespec(last_access), tee_posix_timespec(last_write)};
  return ::utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) == 0 ? Ok(error) : Fail(error, errno);
}

int tee_set_entry_readonly(const char* path, bool readonly, int* error) {
  struct stat st;
  if (!path) return Fail(error, EINVAL);
  if (::lstat(path, &st) != 0) return Fail(error, errno);
  if (S_ISLNK(st.st_mode)) return Fail(error, ELOOP);
  mode_t mode = st.st_mode & 07777;
  mode = readonly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (mode == (st.st_mode & 07777)) return Ok(error);
  return ::chmod(path, mode) == 0 ? Ok(error) : Fail(error, errno);
}

int tee_resolve_path(const char* path, std::string* resolved) {
  if (!path || !resolved) return -1;
  char* r = ::realpath(path, nullptr);
  if (!r) return -1;
  resolved->assign(r);
  std::free(r);
  return 0;
}
