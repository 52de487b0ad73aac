// Sockets on Windows (Winsock 2.2, IPv4). The library's option numbers are
// Winsock's own, so options and ioctl commands pass through unchanged. New
// sockets are not inherited by processes the host starts.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/tee_console.h"
#include "runtime/tee_socket.h"
#include "runtime/tee_time.h"

namespace {

// Set only after WSAStartup succeeds. It is atomic because tee_socket reads it without the lock as
// a fast path.
std::atomic<bool> g_net_ready{false};
// Makes concurrent first callers of tee_net_init run WSAStartup one at a time, so only the first
// one that succeeds sets the flag.
std::mutex g_net_init_lock;

// Native and Wrap cast between the two types. A build where SOCKET is wider than tee_socket_t
// stops here rather than cutting handles at run time.
static_assert(sizeof(SOCKET) == sizeof(tee_socket_t), "sockets must fit the wrapper's int");
// tee_setsockopt, tee_getsockopt and tee_shutdown hand these numbers to Winsock unchanged, so any
// mismatch has to fail the build.
static_assert(TEE_SOL_SOCKET == SOL_SOCKET && TEE_SO_SNDBUF == SO_SNDBUF &&
                  TEE_SO_RCVBUF == SO_RCVBUF && TEE_SO_REUSEADDR == SO_REUSEADDR &&
                  TEE_SO_KEEPALIVE == SO_KEEPALIVE && TEE_SO_BROADCAST == SO_BROADCAST &&
                  TEE_SO_ERROR == SO_ERROR && TEE_TCP_NODELAY == TCP_NODELAY &&
                  TEE_SHUT_RD == SD_RECEIVE && TEE_SHUT_WR == SD_SEND &&
                  TEE_SHUT_RDWR == SD_BOTH,
              "option numbers are Winsock's");

// Goes through uint32_t so that a handle stored as a negative int comes back as the same unsigned
// SOCKET value instead of being sign-extended.
SOCKET Native(tee_socket_t s) { return static_cast<SOCKET>(static_cast<uint32_t>(s)); }

// Port and address are copied as they are, so callers must supply both in network byte order.
sockaddr_in ToNative(const tee_sockaddr_in& a) {
  sockaddr_in n{};
  n.sin_family = AF_INET;
  n.sin_port = a.port;
  n.sin_addr.s_addr = a.addr;
  return n;
}

// Keeps network byte order, the mirror of ToNative.
void FromNative(const sockaddr_in& n, tee_sockaddr_in* a) {
  a->family = static_cast<uint16_t>(TEE_AF_INET);
  a->port = n.sin_port;
  a->addr = n.sin_addr.s_addr;
}

// Any type other than these two passes through, so a native Winsock type number also works.
int MapType(int type) {
  switch (type) {
    case TEE_SOCK_STREAM: return SOCK_STREAM;
    case TEE_SOCK_DGRAM: return SOCK_DGRAM;
    default: return type;
  }
}

// Clearing the inherit flag keeps child processes from holding the socket open. An invalid socket
// becomes TEE_INVALID_SOCKET without touching any handle.
tee_socket_t Wrap(SOCKET s) {
  if (s == INVALID_SOCKET) return TEE_INVALID_SOCKET;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<tee_socket_t>(s);
}

}  // namespace

// A failed WSAStartup leaves the flag false, so a later call tries again. After the first success,
// every call returns 0 under the lock.
int tee_net_init() {
  std::lock_guard<std::mutex> lock(g_net_init_lock);
  if (g_net_ready.load()) return 0;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    tee_console_printf("WSAStartup failed ! \n");
    return -1;
  }
  g_net_ready.store(true);
  return 0;
}

tee_socket_t tee_socket(int family, int type, int protocol) {
  // The unlocked check skips the mutex once ready. tee_net_init checks again under the lock, so a
  // race costs only a redundant lock.
  if (!g_net_ready.load() && tee_net_init() != 0) return TEE_INVALID_SOCKET;
  // Only TEE_AF_INET is translated. Any other family number reaches Winsock unchanged.
  const int af = family == TEE_AF_INET ? AF_INET : family;
  return Wrap(::socket(af, MapType(type), protocol));
}

int tee_bind(tee_socket_t s, const tee_sockaddr_in* addr) {
  if (addr == nullptr) return -1;
  const sockaddr_in n = ToNative(*addr);
  return ::bind(Native(s), reinterpret_cast<const sockaddr*>(&n), sizeof(n)) == 0 ? 0 : -1;
}

int tee_connect(tee_socket_t s, const tee_sockaddr_in* addr) {
  if (addr == nullptr) return -1;
  const sockaddr_in n = ToNative(*addr);
  return ::connect(Native(s), reinterpret_cast<const sockaddr*>(&n), sizeof(n)) == 0 ? 0 : -1;
}

int tee_listen(tee_socket_t s, int backlog) { return ::listen(Native(s), backlog) == 0 ? 0 : -1; }

int tee_shutdown(tee_socket_t s, int how) {
  // Rejects anything but the three values before passing how straight to Winsock. The
  // static_assert guarantees these are Winsock's numbers.
  if (how != TEE_SHUT_RD && how != TEE_SHUT_WR && how != TEE_SHUT_RDWR) return -1;
  return ::shutdown(Native(s), how) == 0 ? 0 : -1;
}

int tee_closesocket(tee_socket_t s) {
  // An invalid handle fails here without calling Winsock.
  if (s == TEE_INVALID_SOCKET) return -1;
  return ::closesocket(Native(s)) == 0 ? 0 : -1;
}

tee_socket_t tee_accept(tee_socket_t s, tee_sockaddr_in* addr) {
  sockaddr_in n{};
  int len = sizeof(n);
  // The accepted socket is also made non-inheritable. The peer address is written only when accept
  // succeeds and the caller asked for it.
  const tee_socket_t c = Wrap(::accept(Native(s), reinterpret_cast<sockaddr*>(&n), &len));
  if (c != TEE_INVALID_SOCKET && addr != nullptr) FromNative(n, addr);
  return c;
}

int tee_getsockname(tee_socket_t s, tee_sockaddr_in* addr) {
  if (addr == nullptr) return -1;
  sockaddr_in n{};
  int len = sizeof(n);
  if (::getsockname(Native(s), reinterpret_cast<sockaddr*>(&n), &len) != 0) return -1;
  FromNative(n, addr);
  return 0;
}

int32_t tee_send(tee_socket_t s, const void* buf, uint32_t len, int flags) {
  // A null buffer is allowed only with zero length. On -1, the reason comes from
  // tee_get_socket_error.
  if (buf == nullptr && len != 0) return -1;
  const int n = ::send(Native(s), static_cast<const char*>(buf), static_cast<int>(len), flags);
  return n == SOCKET_ERROR ? -1 : n;
}

int32_t tee_sendto(tee_socket_t s, const void* buf, uint32_t len, int flags,
                   const tee_sockaddr_in* to) {
  // The destination is required; there is no connected-socket form.
  if ((buf == nullptr && len != 0) || to == nullptr) return -1;
  const sockaddr_in n = ToNative(*to);
  const int r = ::sendto(Native(s), static_cast<const char*>(buf), static_cast<int>(len), flags,
                         reinterpret_cast<const sockaddr*>(&n), sizeof(n));
  return r == SOCKET_ERROR ? -1 : r;
}

int32_t tee_recv(tee_socket_t s, void* buf, uint32_t len, int flags) {
  if (buf == nullptr && len != 0) return -1;
  const int n = ::recv(Native(s), static_cast<char*>(buf), static_cast<int>(len), flags);
  return n == SOCKET_ERROR ? -1 : n;
}

int32_t tee_recvfrom(tee_socket_t s, void* buf, uint32_t len, int flags, tee_sockaddr_in* from) {
  if (buf == nullptr && len != 0) return -1;
  sockaddr_in n{};
  int alen = sizeof(n);
  const int r = ::recvfrom(Native(s), static_cast<char*>(buf), static_cast<int>(len), flags,
                           reinterpret_cast<sockaddr*>(&n), &alen);
  if (r == SOCKET_ERROR) return -1;
  // from is filled only on success, in network byte order.
  if (from != nullptr) FromNative(n, from);
  return r;
}

// value and len are not checked here; Winsock validates them.
int tee_setsockopt(tee_socket_t s, int level, int option, const void* value, uint32_t len) {
  return ::setsockopt(Native(s), level, option, static_cast<const char*>(value),
                      static_cast<int>(len)) == 0
             ? 0
             : -1;
}

// len is in and out: the buffer capacity going in, the size written coming out. It is left
// unchanged on failure.
int tee_getsockopt(tee_socket_t s, int level, int option, void* value, uint32_t* len) {
  if (len == nullptr) return -1;
  int l = static_cast<int>(*len);
  if (::getsockopt(Native(s), level, option, static_cast<char*>(value), &l) != 0) return -1;
  *len = static_cast<uint32_t>(l);
  return 0;
}

int tee_ioctl(tee_socket_t s, long command, uint32_t* arg) {
  if (arg == nullptr) return -1;
  // Other commands are refused with WSAEINVAL, so tee_get_socket_error reports them like a Winsock
  // failure.
  if (command != TEE_FIONREAD && command != TEE_FIONBIO) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  // FIONBIO reads the value (nonzero means non-blocking). FIONREAD writes back the byte count
  // waiting.
  u_long v = *arg;
  if (::ioctlsocket(Native(s), command, &v) != 0) return -1;
  *arg = static_cast<uint32_t>(v);
  return 0;
}

// Returns 1 when readable, 0 on timeout and -1 on error. For example, 1500 ms becomes tv_sec 1 and
// tv_usec 500000.
int tee_socket_have_data_ex(tee_socket_t s, uint32_t timeout_ms) {
  if (s == TEE_INVALID_SOCKET) return -1;
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(Native(s), &readable);
  FD_SET(Native(s), &failed);
  timeval tv;
  tv.tv_sec = static_cast<long>(timeout_ms / 1000);
  tv.tv_usec = static_cast<long>((timeout_ms % 1000) * 1000);
  // Winsock ignores select's first argument, so 0 is fine.
  const int r = ::select(0, &readable, nullptr, &failed, &tv);
  if (r == SOCKET_ERROR) return -1;
  if (r == 0) return 0;
  // A closed connection is readable: the next recv reports the close.
  if (FD_ISSET(Native(s), &readable)) return 1;
  // Only the exception set fired, for example a failed connect, so this is reported as an error.
  return -1;
}

// Waits up to 1 ms rather than polling with a zero timeout.
int tee_socket_have_data(tee_socket_t s) { return tee_socket_have_data_ex(s, 1); }

int tee_get_socket_error() { return WSAGetLastError(); }

bool tee_socket_out_of_descriptors(int error) {
  // ERROR_NOT_ENOUGH_MEMORY is counted as running out too, alongside Winsock's own codes.
  return error == WSAEMFILE || error == WSAENOBUFS || error == ERROR_NOT_ENOUGH_MEMORY;
}

bool tee_socket_would_block(int error) {
  // A non-blocking connect under way reports "would block" as well.
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}
