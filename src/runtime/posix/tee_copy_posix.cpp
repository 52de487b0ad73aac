// File copy with the kernel's in-kernel copy (copy_file_range, then sendfile,
// then read/write), chunk by chunk so the caller can report progress, limit
// the rate and cancel between chunks.
//
// The new data is written to an unnamed file (O_TMPFILE) in the destination
// directory and linked under its name only when complete: as safe as a
// temporary name plus rename, but one directory change instead of three, and
// an interrupted copy leaves nothing at all behind. File systems without
// unnamed files get the temporary name.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/posix/tee_unnamed_posix.h"
#include "runtime/tee_copy.h"

const char* const TEE_COPY_TEMP_PREFIX = ".mivoro-part-";

static_assert(TEE_DIR_CWD == AT_FDCWD, "TEE_DIR_CWD stands for AT_FDCWD");

namespace {

// Larger chunks mean fewer system calls; smaller ones smoother progress and
// rate limiting. 8 MiB is a few milliseconds of copying from the page cache.
constexpr size_t kChunk = 8u << 20;
// From this size on the source is announced as read in sequence (more
// read-ahead from a cold disk); below it the advice costs more than it gives.
constexpr uint64_t kAdviseFrom = 1u << 20;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result (a deferred write error shows here).
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

int Fail(int* error, int code) {
  if (error) *error = code;
  return -1;
}

// Length of the directory part of a path, with its trailing '/'.
size_t DirPartLength(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? static_cast<size_t>(slash - path + 1) : 0;
}

// A name no other copy uses: the directory part of `dst`, the prefix, this
// process and a counter. O_EXCL / EEXIST retries catch the rest (a forked
// child shares the parent's numbers).
std::string TempName(const char* dst) {
  static std::atomic<uint32_t> counter{0};
  static const int pid = static_cast<int>(::getpid());
  char name[64];
  std::snprintf(name, sizeof name, "%s%d-%u", TEE_COPY_TEMP_PREFIX, pid, counter.fetch_add(1));
  return std::string(dst, DirPartLength(dst)) + name;
}

// How an unnamed file gets its name. Linking by descriptor needs a privilege;
// the /proc link does not. Learned on first use, shared by all threads.
enum LinkWay : int { kWayUnknown, kWayEmptyPath, kWayProc, kWayNone };
std::atomic<int> g_link_way{kWayUnknown};

// Gives the unnamed file `fd` the name `name` below `dir`; -1 with errno.
int LinkUnnamed(int fd, int dir, const char* name) {
  const int way = g_link_way.load(std::memory_order_relaxed);
  if (way != kWayProc) {
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) {
      if (way == kWayUnknown) g_link_way.store(kWayEmptyPath, std::memory_order_relaxed);
      return 0;
    }
    // Without the privilege the kernel answers ENOENT.
    if (errno != ENOENT || way == kWayEmptyPath) return -1;
  }
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0) {
    g_link_way.store(kWayProc, std::memory_order_relaxed);
    return 0;
  }
  if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    g_link_way.store(kWayNone, std::memory_order_relaxed);
    errno = EOPNOTSUPP;
  }
  return -1;
}

enum class Method { kCopyRange, kSendfile, kReadWrite };

// Copies up to `want` bytes at `offset`; bytes copied, 0 at end of file, -1
// with errno. Falls back to a simpler method when the kernel refuses one.
ssize_t CopyChunk(int in, int out, uint64_t offset, size_t want, Method* method,
                  std::vector<char>* buffer) {
  for (;;) {
    if (*method == Method::kCopyRange) {
      loff_t off_in = static_cast<loff_t>(offset);
      ssize_t n = ::copy_file_range(in, &off_in, out, nullptr, want, 0);
      // Nothing at all from a file that had bytes: some file systems answer
      // so where they cannot copy in the kernel; reading tells.
      if (n == 0 && offset == 0) {
        *method = Method::kReadWrite;
        continue;
      }
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF)
        return -1;
      *method = Method::kSendfile;
    } else if (*method == Method::kSendfile) {
      off_t off_in = static_cast<off_t>(offset);
      ssize_t n = ::sendfile(out, in, &off_in, want);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS) return -1;
      *method = Method::kReadWrite;
    } else {
      if (buffer->empty()) buffer->resize(1u << 20);
      size_t len = want < buffer->size() ? want : buffer->size();
      ssize_t n = ::pread(in, buffer->data(), len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n;
      for (ssize_t put = 0; put < n;) {
        ssize_t w = ::write(out, buffer->data() + put, static_cast<size_t>(n - put));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        put += w;
      }
      return n;
    }
  }
}

int OpenSource(int dir, const char* src) {
  // O_NONBLOCK: a pipe put in place of the file must not hang the copy.
  // O_NOATIME keeps a sync from marking every game file as read; only the
  // owner (or a privileged caller) may ask for it.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::openat(dir, src, kFlags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dir, src, kFlags);
  return fd;
}

// Copies the data and metadata of `in` into `out`; errno value or 0. The
// size taken when the source was opened tells when the copy is done; only a
// short copy (the source shrank meanwhile) asks the kernel for the end.
int CopyBody(int in, int out, const struct stat& st, mode_t mode, tee_copy_progress_fn fn,
             void* user, size_t chunk) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (fn && fn(size, 0, TEE_COPY_STREAM_START, user) == TEE_COPY_CANCEL) return ECANCELED;
  if (size >= kAdviseFrom) ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  Method method = Method::kCopyRange;
  std::vector<char> buffer;
  uint64_t done = 0;
  while (done < size) {
    const uint64_t left = size - done;
    ssize_t n = CopyChunk(in, out, done, left < chunk ? static_cast<size_t>(left) : chunk, &method,
                          &buffer);
    if (n < 0) return errno;
    if (n == 0) break;  // the source got shorter since it was opened
    done += static_cast<uint64_t>(n);
    if (fn && fn(size, done, TEE_COPY_CHUNK_DONE, user) == TEE_COPY_CANCEL) return ECANCELED;
  }
  if (size == 0 && fn && fn(0, 0, TEE_COPY_CHUNK_DONE, user) == TEE_COPY_CANCEL) return ECANCELED;
  // The file was created with `mode`; the umask or a default ACL of the
  // directory may have taken bits away.
  struct stat made;
  if (::fstat(out, &made) != 0) return errno;
  if ((made.st_mode & 07777) != mode && ::fchmod(out, mode) != 0) return errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return errno;
  return 0;
}

// Names the complete unnamed file `out` dst, replacing what dst was; errno
// value or 0.
int NameUnnamed(int out, int dst_dir, const char* dst) {
  if (LinkUnnamed(out, dst_dir, dst) == 0) return 0;
  if (errno != EEXIST) return errno;
  // Something is there: link under a fresh name, then rename over it, which
  // replaces it in one step.
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = TempName(dst);
    if (LinkUnnamed(out, dst_dir, temp.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 100) return errno;
  }
  if (::renameat(dst_dir, temp.c_str(), dst_dir, dst) == 0) return 0;
  const int e = errno;
  ::unlinkat(dst_dir, temp.c_str(), 0);
  return e;
}

// The copy through an unnamed file. 0, an errno value, or -1 when this file
// system or process cannot name unnamed files (the caller takes a temporary
// name instead).
int CopyUnnamed(int in, const struct stat& st, mode_t mode, int dst_dir, const char* dst,
                tee_copy_progress_fn fn, void* user, size_t chunk) {
  const size_t dir_len = DirPartLength(dst);
  const std::string dir = dir_len ? std::string(dst, dir_len) : std::string(".");
  Fd out(::openat(dst_dir, dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, mode));
  if (out.get() < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -1 : errno;
  int rc = CopyBody(in, out.get(), st, mode, fn, user, chunk);
  if (rc != 0) return rc;  // closing drops the unnamed file
  rc = NameUnnamed(out.get(), dst_dir, dst);
  if (rc == EOPNOTSUPP && g_link_way.load(std::memory_order_relaxed) == kWayNone) return -1;
  if (rc != 0) return rc;
  if (out.Close() != 0) {
    // A late write error: the file under the name may be wrong, and with
    // the source's size and time a later sync would trust it.
    rc = errno;
    ::unlinkat(dst_dir, dst, 0);
  }
  return rc;
}

int CopyNamed(int in, const struct stat& st, mode_t mode, int dst_dir, const char* dst,
              tee_copy_progress_fn fn, void* user, size_t chunk) {
  std::string temp;
  Fd out;
  for (int attempt = 0; out.get() < 0; ++attempt) {
    temp = TempName(dst);
    out.reset(::openat(dst_dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.get() < 0 && (errno != EEXIST || attempt == 100)) return errno;
  }
  int rc = CopyBody(in, out.get(), st, mode, fn, user, chunk);
  if (out.Close() != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::renameat(dst_dir, temp.c_str(), dst_dir, dst) != 0) rc = errno;
  if (rc != 0) ::unlinkat(dst_dir, temp.c_str(), 0);
  return rc;
}

}  // namespace

int tee_copy_file_at(tee_dir_t src_dir, const char* src, tee_dir_t dst_dir, const char* dst,
                     tee_copy_progress_fn fn, void* user, int* error, uint64_t chunk) {
  if (!src || !dst || !*src || !*dst) return Fail(error, !src || !dst ? EINVAL : ENOENT);
  Fd in(OpenSource(src_dir, src));
  if (in.get() < 0) return Fail(error, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Fail(error, errno);
  if (!S_ISREG(st.st_mode)) return Fail(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

  const mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  const size_t step = chunk == 0 || chunk > kChunk ? kChunk : static_cast<size_t>(chunk);
  int rc = -1;
  if (g_link_way.load(std::memory_order_relaxed) != kWayNone)
    rc = CopyUnnamed(in.get(), st, mode, dst_dir, dst, fn, user, step);
  if (rc == -1) rc = CopyNamed(in.get(), st, mode, dst_dir, dst, fn, user, step);
  if (rc != 0) return Fail(error, rc);
  if (error) *error = 0;
  return 0;
}

int tee_copy_file(const char* src, const char* dst, tee_copy_progress_fn fn, void* user, int* error,
                  uint64_t chunk) {
  return tee_copy_file_at(TEE_DIR_CWD, src, TEE_DIR_CWD, dst, fn, user, error, chunk);
}

namespace {

int ReadLink(int dir, const char* path, std::string* target) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlinkat(dir, path, buf.data(), buf.size());
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < buf.size()) {
      target->assign(buf.data(), static_cast<size_t>(n));
      return 0;
    }
    if (buf.size() >= (1u << 20)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

int tee_copy_link_at(tee_dir_t src_dir, const char* src, tee_dir_t dst_dir, const char* dst,
                     int* error) {
  if (!src || !dst) return Fail(error, EINVAL);
  struct stat st;
  if (::fstatat(src_dir, src, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(error, errno);
  std::string target;
  if (!S_ISLNK(st.st_mode)) return Fail(error, EINVAL);
  if (ReadLink(src_dir, src, &target) != 0) return Fail(error, errno);
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = TempName(dst);
    if (::symlinkat(target.c_str(), dst_dir, temp.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 100) return Fail(error, errno);
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  int rc = ::utimensat(dst_dir, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  if (rc == 0 && ::renameat(dst_dir, temp.c_str(), dst_dir, dst) != 0) rc = errno;
  if (rc != 0) {
    ::unlinkat(dst_dir, temp.c_str(), 0);
    return Fail(error, rc);
  }
  if (error) *error = 0;
  return 0;
}

int tee_copy_link(const char* src, const char* dst, int* error) {
  return tee_copy_link_at(TEE_DIR_CWD, src, TEE_DIR_CWD, dst, error);
}

// ---- for other unnamed-file writers of src/runtime/posix (tee_unnamed_posix.h) ----

bool tee_posix_unnamed_usable() { return g_link_way.load(std::memory_order_relaxed) != kWayNone; }

int tee_posix_name_unnamed(int fd, int dir, const char* name) {
  const int rc = NameUnnamed(fd, dir, name);
  if (rc == EOPNOTSUPP && !tee_posix_unnamed_usable()) return -1;
  return rc;
}

std::string tee_posix_temp_name(const char* dst) { return TempName(dst); }
