// Listing and metadata changes for the directory sync, all relative to open
// directory handles or without following links.
#include "runtime/tee_copy.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/posix/tee_posix_util.h"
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

int tee_list_dir(const char* dir, std::vector<tee_list_entry>* entries, int* error) {
  if (!dir || !entries) return Fail(error, EINVAL);
  // O_NOATIME: a listing must not change what it lists (a sync that lists
  // its destination would otherwise find every directory's access time new).
  int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
  if (dfd < 0 && errno == EPERM) dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(error, errno);
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    return Fail(error, e);
  }
  int rc = 0;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (!e) {
      rc = errno;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    struct stat st;
    if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we looked
      rc = errno;
      break;
    }
    tee_list_entry entry;
    entry.name = n;
    entry.attributes = AttributesOf(st);
    entry.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    entry.creation_time = tee_posix_filetime(st.st_ctim);
    entry.last_access_time = tee_posix_filetime(st.st_atim);
    entry.last_write_time = tee_posix_filetime(st.st_mtim);
    entries->push_back(std::move(entry));
  }
  ::closedir(d);
  return rc == 0 ? Ok(error) : Fail(error, rc);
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
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? Ok(error)
                                                                : Fail(error, EEXIST);
  }
  if (errno != ENOENT) return Fail(error, errno);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return Fail(error, ENOENT);
  if (tee_make_dirs(p.substr(0, slash).c_str(), error) != 0) return -1;
  if (::mkdir(p.c_str(), 0777) == 0 || errno == EEXIST) return Ok(error);
  return Fail(error, errno);
}

int tee_set_entry_times(const char* path, uint64_t last_access, uint64_t last_write,
                        int* error) {
  if (!path) return Fail(error, EINVAL);
  struct timespec ts[2] = {tee_posix_timespec(last_access), tee_posix_timespec(last_write)};
  return ::utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) == 0 ? Ok(error)
                                                                    : Fail(error, errno);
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
