#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <time.h>

#include "runtime/tee_send_file.h"

namespace {

// Sending from a file has no "no signal" flag as socket sends have: a peer
// that closed would end the process with SIGPIPE. The signal is held back
// on this thread while sending and taken off it when the send hit EPIPE.
class HoldBrokenPipe {
 public:
  HoldBrokenPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~HoldBrokenPipe() {
    if (!held_) return;
    const int error = errno;  // the caller's result
    if (broken_ && !sigismember(&old_, SIGPIPE)) {
      const timespec none{0, 0};
      while (::sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = error;
  }
  HoldBrokenPipe(const HoldBrokenPipe&) = delete;
  HoldBrokenPipe& operator=(const HoldBrokenPipe&) = delete;
  void Broken() { broken_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool held_ = false;
  bool broken_ = false;
};

}  // namespace

int64_t tee_send_file(tee_socket_t s, tee_file_t file, uint64_t offset, uint32_t length) {
  HoldBrokenPipe hold;
  off_t at = static_cast<off_t>(offset);
  uint64_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::sendfile(s, file, &at, length - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && sent == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      return -1;
    }
    if (n < 0) {
      if (errno == EPIPE) hold.Broken();
      break;  // the socket's error stays in errno, for tee_get_socket_error()
    }
    if (n == 0) {
      errno = 0;  // the file ended
      break;
    }
    sent += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(sent);
}

void tee_file_prefetch(tee_file_t file, uint64_t offset, uint64_t length) {
  ::posix_fadvise(file, static_cast<off_t>(offset), static_cast<off_t>(length),
                  POSIX_FADV_WILLNEED);
}
