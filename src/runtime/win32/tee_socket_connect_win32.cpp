#include <winsock2.h>
#include <windows.h>

#include "runtime/tee_socket.h"
#include "runtime/tee_socket_connect.h"

int tee_socket_wait_writable(tee_socket_t s, uint32_t timeout_ms) {
  if (s == TEE_INVALID_SOCKET) return -1;
  const SOCKET n = static_cast<SOCKET>(static_cast<uint32_t>(s));
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(n, &writable);
  FD_SET(n, &failed);
  timeval tv;
  tv.tv_sec = static_cast<long>(timeout_ms / 1000);
  tv.tv_usec = static_cast<long>((timeout_ms % 1000) * 1000);
  const int r = ::select(0, nullptr, &writable, &failed, &tv);
  if (r == SOCKET_ERROR) return -1;
  // A failed connect shows in the exception set; the caller reads the
  // pending error to tell, as it would for a writable one.
  return r == 0 ? 0 : 1;
}

int tee_socket_set_linger(tee_socket_t s, bool on, uint16_t seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return ::setsockopt(static_cast<SOCKET>(static_cast<uint32_t>(s)), SOL_SOCKET, SO_LINGER,
                      reinterpret_cast<const char*>(&l), sizeof l) == 0
             ? 0
             : -1;
}
