#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "runtime/posix/tee_posix_util.h"
#include "runtime/tee_socket_connect.h"

int tee_socket_wait_writable(tee_socket_t s, uint32_t timeout_ms) {
  if (s < 0) return -1;
  short revents = 0;
  const int r = tee_posix_poll_one(s, POLLOUT, timeout_ms, &revents);
  if (r <= 0) return r < 0 ? -1 : 0;
  // A failed connect shows as writable with an error (POLLERR/POLLHUP);
  // the caller reads the pending error to tell.
  return (revents & POLLNVAL) ? -1 : 1;
}

int tee_socket_set_linger(tee_socket_t s, bool on, uint16_t seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}
