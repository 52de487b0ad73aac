// Sockets on POSIX (IPv4). Sockets are created close-on-exec, and sends use
// MSG_NOSIGNAL: a peer that went away must give an error, not a SIGPIPE that
// ends the host process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "runtime/posix/tee_posix_util.h"
#include "runtime/tee_socket.h"

namespace {

// Set by tee_net_init. tee_socket calls the init while this is still false, so callers need not
// init first.
std::atomic<bool> g_net_ready{false};

// Port and address are copied as they are, so a tee_sockaddr_in holds both in network order.
sockaddr_in ToNative(const tee_sockaddr_in& a) {
  sockaddr_in n{};
  n.sin_family = AF_INET;
  n.sin_port = a.port;
  n.sin_addr.s_addr = a.addr;
  return n;
}

void FromNative(const sockaddr_in& n, tee_sockaddr_in* a) {
  a->family = static_cast<uint16_t>(TEE_AF_INET);
  a->port = n.sin_port;
  a->addr = n.sin_addr.s_addr;
}

// Only TEE_AF_INET is translated; any other value reaches socket() unchanged.
int MapFamily(int family) { return family == TEE_AF_INET ? AF_INET : family; }

int MapType(int type) {
  switch (type) {
    case TEE_SOCK_STREAM: return SOCK_STREAM;
    case TEE_SOCK_DGRAM: return SOCK_DGRAM;
    default: return type;
  }
}

// Option levels and names of the library's vocabulary, mapped to Linux's;
// anything else is passed through unchanged.
void MapOption(int* level, int* option) {
  // Levels other than the socket and TCP ones keep both level and option as given. An unlisted
  // option under a listed level keeps its number while its level is translated.
  if (*level == TEE_SOL_SOCKET) {
    *level = SOL_SOCKET;
    switch (*option) {
      case TEE_SO_SNDBUF: *option = SO_SNDBUF; break;
      case TEE_SO_RCVBUF: *option = SO_RCVBUF; break;
      case TEE_SO_REUSEADDR: *option = SO_REUSEADDR; break;
      case TEE_SO_KEEPALIVE: *option = SO_KEEPALIVE; break;
      case TEE_SO_BROADCAST: *option = SO_BROADCAST; break;
      case TEE_SO_ERROR: *option = SO_ERROR; break;
      default: break;
    }
  } else if (*level == TEE_IPPROTO_TCP) {
    *level = IPPROTO_TCP;
    if (*option == TEE_TCP_NODELAY) *option = TCP_NODELAY;
  }
}

}  // namespace

int tee_net_init() {
  // Nothing to start on POSIX; the byte order is known at compile time.
  g_net_ready.store(true);
  return 0;
}

tee_socket_t tee_socket(int family, int type, int protocol) {
  if (!g_net_ready.load()) tee_net_init();
  // SOCK_CLOEXEC is or-ed into the type so the descriptor is not inherited across exec. A failed
  // socket() becomes TEE_INVALID_SOCKET.
  const int s = ::socket(MapFamily(family), MapType(type) | SOCK_CLOEXEC, protocol);
  return s < 0 ? TEE_INVALID_SOCKET : s;
}

int tee_bind(tee_socket_t s, const tee_sockaddr_in* addr) {
  if (addr == nullptr) return -1;
  const sockaddr_in n = ToNative(*addr);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&n), sizeof(n)) == 0 ? 0 : -1;
}

int tee_connect(tee_socket_t s, const tee_sockaddr_in* addr) {
  if (addr == nullptr) return -1;
  const sockaddr_in n = ToNative(*addr);
  int r;
  // An interrupted connect is issued again rather than reported. The result is 0 or -1, with errno
  // from the last try.
  do {
    r = ::connect(s, reinterpret_cast<const sockaddr*>(&n), sizeof(n));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int tee_listen(tee_socket_t s, int backlog) { return ::listen(s, backlog) == 0 ? 0 : -1; }

int tee_shutdown(tee_socket_t s, int how) {
  int native;
  switch (how) {
    case TEE_SHUT_RD: native = SHUT_RD; break;
    case TEE_SHUT_WR: native = SHUT_WR; break;
    case TEE_SHUT_RDWR: native = SHUT_RDWR; break;
    // An unknown how value fails without calling shutdown, and errno is left as it was.
    default: return -1;
  }
  return ::shutdown(s, native) == 0 ? 0 : -1;
}

int tee_closesocket(tee_socket_t s) {
  if (s < 0) return -1;
  return ::close(s) == 0 ? 0 : -1;
}

tee_socket_t tee_accept(tee_socket_t s, tee_sockaddr_in* addr) {
  sockaddr_in n{};
  socklen_t len = sizeof(n);
  int c;
  do {
    // accept4 sets close-on-exec on the new socket at creation, matching tee_socket. The peer
    // address is written only when addr is non-null.
    c = ::accept4(s, reinterpret_cast<sockaddr*>(&n), &len, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) return TEE_INVALID_SOCKET;
  if (addr != nullptr) FromNative(n, addr);
  return c;
}

int tee_getsockname(tee_socket_t s, tee_sockaddr_in* addr) {
  if (addr == nullptr) return -1;
  sockaddr_in n{};
  socklen_t len = sizeof(n);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&n), &len) != 0) return -1;
  FromNative(n, addr);
  return 0;
}

int32_t tee_send(tee_socket_t s, const void* buf, uint32_t len, int flags) {
  // A null buffer is accepted only with a zero length.
  if (buf == nullptr && len != 0) return -1;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A partial send
    // returns its byte count, and the caller must send the rest.
    n = ::send(s, buf, len, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t tee_sendto(tee_socket_t s, const void* buf, uint32_t len, int flags,
                   const tee_sockaddr_in* to) {
  if ((buf == nullptr && len != 0) || to == nullptr) return -1;
  const sockaddr_in n = ToNative(*to);
  ssize_t r;
  do {
    r = ::sendto(s, buf, len, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&n),
                 sizeof(n));
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

int32_t tee_recv(tee_socket_t s, void* buf, uint32_t len, int flags) {
  if (buf == nullptr && len != 0) return -1;
  ssize_t n;
  do {
    n = ::recv(s, buf, len, flags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t tee_recvfrom(tee_socket_t s, void* buf, uint32_t len, int flags, tee_sockaddr_in* from) {
  if (buf == nullptr && len != 0) return -1;
  sockaddr_in n{};
  socklen_t alen = sizeof(n);
  ssize_t r;
  do {
    r = ::recvfrom(s, buf, len, flags, reinterpret_cast<sockaddr*>(&n), &alen);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (from != nullptr) FromNative(n, from);
  return static_cast<int32_t>(r);
}

int tee_setsockopt(tee_socket_t s, int level, int option, const void* value, uint32_t len) {
  MapOption(&level, &option);
  return ::setsockopt(s, level, option, value, len) == 0 ? 0 : -1;
}

int tee_getsockopt(tee_socket_t s, int level, int option, void* value, uint32_t* len) {
  if (len == nullptr) return -1;
  MapOption(&level, &option);
  // The length goes through socklen_t so the kernel can shrink it to the option's real size, for
  // example 4 for an int option, and that size is passed back.
  socklen_t l = *len;
  if (::getsockopt(s, level, option, value, &l) != 0) return -1;
  *len = l;
  return 0;
}

int tee_ioctl(tee_socket_t s, long command, uint32_t* arg) {
  if (arg == nullptr) return -1;
  // FIONREAD stores the number of bytes waiting to be read in *arg.
  if (command == TEE_FIONREAD) {
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) != 0) return -1;
    *arg = static_cast<uint32_t>(n);
    return 0;
  }
  if (command == TEE_FIONBIO) {
    // The current flags are read first so that only O_NONBLOCK changes: a nonzero *arg sets it and
    // zero clears it.
    const int fl = ::fcntl(s, F_GETFL);
    if (fl < 0) return -1;
    const int want = *arg ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, want) == 0 ? 0 : -1;
  }
  // Any other command fails with EINVAL.
  errno = EINVAL;
  return -1;
}

// Returns 1 when data or a hang-up is pending, 0 when timeout_ms passes first, and -1 on poll
// failure or an error-only event.
int tee_socket_have_data_ex(tee_socket_t s, uint32_t timeout_ms) {
  if (s < 0) return -1;
  short revents = 0;
  const int r = tee_posix_poll_one(s, POLLIN, timeout_ms, &revents);
  if (r <= 0) return r < 0 ? -1 : 0;
  // A hang-up is readable: the next recv reports the close.
  if (revents & (POLLIN | POLLHUP)) return 1;
  return -1;  // POLLERR or POLLNVAL alone
}

// A 1 ms wait, so this is close to a non-blocking check.
int tee_socket_have_data(tee_socket_t s) { return tee_socket_have_data_ex(s, 1); }

// Meaningful only right after the failing call, before anything else can overwrite errno.
int tee_get_socket_error() { return errno; }

bool tee_socket_out_of_descriptors(int error) {
  // Running out of process descriptors, system descriptors, buffers or kernel memory all count
  // here.
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool tee_socket_would_block(int error) {
  // A non-blocking connect reports EINPROGRESS where Windows says "would block".
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}
