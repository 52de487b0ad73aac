// Helpers shared by the POSIX wrapper files. Internal to src/runtime/posix.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "runtime/tee_file.h"
#include "runtime/tee_time.h"

// stat() of a wrapper path (either separator); 0 or -1.
inline int tee_posix_stat(const char* path, struct stat* st) {
  return ::stat(tee_native_path(path).c_str(), st) == 0 ? 0 : -1;
}

inline uint64_t tee_posix_filetime(const struct timespec& ts) {
  return tee_filetime_from_unix_ns(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

// FILETIME to a timespec for utimensat/futimens; 0 means "leave unchanged".
inline struct timespec tee_posix_timespec(uint64_t filetime) {
  struct timespec ts;
  if (filetime == 0) {
    ts.tv_sec = 0;
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  const int64_t ns = tee_filetime_to_unix_ns(filetime);
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

// Directory part of a native path: "." when there is none.
inline std::string tee_posix_parent(const std::string& native) {
  const size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

// Runs `op` (returning 0 or -1) once more with owner write permission lent to
// the parent directory of `native`, when the parent lacks it; the parent's
// mode is put back afterwards. -1 when the parent already was writable (the
// refusal has another cause) or cannot be changed.
template <typename Op>
int tee_posix_with_writable_parent(const std::string& native, Op op) {
  const int saved_errno = errno;
  const std::string parent = tee_posix_parent(native);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) != 0) {
    errno = saved_errno;
    return -1;
  }
  if (::chmod(parent.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    errno = saved_errno;
    return -1;
  }
  const int r = op();
  const int op_errno = errno;
  ::chmod(parent.c_str(), st.st_mode & 07777);
  errno = op_errno;
  return r == 0 ? 0 : -1;
}

// Waits up to timeout_ms for `events` on one descriptor. An interrupted
// wait (EINTR) goes on for the time that is left, so a signal never cuts a
// wait short. poll's result: 1 with the descriptor's events in *revents, 0
// when the time ran out, -1 on failure (errno set).
inline int tee_posix_poll_one(int fd, short events, uint32_t timeout_ms, short* revents) {
  const uint64_t deadline = tee_get_tick64() + timeout_ms;
  for (;;) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    const uint64_t now = tee_get_tick64();
    const uint64_t left = now >= deadline ? 0 : deadline - now;
    const int r = ::poll(&p, 1, static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left));
    if (r < 0 && errno == EINTR) continue;
    *revents = p.revents;
    return r;
  }
}
