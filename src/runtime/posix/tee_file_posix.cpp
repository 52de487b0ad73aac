// Files on POSIX. Handles are file descriptors (close-on-exec).
//
// Share modes: Windows keeps other processes from writing a file while it is
// open; POSIX has no mandatory equivalent, and advisory locks would not stop a
// careless writer but could block well-behaved readers, so none are taken.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "runtime/posix/tee_file_observer_posix.h"
#include "runtime/posix/tee_posix_util.h"
#include "runtime/tee_file.h"
#include "runtime/tee_file_os.h"

namespace {

// Largest single read/write Linux performs; larger counts are looped.
constexpr size_t kMaxIo = 0x7FFFF000;

}  // namespace

// Creates one directory level with mode 0777 less the umask. Returns 0 when made, 1 when anything
// already has the name (not only a directory), and -1 with errno otherwise.
int tee_os_mkdir_one(const char* native_path) {
  if (::mkdir(native_path, 0777) == 0) return 0;
  return errno == EEXIST ? 1 : -1;
}

// Returns 1 when either call succeeds, so a dangling link counts. Any other failure, including a
// permission error on the way, reads as 0; only a null path gives -1.
int tee_file_exists(const char* path) {
  if (path == nullptr) return -1;
  struct stat st;
  // A dangling link still exists as an entry.
  const std::string p = tee_native_path(path);
  return (::stat(p.c_str(), &st) == 0 || ::lstat(p.c_str(), &st) == 0) ? 1 : 0;
}

// Every non-directory, devices and pipes included, counts as a file. Returns -1 when the status
// cannot be read.
int tee_is_file(const char* path) {
  struct stat st;
  if (path == nullptr || tee_posix_stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

int tee_is_dir(const char* path) {
  struct stat st;
  if (path == nullptr || tee_posix_stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

int tee_get_file_len(const char* path, uint64_t* size) {
  struct stat st;
  if (path == nullptr || size == nullptr || tee_posix_stat(path, &st) != 0) return -1;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int tee_get_file_len_time(const char* path, uint64_t* size, uint64_t* last_write) {
  struct stat st;
  if (path == nullptr || size == nullptr || last_write == nullptr ||
      tee_posix_stat(path, &st) != 0) {
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  *last_write = tee_posix_filetime(st.st_mtim);
  return 0;
}

int tee_get_file_time(const char* path, uint64_t* last_write) {
  struct stat st;
  if (path == nullptr || last_write == nullptr || tee_posix_stat(path, &st) != 0) return -1;
  *last_write = tee_posix_filetime(st.st_mtim);
  return 0;
}

// Flag 0 follows links, so a link's target gets the times. Both times are set.
int tee_set_file_times(const char* path, uint64_t last_access, uint64_t last_write) {
  if (path == nullptr) return -1;
  struct timespec ts[2] = {tee_posix_timespec(last_access), tee_posix_timespec(last_write)};
  return ::utimensat(AT_FDCWD, tee_native_path(path).c_str(), ts, 0) == 0 ? 0 : -1;
}

int tee_set_readonly(const char* path, bool readonly) {
  struct stat st;
  if (path == nullptr || tee_posix_stat(path, &st) != 0) return -1;
  mode_t mode = st.st_mode & 07777;
  // Read-only clears all three write bits, while writable adds only the owner's: 0664 becomes
  // 0444, and 0444 comes back as 0644, not 0664.
  mode = readonly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  return ::chmod(tee_native_path(path).c_str(), mode) == 0 ? 0 : -1;
}

// Checks the path first. An existing directory is refused with EISDIR, and TEE_O_TRUNC applies
// only to an existing file. A missing file without TEE_O_CREAT fails with the errno stat left.
// O_EXCL makes a file that appears between the check and the open fail with EEXIST rather than be
// opened.
tee_file_t tee_file_open_ex(const char* path, uint32_t flags, uint32_t attributes) {
  if (path == nullptr) return TEE_INVALID_FILE;
  const std::string p = tee_native_path(path);
  int oflags = O_CLOEXEC;
  // Either write flag gives read-write access; there is no write-only open.
  oflags |= (flags & (TEE_O_WRONLY | TEE_O_RDWR)) ? O_RDWR : O_RDONLY;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return TEE_INVALID_FILE;
    }
    if (flags & TEE_O_TRUNC) oflags |= O_TRUNC;
  } else {
    if (!(flags & TEE_O_CREAT)) return TEE_INVALID_FILE;
    // Exclusive: a file that appeared meanwhile makes the call fail.
    oflags |= O_CREAT | O_EXCL;
  }
  // Used only when the file is created. The umask still takes bits away, so 0666 with a umask of
  // 022 ends as 0644.
  const mode_t mode = (attributes & TEE_ATTR_READONLY) ? 0444 : 0666;
  int fd;
  do {
    fd = ::open(p.c_str(), oflags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? TEE_INVALID_FILE : fd;
}

tee_file_t tee_file_open(const char* path) { return tee_file_open_ex(path, 0, 0); }

// Always returns 0. A failing close, which can carry a deferred write error, is not reported.
int tee_close_file(tee_file_t fd) {
  if (fd >= 0) ::close(fd);
  return 0;
}

// Loops until count bytes or end of file, so a short result means end of file. An error gives 0
// even after bytes were read, so 0 alone does not tell failure from end.
uint32_t tee_read(tee_file_t fd, void* buf, uint32_t count) {
  if (fd < 0 || buf == nullptr) return 0;
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < count) {
    // Splits counts above kMaxIo: 0xFFFFFFFF bytes go as 0x7FFFF000, then 0x7FFFF000, then the
    // remaining 0x1FFF.
    const size_t want = count - done < kMaxIo ? count - done : kMaxIo;
    const ssize_t n = ::read(fd, out + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<uint32_t>(done);
}

// Writes everything or returns -1; bytes written before a failure are not reported. A count of
// 0x80000000 is cut to 0x7FFFFFFF and written as 0x7FFFF000 then 0xFFF.
int32_t tee_write(tee_file_t fd, const void* buf, uint32_t count) {
  if (fd < 0 || buf == nullptr) return -1;
  if (count > INT32_MAX) count = INT32_MAX;  // the result must fit
  const auto* in = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    const size_t want = count - done < kMaxIo ? count - done : kMaxIo;
    const ssize_t n = ::write(fd, in + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

// The whole range must lie within the file's current size, else -1. With size 100 and offset 90,
// count 20 fails while count 10 reads bytes 90 to 99. An I/O error gives 0.
int32_t tee_read_file_offset(tee_file_t fd, uint64_t offset, void* buf, uint32_t count) {
  if (fd < 0 || buf == nullptr) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (offset > size || count > size - offset) return -1;
  if (count > INT32_MAX) return 0;  // cannot be reported as a count
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) break;  // shrunk meanwhile
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

// Returns the bytes written, or 0 on any failure. The offset check keeps offset plus count within
// off_t. The observer hears of the write only after all bytes are in, with its full range.
uint32_t tee_write_file_offset(tee_file_t fd, uint64_t offset, const void* buf, uint32_t count) {
  if (fd < 0 || buf == nullptr) return 0;
  if (offset > static_cast<uint64_t>(INT64_MAX) - count) return 0;
  const auto* in = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    const size_t want = count - done < kMaxIo ? count - done : kMaxIo;
    const ssize_t n = ::pwrite(fd, in + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  if (tee_file_observed()) tee_file_notify_handle(TeeFileEvent::kWrite, fd, offset, done);
  return static_cast<uint32_t>(done);
}

// An unknown origin fails before the descriptor is looked at.
uint64_t tee_seek(tee_file_t fd, uint64_t offset, int origin) {
  int whence;
  switch (origin) {
    case TEE_SEEK_SET: whence = SEEK_SET; break;
    case TEE_SEEK_CUR: whence = SEEK_CUR; break;
    case TEE_SEEK_END: whence = SEEK_END; break;
    default: return TEE_FILE_FAIL64;
  }
  if (fd < 0) return TEE_FILE_FAIL64;
  // Relative origins take the offset as a signed distance, as the system does.
  const off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  return r < 0 ? TEE_FILE_FAIL64 : static_cast<uint64_t>(r);
}

uint64_t tee_tell(tee_file_t fd) { return tee_seek(fd, 0, TEE_SEEK_CUR); }

uint64_t tee_file_get_fd_size(tee_file_t fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return TEE_FILE_FAIL64;
  return static_cast<uint64_t>(st.st_size);
}

// Sets the position to the new size afterwards, so a following tee_write continues at the end.
// Sizes beyond INT64_MAX are refused before the cast to off_t.
int tee_file_set_size(tee_file_t fd, uint64_t size) {
  if (fd < 0 || size > static_cast<uint64_t>(INT64_MAX)) return -1;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  return ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0 ? -1 : 0;
}

// Only the modification time changes; UTIME_OMIT leaves the access time as it is.
int tee_set_file_lastwrite_time_fd(tee_file_t fd, uint64_t filetime) {
  if (fd < 0) return -1;
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1] = tee_posix_timespec(filetime);
  if (::futimens(fd, ts) != 0) return -1;
  if (tee_file_observed()) tee_file_notify_handle(TeeFileEvent::kSetTime, fd, 0, 0);
  return 0;
}

// The observer hears of a sync only after it succeeded.
int tee_file_sync(tee_file_t fd) {
  if (fd < 0 || ::fsync(fd) != 0) return -1;
  if (tee_file_observed()) tee_file_notify_handle(TeeFileEvent::kSync, fd, 0, 0);
  return 0;
}

// Reported to the observer as the same kSync event as a full fsync.
int tee_file_datasync(tee_file_t fd) {
  if (fd < 0 || ::fdatasync(fd) != 0) return -1;
  if (tee_file_observed()) tee_file_notify_handle(TeeFileEvent::kSync, fd, 0, 0);
  return 0;
}

int tee_delete_file(const char* path) {
  if (path == nullptr) return -1;
  const std::string p = tee_native_path(path);
  if (::unlink(p.c_str()) == 0) return 0;
  if (errno != EACCES && errno != EPERM) return -1;
  // Unlinking never depends on the file's own mode here; what refuses is a
  // parent without write permission (a "read-only" directory, which would
  // not stop a deletion on Windows). Lend it owner write for one retry.
  return tee_posix_with_writable_parent(p, [&] { return ::unlink(p.c_str()); });
}

// The observer gets the caller's paths, before conversion, and only for a rename that took place.
int tee_rename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return -1;
  if (::rename(tee_native_path(from).c_str(), tee_native_path(to).c_str()) != 0) return -1;
  if (tee_file_observed()) tee_file_notify_rename(from, to);
  return 0;
}

// This is errno of the calling thread, so it must be read before another system call can change
// it.
int tee_get_last_error() { return errno; }

// Grows the buffer from 256 bytes by doubling until the target fits with room to spare, since a
// full buffer may hold a cut target. Past 1 MiB it gives up with -1.
int tee_read_link(const char* path, std::string* target) {
  if (path == nullptr || target == nullptr) return -1;
  const std::string p = tee_native_path(path);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *target = std::move(buf);
      return 0;
    }
    if (buf.size() >= (1u << 20)) return -1;
    buf.resize(buf.size() * 2);
  }
}

// The target text goes through the same path conversion as the link's own path.
int tee_make_link(const char* target, const char* path) {
  if (target == nullptr || path == nullptr) return -1;
  return ::symlink(tee_native_path(target).c_str(), tee_native_path(path).c_str()) == 0 ? 0 : -1;
}
