// Wake-up pair, datagram receive and error classes on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "runtime/tee_socket.h"
#include "runtime/tee_socket_batch.h"

namespace {

SOCKET Native(tee_socket_t s) { return static_cast<SOCKET>(static_cast<uint32_t>(s)); }

void CloseAll(SOCKET a, SOCKET b, SOCKET c) {
  if (a != INVALID_SOCKET) closesocket(a);
  if (b != INVALID_SOCKET) closesocket(b);
  if (c != INVALID_SOCKET) closesocket(c);
}

}  // namespace

// Windows has no local socket pair: a TCP connection over 127.0.0.1 through
// a listener that lives only for the call. The accepted end is checked to be
// the connecting one, so no other program that raced for the port can take
// its place.
int tee_socket_pair(tee_socket_t out[2]) {
  if (out == nullptr) return -1;
  if (tee_net_init() != 0) return -1;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  if (listener == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof(addr);
  sockaddr_in mine{}, peer{};
  int mine_len = sizeof(mine), peer_len = sizeof(peer);
  u_long nonblocking = 1;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listener, 1) != 0) {
    CloseAll(listener, a, b);
    return -1;
  }
  a = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (a == INVALID_SOCKET || ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    CloseAll(listener, a, b);
    return -1;
  }
  b = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  if (b == INVALID_SOCKET ||
      ::getsockname(a, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      mine.sin_port != peer.sin_port || mine.sin_addr.s_addr != peer.sin_addr.s_addr) {
    CloseAll(listener, a, b);
    return -1;
  }
  closesocket(listener);
  BOOL nodelay = TRUE;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay),
               sizeof nodelay);
  if (::ioctlsocket(a, FIONBIO, &nonblocking) != 0 || ::ioctlsocket(b, FIONBIO, &nonblocking) != 0) {
    CloseAll(INVALID_SOCKET, a, b);
    return -1;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(a), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(reinterpret_cast<HANDLE>(b), HANDLE_FLAG_INHERIT, 0);
  // out[1] is written, out[0] read.
  out[0] = static_cast<tee_socket_t>(b);
  out[1] = static_cast<tee_socket_t>(a);
  return 0;
}

// One datagram per system call: Winsock has no batched receive. The socket
// is polled first so the call never waits, whether or not it is blocking.
int tee_recv_dgrams(tee_socket_t s, tee_dgram* slots, uint32_t count) {
  if (slots == nullptr || count == 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  uint32_t got = 0;
  while (got < count) {
    u_long waiting = 0;
    if (::ioctlsocket(Native(s), FIONREAD, &waiting) != 0) break;
    if (waiting == 0) {
      // FIONREAD is 0 for an empty datagram too; only select tells them apart.
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(Native(s), &readable);
      timeval none{0, 0};
      if (::select(0, &readable, nullptr, nullptr, &none) != 1) {
        if (got == 0) WSASetLastError(WSAEWOULDBLOCK);
        break;
      }
    }
    tee_dgram& d = slots[got];
    sockaddr_in from{};
    int from_len = sizeof(from);
    const int n = ::recvfrom(Native(s), reinterpret_cast<char*>(d.buf), static_cast<int>(d.cap),
                             0, reinterpret_cast<sockaddr*>(&from), &from_len);
    d.truncated = false;
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() != WSAEMSGSIZE) break;
      d.truncated = true;  // the buffer holds the datagram's head
      d.len = d.cap;
    } else {
      d.len = static_cast<uint32_t>(n);
    }
    d.from.family = static_cast<uint16_t>(TEE_AF_INET);
    d.from.port = from.sin_port;
    d.from.addr = from.sin_addr.s_addr;
    ++got;
  }
  return got == 0 ? -1 : static_cast<int>(got);
}

bool tee_socket_conn_reset(int error) {
  return error == WSAECONNRESET || error == WSAECONNREFUSED || error == WSAECONNABORTED;
}

bool tee_socket_interrupted(int error) { return error == WSAEINTR; }

int tee_socket_msgsize_error() { return WSAEMSGSIZE; }
