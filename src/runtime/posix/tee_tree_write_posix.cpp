// Part files and link-safe entry changes below open directories (Linux).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "runtime/posix/tee_posix_util.h"
#include "runtime/posix/tee_unnamed_posix.h"
#include "runtime/tee_tree_write.h"

struct tee_part_file {
  int dir = -1;       // our own handle of the target directory
  int fd = -1;        // the new content
  std::string name;   // the final name
  std::string temp;   // the temporary name, when the file system has no unnamed files
  uint64_t size = 0;  // as last set
  bool size_set = false;
  std::atomic<bool> direct{false};  // fd has O_DIRECT
  std::atomic<bool> padded{false};  // a direct write went past `size`
};

namespace {

int Fail(int* error, int code) {
  if (error) *error = code;
  return -1;
}

int Ok(int* error) {
  if (error) *error = 0;
  return 0;
}

// New files get what a plain create would give them.
constexpr mode_t kNewFileMode = 0666;

// Kept bytes are copied in pieces of this size, the disk writing each one
// while the next is copied (sync_file_range). A pull that rewrites 1% of a
// 1040 MiB game spread over its 3 big files copies about 1 GiB so.
constexpr size_t kCopyPiece = 16u << 20;

bool IsPlainName(const char* name) {
  return name && *name && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

void Free(tee_part_file* part) {
  if (part->fd >= 0) ::close(part->fd);
  if (!part->temp.empty()) ::unlinkat(part->dir, part->temp.c_str(), 0);
  if (part->dir >= 0) ::close(part->dir);
  delete part;
}

int OpenNamedTemp(tee_part_file* part) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = tee_posix_temp_name(part->name.c_str());
    const int fd = ::openat(part->dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                            kNewFileMode);
    if (fd >= 0) {
      part->fd = fd;
      part->temp = std::move(temp);
      return 0;
    }
    if (errno != EEXIST || attempt == 100) return errno;
  }
}

// Moves the content of an unnamed file that cannot be named to a temporary
// name: this process has just learnt that naming is impossible here.
int MoveToNamedTemp(tee_part_file* part) {
  const int unnamed = part->fd;
  part->fd = -1;
  int rc = OpenNamedTemp(part);
  struct stat st;
  if (rc == 0 && ::fstat(unnamed, &st) != 0) rc = errno;
  loff_t in = 0;
  loff_t out = 0;
  while (rc == 0 && in < st.st_size) {
    const ssize_t n = ::copy_file_range(unnamed, &in, part->fd, &out,
                                        static_cast<size_t>(st.st_size - in), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) rc = n < 0 ? errno : EIO;
  }
  if (rc == 0 && ::ftruncate(part->fd, st.st_size) != 0) rc = errno;
  ::close(unnamed);
  return rc;
}

}  // namespace

tee_part_file* tee_part_create(tee_dir_t dir, const char* name, int* error) {
  if (!IsPlainName(name)) return Fail(error, EINVAL), nullptr;
  auto* part = new (std::nothrow) tee_part_file;
  if (!part) return Fail(error, ENOMEM), nullptr;
  part->name = name;
  part->dir = ::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (part->dir < 0) {
    const int e = errno;
    Free(part);
    return Fail(error, e), nullptr;
  }
  int rc = -1;
  if (tee_posix_unnamed_usable()) {
    part->fd = ::openat(part->dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, kNewFileMode);
    if (part->fd >= 0) {
      rc = 0;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      rc = errno;
    }
  }
  if (rc == -1) rc = OpenNamedTemp(part);
  if (rc != 0) {
    Free(part);
    return Fail(error, rc), nullptr;
  }
  Ok(error);
  return part;
}

namespace {

// Ends direct writes: later writes go through the cache. Direct writes
// still under way on other threads finish as they began.
int EndDirect(tee_part_file* part) {
  if (!part->direct.exchange(false)) return 0;
  const int flags = ::fcntl(part->fd, F_GETFL);
  if (flags < 0 || ::fcntl(part->fd, F_SETFL, flags & ~O_DIRECT) != 0) return errno;
  return 0;
}

// A direct write of `length` rounded up; EINVAL from the system (a device
// that wants more alignment) ends direct writes for the part and tells the
// caller to write through the cache. 0, an errno value, or -1 for that.
int WriteDirect(tee_part_file* part, uint64_t offset, const void* data, uint32_t length) {
  const uint64_t rounded = (uint64_t{length} + TEE_PART_ALIGN - 1) / TEE_PART_ALIGN * TEE_PART_ALIGN;
  if (offset + rounded > part->size) part->padded = true;
  const char* p = static_cast<const char*>(data);
  uint64_t left = rounded;
  while (left > 0) {
    const ssize_t n = ::pwrite(part->fd, p, static_cast<size_t>(left), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && left == rounded) {
      const int rc = EndDirect(part);
      return rc == 0 ? -1 : rc;
    }
    if (n <= 0) return n < 0 ? errno : EIO;
    // A short direct write leaves the rest aligned only if it stopped on a
    // boundary; otherwise the rest goes through the cache.
    p += n;
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
    if (left > 0 && (offset % TEE_PART_ALIGN) != 0) {
      const int rc = EndDirect(part);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

}  // namespace

int tee_part_set_direct(tee_part_file* part, int* error) {
  if (!part || !part->size_set) return Fail(error, EINVAL);
  if (part->direct) return Ok(error);
  const int flags = ::fcntl(part->fd, F_GETFL);
  if (flags < 0 || ::fcntl(part->fd, F_SETFL, flags | O_DIRECT) != 0) return Fail(error, errno);
  part->direct = true;
  return Ok(error);
}

int tee_part_write(tee_part_file* part, uint64_t offset, const void* data, uint32_t length,
                   int* error) {
  if (!part || (!data && length)) return Fail(error, EINVAL);
  if (part->direct && length > 0) {
    if (offset % TEE_PART_ALIGN != 0 || reinterpret_cast<uintptr_t>(data) % TEE_PART_ALIGN != 0) {
      return Fail(error, EINVAL);
    }
    const int rc = WriteDirect(part, offset, data, length);
    if (rc == 0) return Ok(error);
    if (rc != -1) return Fail(error, rc);
  }
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(part->fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(error, n < 0 ? errno : EIO);
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint32_t>(n);
  }
  return Ok(error);
}

int tee_part_set_size(tee_part_file* part, uint64_t size, int* error) {
  if (!part || size > static_cast<uint64_t>(INT64_MAX)) return Fail(error, EINVAL);
  if (::ftruncate(part->fd, static_cast<off_t>(size)) != 0) return Fail(error, errno);
  part->size = size;
  part->size_set = true;
  part->padded = false;
  return Ok(error);
}

int tee_part_copy_ranges(tee_part_file* part, tee_dir_t dir, const char* name,
                         const std::vector<std::pair<uint64_t, uint64_t>>& ranges, int* error) {
  if (!part || !IsPlainName(name)) return Fail(error, EINVAL);
  if (ranges.empty()) return Ok(error);
  // Copies go through the cache: their ranges need not be aligned.
  if (const int e = EndDirect(part); e != 0) return Fail(error, e);
  // O_NONBLOCK: a pipe put in the file's place must not hang the pull.
  const int in = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Fail(error, errno);
  struct stat st;
  int rc = ::fstat(in, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  for (size_t i = 0; rc == 0 && i < ranges.size(); ++i) {
    loff_t from = static_cast<loff_t>(ranges[i].first);
    loff_t to = from;
    uint64_t left = ranges[i].second;
    bool in_kernel = true;
    std::string buffer;
    while (rc == 0 && left > 0) {
      const size_t want = left > kCopyPiece ? kCopyPiece : static_cast<size_t>(left);
      const loff_t piece_at = to;
      ssize_t n;
      if (in_kernel) {
        n = ::copy_file_range(in, &from, part->fd, &to, want, 0);
        // Nothing at all where bytes were promised: some file systems answer
        // so where they cannot copy in the kernel; reading tells.
        if (n == 0 || (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                            errno == EOPNOTSUPP || errno == EBADF))) {
          in_kernel = false;
          continue;
        }
      } else {
        if (buffer.empty()) buffer.resize(1u << 20);
        n = ::pread(in, buffer.data(), want < buffer.size() ? want : buffer.size(), from);
        if (n > 0 && tee_part_write(part, static_cast<uint64_t>(to), buffer.data(),
                                    static_cast<uint32_t>(n), &rc) != 0) {
          break;
        }
        if (n > 0) {
          from += n;
          to += n;
        }
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        rc = n < 0 ? errno : EIO;  // the source is shorter than it was
        break;
      }
      left -= static_cast<uint64_t>(n);
      // The disk starts on each piece while the next is copied, so the
      // commit's fsync finds little left to write. A hint: errors are the
      // fsync's to report.
      ::sync_file_range(part->fd, piece_at, n, SYNC_FILE_RANGE_WRITE);
    }
  }
  ::close(in);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

int tee_part_commit(tee_part_file* part, uint64_t filetime, int* error) {
  if (!part) return Fail(error, EINVAL);
  int rc = EndDirect(part);
  // Padding of a last direct write.
  if (rc == 0 && part->padded && ::ftruncate(part->fd, static_cast<off_t>(part->size)) != 0) {
    rc = errno;
  }
  // The file replaced keeps its permission bits (a program stays runnable).
  struct stat old;
  if (rc == 0 && ::fstatat(part->dir, part->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode)) {
    const mode_t mode = old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (::fchmod(part->fd, mode) != 0) rc = errno;
  }
  // Durable before it has a name: after a crash the name shows the old file
  // or the whole new one, never one the disk has not finished.
  if (rc == 0 && ::fdatasync(part->fd) != 0) rc = errno;
  const struct timespec ts[2] = {tee_posix_timespec(filetime), tee_posix_timespec(filetime)};
  if (rc == 0 && ::futimens(part->fd, ts) != 0) rc = errno;
  if (rc == 0 && part->temp.empty()) {
    rc = tee_posix_name_unnamed(part->fd, part->dir, part->name.c_str());
    if (rc == -1) {
      rc = MoveToNamedTemp(part);
      if (rc == 0 && ::fdatasync(part->fd) != 0) rc = errno;
      if (rc == 0 && ::futimens(part->fd, ts) != 0) rc = errno;
    }
  }
  if (rc == 0 && !part->temp.empty()) {
    if (::renameat(part->dir, part->temp.c_str(), part->dir, part->name.c_str()) == 0) {
      part->temp.clear();
    } else {
      rc = errno;
    }
  }
  if (rc == 0 && ::close(part->fd) != 0) {
    rc = errno;
    part->fd = -1;
    // A late write error: the named file may be wrong.
    ::unlinkat(part->dir, part->name.c_str(), 0);
  }
  part->fd = -1;
  Free(part);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}

void tee_part_discard(tee_part_file* part) {
  if (part) Free(part);
}

tee_entry_kind tee_entry_kind_at(tee_dir_t dir, const char* name) {
  struct stat st;
  if (!name || ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return tee_entry_kind::none;
  if (S_ISREG(st.st_mode)) return tee_entry_kind::file;
  if (S_ISDIR(st.st_mode)) return tee_entry_kind::directory;
  if (S_ISLNK(st.st_mode)) return tee_entry_kind::link;
  return tee_entry_kind::other;
}

int tee_remove_entry_at(tee_dir_t dir, const char* name, int* error) {
  if (!IsPlainName(name)) return Fail(error, EINVAL);
  return ::unlinkat(dir, name, 0) == 0 ? Ok(error) : Fail(error, errno);
}

int tee_remove_dir_at(tee_dir_t dir, const char* name, int* error) {
  if (!IsPlainName(name)) return Fail(error, EINVAL);
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? Ok(error) : Fail(error, errno);
}

int tee_make_dir_at(tee_dir_t dir, const char* name, int* error) {
  if (!IsPlainName(name)) return Fail(error, EINVAL);
  if (::mkdirat(dir, name, 0777) == 0) return Ok(error);
  if (errno != EEXIST) return Fail(error, errno);
  return tee_entry_kind_at(dir, name) == tee_entry_kind::directory ? Ok(error)
                                                                   : Fail(error, EEXIST);
}

int tee_set_times_at(tee_dir_t dir, const char* name, uint64_t last_access, uint64_t last_write,
                     int* error) {
  if (!IsPlainName(name)) return Fail(error, EINVAL);
  const struct timespec ts[2] = {tee_posix_timespec(last_access), tee_posix_timespec(last_write)};
  return ::utimensat(dir, name, ts, AT_SYMLINK_NOFOLLOW) == 0 ? Ok(error) : Fail(error, errno);
}

int tee_truncate_at(tee_dir_t dir, const char* name, uint64_t size, int* error) {
  if (!IsPlainName(name) || size > static_cast<uint64_t>(INT64_MAX)) return Fail(error, EINVAL);
  const int fd = ::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(error, errno);
  struct stat st;
  int rc = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (rc == 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) rc = errno;
  ::close(fd);
  return rc == 0 ? Ok(error) : Fail(error, rc);
}
