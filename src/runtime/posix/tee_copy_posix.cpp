// File copy with the kernel's in-kernel copy (copy_file_range, then sendfile,
// then read/write), chunk by chunk so the caller can report progress, limit
// the rate and cancel between chunks.
#include "runtime/tee_copy.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char* const TEE_COPY_TEMP_PREFIX = ".mivoro-part-";

namespace {

// Larger chunks mean fewer system calls; smaller ones smoother progress and
// rate limiting. 8 MiB is a few milliseconds of copying from the page cache.
constexpr size_t kChunk = 8u << 20;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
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

// Directory part of a path, with its trailing '/', or "" for a bare name.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TempName(const std::string& dst) {
  static std::atomic<uint32_t> counter{0};
  char name[64];
  std::snprintf(name, sizeof name, "%s%d-%u", TEE_COPY_TEMP_PREFIX, static_cast<int>(getpid()),
                counter.fetch_add(1));
  return DirOf(dst) + name;
}

// Opens a fresh temporary file next to dst; -1 with errno on failure.
int OpenTemp(const std::string& dst, std::string* temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = TempName(dst);
    int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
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

int OpenSource(const char* src) {
  // O_NONBLOCK: a pipe put in place of the file must not hang the copy.
  // O_NOATIME keeps a sync from marking every game file as read; only the
  // owner (or a privileged caller) may ask for it.
  int fd = ::open(src, O_RDONLY | O_CLOEXEC | O_NOATIME | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == EPERM) fd = ::open(src, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  return fd;
}

// Copies the data and metadata of `in` into `out`; errno value or 0.
int CopyBody(int in, int out, const struct stat& st, tee_copy_progress_fn fn, void* user,
             size_t chunk) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (fn && fn(size, 0, TEE_COPY_STREAM_START, user) == TEE_COPY_CANCEL) return ECANCELED;
  Method method = Method::kCopyRange;
  std::vector<char> buffer;
  uint64_t done = 0;
  for (;;) {
    ssize_t n = CopyChunk(in, out, done, chunk, &method, &buffer);
    if (n < 0) return errno;
    if (n == 0) break;  // end of file (it may have grown or shrunk meanwhile)
    done += static_cast<uint64_t>(n);
    if (fn && fn(size > done ? size : done, done, TEE_COPY_CHUNK_DONE, user) == TEE_COPY_CANCEL)
      return ECANCELED;
  }
  if (::fchmod(out, st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) return errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return errno;
  return 0;
}

}  // namespace

int tee_copy_file(const char* src, const char* dst, tee_copy_progress_fn fn, void* user,
                  int* error, uint64_t chunk) {
  if (!src || !dst) return Fail(error, EINVAL);
  Fd in(OpenSource(src));
  if (in.get() < 0) return Fail(error, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Fail(error, errno);
  if (!S_ISREG(st.st_mode)) return Fail(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

  std::string temp;
  Fd out(OpenTemp(dst, &temp));
  if (out.get() < 0) return Fail(error, errno);
  const size_t step = chunk == 0 || chunk > kChunk ? kChunk : static_cast<size_t>(chunk);
  int rc = CopyBody(in.get(), out.get(), st, fn, user, step);
  if (out.Close() != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::rename(temp.c_str(), dst) != 0) rc = errno;
  if (rc != 0) {
    ::unlink(temp.c_str());
    return Fail(error, rc);
  }
  if (error) *error = 0;
  return 0;
}

namespace {

int ReadLink(const char* path, std::string* target) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path, buf.data(), buf.size());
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

int tee_copy_link(const char* src, const char* dst, int* error) {
  if (!src || !dst) return Fail(error, EINVAL);
  struct stat st;
  if (::lstat(src, &st) != 0) return Fail(error, errno);
  std::string target;
  if (!S_ISLNK(st.st_mode)) return Fail(error, EINVAL);
  if (ReadLink(src, &target) != 0) return Fail(error, errno);
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = TempName(dst);
    if (::symlink(target.c_str(), temp.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 100) return Fail(error, errno);
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  int rc = ::utimensat(AT_FDCWD, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  if (rc == 0 && ::rename(temp.c_str(), dst) != 0) rc = errno;
  if (rc != 0) {
    ::unlink(temp.c_str());
    return Fail(error, rc);
  }
  if (error) *error = 0;
  return 0;
}
