#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "runtime/tee_socket_connect.h"
#include "runtime/tee_time.h"

int tee_socket_wait_writable(tee_socket_t s, uint32_t timeout_ms) {
  if (s < 0) return -1;
  const uint64_t deadline = tee_get_tick64() + timeout_ms;
  for (;;) {
    pollfd p{};
    p.fd = s;
    p.events = POLLOUT;
    const uint64_t now = tee_get_tick64();
    const uint64_t left = now >= deadline ? 0 : deadline - now;
    const int r = ::poll(&p, 1, static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    // A failed connect shows as writable with an error (POLLERR/POLLHUP);
    // the caller reads the pending error to tell.
    return (p.revents & POLLNVAL) ? -1 : 1;
  }
}

int tee_socket_set_linger(tee_socket_t s, bool on, uint16_t seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}
